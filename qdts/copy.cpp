/*
 * Copies SQLite databases file to file and any database into another row by row. BackupSqlite and
 * RestoreSqlite both take a snapshot with VacuumInto into a side file, sync it and rename it into
 * place, so the target path comes to name only a complete, synced file. A restore also checks the
 * snapshot, migrates it and applies block marks before moving the old database and its log aside.
 * CopyDatabase reads each table of kTables under one read transaction and inserts the rows into an
 * empty target under one write transaction.
 */
#include "qdts/copy.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "qdts/store.h"

namespace qdts {

namespace {

// One table to copy: columns is the SELECT and INSERT column list, columnCount must equal its
// number of names since it sizes the placeholders and the cell reads, blobColumn is the index
// bound as a blob, and order fixes the read order.
struct Table {
    const char* name;
    const char* columns;
    int columnCount;
    int blobColumn;  // -1: none
    const char* order;
};

// Tables are copied in this order; run_rows, cal_items and measurements come after runs, whose ids
// they carry in run_id.
const Table kTables[] = {
    {"value_blocks", "kind, first_value, last_value, next_value, active, line", 6, -1,
     "kind, first_value"},
    {"serials",
     "serial, state, allocated_ms, reported_ms, station_address, program, version, jig_code", 8, -1,
     "serial"},
    {"macs", "mac, serial, allocated_ms, station_address, program, version, jig_code", 7, -1,
     "mac"},
    {"runs",
     "id, serial, verb, received_ms, station_address, program, version, jig_code, line, hello_ms",
     10, 8, "id"},
    {"run_rows", "run_id, position, test_name, result, detail", 5, -1, "run_id, position"},
    {"cal_items", "run_id, position, label, value_text, value", 5, -1, "run_id, position"},
    {"measurements",
     "run_id, position, serial, station_address, received_ms, name, value, unit, low, high", 10, -1,
     "run_id, position"},
};

bool Exists(const std::string& path) {
    struct stat st;
    // lstat, so a symbolic link counts as existing even when its target is missing.
    return lstat(path.c_str(), &st) == 0;
}

std::string DirectoryOf(const std::string& path) {
    // "a/b" gives "a", "/b" gives "/", and a bare name gives ".".
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool SyncPath(const std::string& path, bool directory, std::string* error) {
    // Directories are opened read-only, files read-write; the error carries errno from whichever
    // of open or fsync failed.
    const int fd = open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC);
    const bool ok = fd >= 0 && fsync(fd) == 0;
    if (!ok) *error = "cannot sync " + path + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return ok;
}

// Renames and syncs the directory, so that the new name survives a crash.
bool RenameDurably(const std::string& from, const std::string& to, std::string* error) {
    if (rename(from.c_str(), to.c_str()) != 0) {
        *error = "cannot rename " + from + " to " + to + ": " + std::strerror(errno);
        return false;
    }
    return SyncPath(DirectoryOf(to), true, error);
}

// A consistent snapshot of the SQLite database at source in the new file
// destination (one read transaction; the source is opened read-only when
// readOnly). quickCheck: the source must pass SQLite's quick check and hold
// this server's tables.
bool VacuumInto(const std::string& source, bool readOnly, bool quickCheck,
                const std::string& destination, std::string* error) {
    sqlite3* db = nullptr;
    const int flags =
        (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
    // sqlite3_open_v2 can hand back a handle even when it fails, so its message is used when
    // present and the handle is closed either way.
    if (sqlite3_open_v2(source.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        *error = source + ": " + (db != nullptr ? sqlite3_errmsg(db) : "cannot open");
        sqlite3_close(db);
        return false;
    }
    // Waits up to ten seconds for other connections' locks before a statement fails as busy.
    sqlite3_busy_timeout(db, 10000);
    // Runs one statement to completion: binds the text as parameter 1 when non-empty, keeps the
    // first column of the first row when asked, steps through the remaining rows, and succeeds
    // only at SQLITE_DONE.
    auto run = [&](const std::string& sql, const std::string& destinationParam,
                   std::string* firstCell) {
        sqlite3_stmt* statement = nullptr;
        bool ok = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK;
        if (ok && !destinationParam.empty()) {
            sqlite3_bind_text(statement, 1, destinationParam.c_str(), -1, SQLITE_TRANSIENT);
        }
        int rc = ok ? sqlite3_step(statement) : SQLITE_ERROR;
        if (rc == SQLITE_ROW && firstCell != nullptr) {
            const unsigned char* text = sqlite3_column_text(statement, 0);
            *firstCell = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        }
        while (rc == SQLITE_ROW) rc = sqlite3_step(statement);
        ok = rc == SQLITE_DONE;
        if (!ok) *error = source + ": " + sqlite3_errmsg(db);
        sqlite3_finalize(statement);
        return ok;
    };
    bool ok = true;
    if (quickCheck) {
        std::string check;
        std::string tables;
        // quick_check's first row reads "ok" for a sound file and otherwise its first problem; the
        // count must be exactly 5 for all five named tables to be there.
        ok = run("PRAGMA quick_check", "", &check) &&
             run("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN"
                 " ('schema_version', 'value_blocks', 'serials', 'macs', 'runs')",
                 "", &tables);
        if (ok && check != "ok") {
            *error = source + ": not a sound database (" + check + ")";
            ok = false;
        } else if (ok && tables != "5") {
            *error = source + ": not a qdts-server database";
            ok = false;
        }
    }
    // The destination path is bound as a parameter; both callers remove it first, since VACUUM
    // INTO refuses an existing non-empty file.
    ok = ok && run("VACUUM INTO ?", destination, nullptr);
    sqlite3_close(db);
    // The snapshot is fsynced only after the source connection is closed.
    return ok && SyncPath(destination, false, error);
}

// UTC time as YYYYMMDDTHHMMSSZ, giving set-aside databases names that sort by time.
std::string UtcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

}  // namespace

bool BackupSqlite(const std::string& database, const std::string& backup, std::string* error) {
    if (!Exists(database)) {
        *error = "no database at " + database;
        return false;
    }
    // An existing backup is never overwritten; a .partial left by an earlier failed attempt is
    // removed before writing.
    if (Exists(backup)) {
        *error = backup + " exists already";
        return false;
    }
    const std::string partial = backup + ".partial";
    unlink(partial.c_str());
    // The source is opened read-write and not quick-checked; if the snapshot or the rename fails,
    // the partial file is removed.
    if (!VacuumInto(database, false, false, partial, error) ||
        !RenameDurably(partial, backup, error)) {
        unlink(partial.c_str());
        return false;
    }
    return true;
}

bool RestoreSqlite(const std::string& backup, const std::string& database,
                   const std::vector<BlockMark>& marks, RestoreResult* result, std::string* error) {
    const std::string copy = database + ".restoring";
    // Leftovers of an earlier restore, with the log and journal files SQLite keeps beside a
    // database, are removed so VACUUM INTO starts from no file.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        unlink((copy + suffix).c_str());
    }
    // The backup is opened read-only and must pass the quick check and hold the server's tables.
    if (!VacuumInto(backup, true, true, copy, error)) {
        unlink(copy.c_str());
        return false;
    }
    {
        // The copy goes on after every value handed out before; closing the
        // last connection copies its log into it and removes the log.
        std::unique_ptr<Db> db = OpenDatabase(copy, error);
        // A failure here returns with the .restoring file left in place; the next restore removes
        // it first.
        if (!db || !MigrateSchema(db.get(), error) ||
            !ApplyMarks(db.get(), marks, &result->blocksMoved, error)) {
            return false;
        }
    }
    // A -wal left after the connection closed means the copy may lack its last writes, so the
    // restore stops before touching the database.
    if (Exists(copy + "-wal")) {
        *error = copy + "-wal is still there after closing it";
        return false;
    }
    unlink((copy + "-shm").c_str());
    if (!SyncPath(copy, false, error)) return false;
    // The old database's log goes with it: left here, SQLite would apply it to
    // the restored file.
    const std::string aside = database + ".replaced-" + UtcStamp();
    // replacedAs stays empty when no old database file was found and names the set-aside base path
    // otherwise.
    result->replacedAs.clear();
    for (const char* suffix : {"", "-wal", "-journal"}) {
        if (!Exists(database + suffix)) continue;
        if (!RenameDurably(database + suffix, aside + suffix, error)) return false;
        result->replacedAs = aside;
    }
    // The old -shm file is deleted, not set aside.
    unlink((database + "-shm").c_str());
    // The restored copy takes the database's name last, once the old files are out of the way.
    return RenameDurably(copy, database, error);
}

bool CopyDatabase(Db* from, Db* to, std::string* error) {
    // The target is migrated first so its tables exist before it is counted and filled.
    if (!MigrateSchema(to, error)) return false;
    // One read transaction gives a consistent view across every source table.
    Transaction read(from);
    if (!read.BeginRead(error)) return false;
    Transaction write(to);
    if (!write.BeginWrite(error)) return false;
    std::vector<SqlRow> rows;
    if (!to->Exec("SELECT (SELECT COUNT(*) FROM serials) + (SELECT COUNT(*) FROM macs) +"
                  " (SELECT COUNT(*) FROM runs)",
                  {}, &rows, error)) {
        return false;
    }
    // A target holding serials, MACs or runs is refused; its value_blocks rows are then deleted so
    // only the source's blocks remain.
    if (CellInt(rows.at(0)[0]) != 0) {
        *error = "the target database already holds serials, MACs or runs";
        return false;
    }
    if (!to->Exec("DELETE FROM value_blocks", {}, error)) return false;
    for (const Table& table : kTables) {
        rows.clear();
        if (!from->Exec(std::string("SELECT ") + table.columns + " FROM " + table.name +
                            " ORDER BY " + table.order,
                        {}, &rows, error)) {
            return false;
        }
        // For run_rows this builds "INSERT INTO run_rows (run_id, position, test_name, result,
        // detail) VALUES (?, ?, ?, ?, ?)".
        std::string insert =
            std::string("INSERT INTO ") + table.name + " (" + table.columns + ") VALUES (";
        for (int i = 0; i < table.columnCount; ++i) insert += i == 0 ? "?" : ", ?";
        insert += ")";
        for (const SqlRow& row : rows) {
            std::vector<SqlValue> params;
            for (int i = 0; i < table.columnCount; ++i) {
                const auto& cell = row[static_cast<size_t>(i)];
                // Null cells stay null, the blob column is bound as a blob and every other cell as
                // text.
                if (!cell) {
                    params.push_back(SqlValue::Null());
                } else if (i == table.blobColumn) {
                    params.push_back(SqlValue::Blob(*cell));
                } else {
                    params.push_back(SqlValue::Text(*cell));
                }
            }
            if (!to->Exec(insert, params, error)) {
                *error = std::string(table.name) + ": " + *error;
                return false;
            }
        }
    }
    // The dashboard's summaries of what was copied, as a migration makes them.
    if (!RebuildRunSummaries(to, error)) return false;
    // New runs on PostgreSQL continue after the copied ids.
    if (to->dialect() == Dialect::kPostgres &&
        !to->Exec("SELECT setval(pg_get_serial_sequence('runs', 'id'),"
                  " COALESCE((SELECT MAX(id) FROM runs), 0) + 1, false)",
                  {}, &rows, error)) {
        return false;
    }
    // The write commits first, with the PostgreSQL sequence already set so its next id is MAX(id)
    // + 1, or 1 for no runs; only then does the read end.
    if (!write.Commit(error)) return false;
    return read.Commit(error);
}

}  // namespace qdts
