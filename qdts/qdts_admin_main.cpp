// qdts-admin: reads the test server's storage; backs it up, puts a backup back
// and moves it to PostgreSQL. See qdts/README.md.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "qdts/auth.h"
#include "qdts/config.h"
#include "qdts/copy.h"
#include "qdts/data_lock.h"
#include "qdts/high_water.h"
#include "qdts/local_time.h"
#include "qdts/password.h"
#include "qdts/queries.h"
#include "qdts/report.h"
#include "qdts/store.h"
#include "qdts/version.h"

namespace {

// Writes to stderr unless told otherwise; --help passes stdout and exits 0, while usage errors
// exit 2 after this.
void Usage(std::FILE* to = stderr) {
    std::fprintf(
        to,
        "usage: qdts-admin [--data DIR] [--config FILE] [--db postgresql://...] COMMAND\n"
        "       qdts-admin --version | --help\n"
        "  unit SERIAL                    a unit's history (SERIAL decimal or 0x hex)\n"
        "  unreported                     serials allocated but never reported\n"
        "  export FROM TO [csv|json]      uploads received in [FROM, TO), dates of the setting\n"
        "                                 timezone (UTC without it)\n"
        "                                 (YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS])\n"
        "  backup FILE                    a consistent copy of the SQLite database,\n"
        "                                 also while the server runs\n"
        "  restore FILE [--without-marks] puts a backup in place (stop the server\n"
        "                                 first); no value handed out is handed out again\n"
        "  restore [--without-marks]      PostgreSQL, after pg_restore: moves the blocks\n"
        "                                 past the high-water marks\n"
        "  move-to postgresql://...       copies everything into an empty PostgreSQL\n"
        "                                 database (stop the server first)\n"
        "  give-block serial|mac FIRST LINE\n"
        "                                 hands the block starting at FIRST (serial\n"
        "                                 decimal or 0x hex, MAC hex) to LINE (stop the\n"
        "                                 servers of both lines first)\n"
        "  hash-password USER             reads a password from standard input (not\n"
        "                                 shown; asked twice on a terminal) and prints\n"
        "                                 the dashboard_user line for the settings\n");
}

// Prints the error with the program prefix and returns 1, so runtime failures can end with "return
// Fail(...)"; usage errors return 2 instead.
int Fail(const std::string& error) {
    std::fprintf(stderr, "qdts-admin: %s\n", error.c_str());
    return 1;
}

// Restore and move-to must not run beside a server on the same data: the
// lock is held until qdts-admin exits, so no server starts meanwhile.
bool LockData(qdts::DataDirLock* lock, const std::string& dataDir, std::string* error) {
    // Acquire's own message is kept, and the hint is appended after it.
    if (lock->Acquire(dataDir, "qdts-admin", error)) return true;
    *error += "; stop the server first";
    return false;
}

// Puts a backup back (SQLite) or moves a database put back with pg_restore
// past the marks (PostgreSQL).
int Restore(const std::string& dataDir, const std::string& target, std::vector<std::string> args) {
    // args still begins with "restore"; the flag may stand anywhere and is erased so that the
    // count below sees only the positional words.
    bool withMarks = true;
    for (auto it = args.begin(); it != args.end();) {
        if (*it == "--without-marks") {
            withMarks = false;
            it = args.erase(it);
        } else {
            ++it;
        }
    }
    const bool postgres = qdts::IsPostgresTarget(target);
    // SQLite needs "restore FILE" (two words); PostgreSQL takes "restore" alone, because
    // pg_restore has already put the data back and only the marks are left to apply.
    if (args.size() != (postgres ? 1u : 2u)) {
        if (postgres) return Fail("on PostgreSQL restore with pg_restore, then run restore alone");
        Usage();
        return 2;
    }
    std::string error;
    qdts::DataDirLock lock;
    // The lock is taken before the marks are read, so no server can start and write them while the
    // restore runs.
    if (!LockData(&lock, dataDir, &error)) return Fail(error);
    const std::string marksPath = dataDir + "/" + qdts::kHighWaterFileName;
    qdts::HighWater marks;
    if (!marks.Load(marksPath, &error)) return Fail(error);
    // With no marks to apply, restored blocks could hand out again the values given after the
    // backup, so this is refused unless --without-marks was given.
    if (marks.marks().empty() && withMarks) {
        return Fail("no high-water marks in " + marksPath +
                    ": values handed out after the backup would be handed out again; "
                    "give --without-marks to restore all the same");
    }
    if (postgres) {
        std::unique_ptr<qdts::Db> db = qdts::OpenDatabase(target, &error);
        int moved = 0;
        // moved receives the number of blocks ApplyMarks pushed forward. With --without-marks the
        // loaded marks are still passed.
        if (!db || !qdts::ApplyMarks(db.get(), marks.marks(), &moved, &error)) return Fail(error);
        std::printf("%d value blocks moved past the high-water marks\n", moved);
        return 0;
    }
    qdts::RestoreResult result;
    // args[1] is the backup file and target the configured SQLite path it is put at; a database it
    // replaced is kept under the name in replacedAs.
    if (!qdts::RestoreSqlite(args[1], target, marks.marks(), &result, &error)) return Fail(error);
    std::printf("restored %s as %s; %d value blocks moved past the high-water marks\n",
                args[1].c_str(), target.c_str(), result.blocksMoved);
    if (!result.replacedAs.empty()) {
        std::printf("the database it replaced is kept as %s\n", result.replacedAs.c_str());
    }
    return 0;
}

// One line of standard input, not echoed when it is a terminal.
bool ReadSecretLine(const char* prompt, std::string* line) {
    // Echo is turned off only on a terminal, so piped input works; the prompt goes to stderr so
    // that stdout carries only the result line.
    const bool terminal = isatty(STDIN_FILENO) == 1;
    termios saved{};
    if (terminal) {
        std::fputs(prompt, stderr);
        std::fflush(stderr);
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH drops any typed-ahead input before echo goes off.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    const bool read = static_cast<bool>(std::getline(std::cin, *line));
    if (terminal) {
        // Echo is restored even when getline failed; the newline stands in for the one the user
        // typed but did not see.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    // A trailing CR from CR LF input is dropped so that it is not hashed as part of the password.
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return read;
}

// Prints "dashboard_user = USER HASH" for a password read from standard input.
int HashPasswordCommand(const std::string& user) {
    std::string password;
    if (!ReadSecretLine("Password: ", &password)) return Fail("no password on standard input");
    if (password.empty()) return Fail("the password is empty");
    // The password is asked twice only on a terminal; piped input is read once.
    if (isatty(STDIN_FILENO) == 1) {
        std::string again;
        if (!ReadSecretLine("Password again: ", &again) || again != password) {
            return Fail("the passwords differ");
        }
    }
    std::string hash;
    std::string error;
    if (!qdts::HashPassword(password, &hash, &error)) return Fail(error);
    qdts::DashboardUser checked;
    // The output line is parsed back as the settings would read it, so a user name the settings
    // reject fails here and not at server start.
    if (!qdts::ParseDashboardUser(user + " " + hash, &checked, &error)) return Fail(error);
    std::printf("dashboard_user = %s %s\n", user.c_str(), hash.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dataDir = "qdts-data";
    std::string database;
    std::string configFile;
    std::vector<std::string> args;
    // Global options may appear anywhere; every other word goes into args in order. An option
    // given as the last word, with no value after it, is kept as an ordinary word.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return 0;
        }
        if (arg == "--version") {
            std::fputs(qdts::VersionText("qdts-admin").c_str(), stdout);
            return 0;
        }
        if (arg == "--data" && i + 1 < argc) {
            dataDir = argv[++i];
        } else if (arg == "--config" && i + 1 < argc) {
            configFile = argv[++i];
        } else if (arg == "--db" && i + 1 < argc) {
            database = argv[++i];
        } else {
            args.push_back(arg);
        }
    }
    if (args.empty()) {
        Usage();
        return 2;
    }
    // Needs no settings nor data.
    if (args[0] == "hash-password" && args.size() == 2) return HashPasswordCommand(args[1]);
    qdts::ServerConfig config = qdts::DefaultConfig();
    std::string error;
    if (!qdts::LoadSettingsFile(configFile, dataDir, &config, &error)) {
        std::fprintf(stderr, "qdts-admin: %s\n", error.c_str());
        return 2;
    }
    // When given, --db overrides the database named in the settings.
    if (!database.empty()) config.database = database;
    const std::string target = qdts::DatabaseTarget(config, dataDir);
    const std::string& command = args[0];
    // restore and backup are handled before the existence check and the open below; restore opens
    // whatever it needs itself.
    if (command == "restore") return Restore(dataDir, target, args);
    if (command == "backup" && args.size() == 2) {
        if (qdts::IsPostgresTarget(target)) {
            return Fail("on PostgreSQL back up with pg_dump -Fc (see qdts/README.md)");
        }
        if (!qdts::BackupSqlite(target, args[1], &error)) return Fail(error);
        std::printf("backed up %s to %s\n", target.c_str(), args[1].c_str());
        return 0;
    }
    // For SQLite a missing file is reported here, before OpenDatabase is asked to open the path.
    if (!qdts::IsPostgresTarget(target)) {
        std::FILE* exists = std::fopen(target.c_str(), "rb");
        if (exists == nullptr) {
            std::fprintf(stderr, "qdts-admin: no database at %s\n", target.c_str());
            return 1;
        }
        std::fclose(exists);
    }
    std::unique_ptr<qdts::Db> db = qdts::OpenDatabase(target, &error);
    if (!db) {
        std::fprintf(stderr, "qdts-admin: %s\n", error.c_str());
        return 1;
    }

    if (command == "unit" && args.size() == 2) {
        uint64_t serial = 0;
        // ParseSerial takes the serial in decimal or as 0x hex.
        if (!qdts::ParseSerial(args[1], &serial)) {
            std::fprintf(stderr, "qdts-admin: not a serial number: %s\n", args[1].c_str());
            return 2;
        }
        qdts::UnitHistory unit;
        if (!qdts::QueryUnit(db.get(), serial, &unit, &error)) {
            std::fprintf(stderr, "qdts-admin: %s\n", error.c_str());
            return 1;
        }
        std::fputs(qdts::UnitText(unit).c_str(), stdout);
        return 0;
    }
    if (command == "unreported" && args.size() == 1) {
        std::vector<qdts::SerialRecord> serials;
        if (!qdts::QueryUnreported(db.get(), &serials, &error)) {
            std::fprintf(stderr, "qdts-admin: %s\n", error.c_str());
            return 1;
        }
        std::fputs(qdts::SerialsText(serials).c_str(), stdout);
        return 0;
    }
    if (command == "export" && (args.size() == 3 || args.size() == 4)) {
        int64_t from = 0;
        int64_t to = 0;
        // FROM and TO are read in the settings' time zone and select the uploads received in
        // [from, to); only the CSV output gets the zone as well.
        const std::string format = args.size() == 4 ? args[3] : "csv";
        if (!qdts::ParseLocal(config.timeZone, args[1], &from) ||
            !qdts::ParseLocal(config.timeZone, args[2], &to) ||
            (format != "csv" && format != "json")) {
            Usage();
            return 2;
        }
        std::vector<qdts::RunRecord> runs;
        if (!qdts::QueryRuns(db.get(), from, to, &runs, &error)) {
            std::fprintf(stderr, "qdts-admin: %s\n", error.c_str());
            return 1;
        }
        std::fputs(format == "csv" ? qdts::RunsCsv(runs, config.timeZone).c_str()
                                   : qdts::RunsJson(runs).c_str(),
                   stdout);
        return 0;
    }
    if (command == "give-block" && args.size() == 4 && (args[1] == "serial" || args[1] == "mac")) {
        const bool serial = args[1] == "serial";
        uint64_t first = 0;
        char* end = nullptr;
        if (serial) {
            if (!qdts::ParseSerial(args[2], &first)) return Fail("not a serial number: " + args[2]);
        } else {
            // Base 16 reads the MAC address; empty text, or any character strtoull leaves unread,
            // is refused.
            first = std::strtoull(args[2].c_str(), &end, 16);
            if (args[2].empty() || *end != '\0') return Fail("not a MAC address: " + args[2]);
        }
        // The name as the settings take it.
        qdts::ServerConfig receiving = qdts::DefaultConfig();
        // The name is checked by applying "line = NAME" to a scratch config, so give-block accepts
        // exactly the names the settings file does and uses the value the settings parser stored.
        if (!qdts::ApplyConfigText("line = " + args[3] + "\n", &receiving, &error)) {
            return Fail(error);
        }
        qdts::DataDirLock lock;
        if (!LockData(&lock, dataDir, &error)) return Fail(error);
        std::string from;
        // from receives the line that held the block; empty means the unnamed line, as the message
        // shows.
        if (!qdts::GiveBlock(db.get(), serial, first, receiving.line, &from, &error)) {
            return Fail(error);
        }
        std::printf(
            "the %s block at %s is line %s's now (it was %s); name it in that line's "
            "settings and drop it from the other's\n",
            args[1].c_str(), args[2].c_str(), receiving.line.c_str(),
            from.empty() ? "the unnamed line's" : ("line " + from + "'s").c_str());
        return 0;
    }
    if (command == "move-to" && args.size() == 2) {
        qdts::DataDirLock lock;
        if (!LockData(&lock, dataDir, &error)) return Fail(error);
        // This target is the new database and shadows the outer target string; db, opened above,
        // is the source.
        std::unique_ptr<qdts::Db> target = qdts::OpenDatabase(args[1], &error);
        if (!target || !qdts::CopyDatabase(db.get(), target.get(), &error)) {
            std::fprintf(stderr, "qdts-admin: %s\n", error.c_str());
            return 1;
        }
        std::printf("copied; start the server with database = %s\n", args[1].c_str());
        return 0;
    }
    // Any command or argument count not matched above ends here with exit code 2.
    Usage();
    return 2;
}
