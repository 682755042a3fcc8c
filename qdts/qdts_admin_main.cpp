// qdts-admin: reads the test server's storage (never writes). See qdts/README.md.
#include <cstdio>
#include <string>
#include <vector>

#include "qdts/config.h"
#include "qdts/copy.h"
#include "qdts/queries.h"
#include "qdts/report.h"
#include "qdts/store.h"

namespace {

void Usage() {
    std::fprintf(stderr,
                 "usage: qdts-admin [--data DIR | --db postgresql://...] COMMAND\n"
                 "  unit SERIAL                    a unit's history (SERIAL decimal or 0x hex)\n"
                 "  unreported                     serials allocated but never reported\n"
                 "  export FROM TO [csv|json]      uploads received in [FROM, TO), UTC dates\n"
                 "                                 (YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS])\n"
                 "  move-to postgresql://...       copies everything into an empty PostgreSQL\n"
                 "                                 database (stop the server first)\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::string dataDir = "qdts-data";
    std::string database;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--data" && i + 1 < argc) {
            dataDir = argv[++i];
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
    qdts::ServerConfig config = qdts::DefaultConfig();
    std::string error;
    if (!qdts::LoadConfigFile(dataDir + "/" + qdts::kConfigFileName, &config, &error)) {
        std::fprintf(stderr, "qdts-admin: %s\n", error.c_str());
        return 2;
    }
    if (!database.empty()) config.database = database;
    const std::string target = qdts::DatabaseTarget(config, dataDir);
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

    const std::string& command = args[0];
    if (command == "unit" && args.size() == 2) {
        uint64_t serial = 0;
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
        const std::string format = args.size() == 4 ? args[3] : "csv";
        if (!qdts::ParseUtc(args[1], &from) || !qdts::ParseUtc(args[2], &to) ||
            (format != "csv" && format != "json")) {
            Usage();
            return 2;
        }
        std::vector<qdts::RunRecord> runs;
        if (!qdts::QueryRuns(db.get(), from, to, &runs, &error)) {
            std::fprintf(stderr, "qdts-admin: %s\n", error.c_str());
            return 1;
        }
        std::fputs(format == "csv" ? qdts::RunsCsv(runs).c_str() : qdts::RunsJson(runs).c_str(),
                   stdout);
        return 0;
    }
    if (command == "move-to" && args.size() == 2) {
        std::unique_ptr<qdts::Db> target = qdts::OpenDatabase(args[1], &error);
        if (!target || !qdts::CopyDatabase(db.get(), target.get(), &error)) {
            std::fprintf(stderr, "qdts-admin: %s\n", error.c_str());
            return 1;
        }
        std::printf("copied; start the server with database = %s\n", args[1].c_str());
        return 0;
    }
    Usage();
    return 2;
}
