#include "qdts/store.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "qdts/measurement_rows.h"
#include "qdts/metrics.h"
#include "qdts/row_migration.h"

namespace qdts {

namespace {

// How often the SQLite log is copied into the database, beside the writer.
constexpr int kCheckpointIntervalMs = 500;
// The wait between attempts to reach a database that cannot be opened.
constexpr int kMinBackoffMs = 50;
constexpr int kMaxBackoffMs = 1000;
// Rows of an upload stored by one statement (5 parameters each; SQLite takes
// at most 32766 parameters in one statement).
constexpr size_t kRowsPerInsert = 100;
// How long handing a block over waits for a line's lock (attempts x wait).
constexpr int kLineLockAttempts = 20;
constexpr int kLineLockRetryMs = 50;
// Uploads committed together on PostgreSQL (each in a savepoint of its own):
// one WAL sync for the lot instead of one per upload, and a bound on how long
// one batch holds the uploads that came after it.
constexpr size_t kMaxUploadBatch = 64;

// The schema, one list of statements per version. {ID}, {BLOB} and {REAL} are
// replaced per database.
const std::vector<std::vector<const char*>>& Migrations() {
    static const std::vector<std::vector<const char*>> migrations = {
        // Version 1.
        {
            "CREATE TABLE value_blocks ("
            " kind TEXT NOT NULL,"
            " first_value BIGINT NOT NULL,"
            " last_value BIGINT NOT NULL,"
            " next_value BIGINT NOT NULL,"
            " active INTEGER NOT NULL,"
            " PRIMARY KEY (kind, first_value))",
            "CREATE TABLE serials ("
            " serial BIGINT PRIMARY KEY,"
            " state TEXT NOT NULL,"
            " allocated_ms BIGINT NOT NULL,"
            " reported_ms BIGINT,"
            " station_address TEXT NOT NULL,"
            " program TEXT NOT NULL,"
            " version TEXT NOT NULL,"
            " jig_code BIGINT NOT NULL)",
            "CREATE INDEX serials_state ON serials (state, serial)",
            "CREATE TABLE macs ("
            " mac BIGINT PRIMARY KEY,"
            " serial BIGINT,"
            " allocated_ms BIGINT NOT NULL,"
            " station_address TEXT NOT NULL,"
            " program TEXT NOT NULL,"
            " version TEXT NOT NULL,"
            " jig_code BIGINT NOT NULL)",
            "CREATE INDEX macs_serial ON macs (serial)",
            "CREATE TABLE runs ("
            " id {ID},"
            " serial BIGINT NOT NULL,"
            " verb TEXT NOT NULL,"
            " received_ms BIGINT NOT NULL,"
            " station_address TEXT NOT NULL,"
            " program TEXT NOT NULL,"
            " version TEXT NOT NULL,"
            " jig_code BIGINT NOT NULL,"
            " line {BLOB} NOT NULL)",
            "CREATE INDEX runs_serial ON runs (serial, id)",
            "CREATE INDEX runs_received ON runs (received_ms)",
            "CREATE TABLE run_rows ("
            " run_id BIGINT NOT NULL REFERENCES runs (id),"
            " position INTEGER NOT NULL,"
            " test_name TEXT NOT NULL,"
            " result TEXT NOT NULL,"
            " detail TEXT NOT NULL,"
            " PRIMARY KEY (run_id, position))",
            "CREATE INDEX run_rows_name ON run_rows (test_name, result)",
            "CREATE TABLE cal_items ("
            " run_id BIGINT NOT NULL REFERENCES runs (id),"
            " position INTEGER NOT NULL,"
            " label TEXT NOT NULL,"
            " value_text TEXT NOT NULL,"
            " value {REAL},"
            " PRIMARY KEY (run_id, position))",
        },
        // Version 2: the rows of each run that did not pass (few), so that a
        // run's result and the failures of a period are found without reading
        // every row (the dashboard).
        {
            "CREATE INDEX run_rows_not_passed ON run_rows (run_id) WHERE result <> 'Passed'",
        },
        // Version 3: each block belongs to a line (the blocks stored before are
        // the unnamed line's), so that servers of several lines share one
        // database. The index on test names goes: no query used it, and on
        // PostgreSQL it refused rows whose name and result exceed its entry size.
        {
            "ALTER TABLE value_blocks ADD COLUMN line TEXT NOT NULL DEFAULT ''",
            "DROP INDEX run_rows_name",
        },
        // Version 4: the stored results rows split again (code, see CodeStep).
        {},
        // Version 5: each upload keeps when its connection's hello was
        // admitted (NULL for the uploads stored before), so that a station's
        // test time per unit is its upload's time after the hello.
        {
            "ALTER TABLE runs ADD COLUMN hello_ms BIGINT",
        },
        // kMeasurementsSchemaVersion: the figures of each upload, one row each
        // (the step's code fills it from the runs stored before). The charts
        // read one measurement over a period, of all stations or of one; the
        // overview's drift flags and the list read a period.
        {
            "CREATE TABLE measurements ("
            " run_id BIGINT NOT NULL REFERENCES runs (id),"
            " position INTEGER NOT NULL,"
            " serial BIGINT NOT NULL,"
            " station_address TEXT NOT NULL,"
            " received_ms BIGINT NOT NULL,"
            " name TEXT NOT NULL,"
            " value {REAL} NOT NULL,"
            " unit TEXT NOT NULL,"
            " low {REAL},"
            " high {REAL},"
            " PRIMARY KEY (run_id, position))",
            "CREATE INDEX measurements_name ON measurements (name, received_ms)",
            "CREATE INDEX measurements_name_station ON measurements"
            " (name, station_address, received_ms)",
            "CREATE INDEX measurements_received ON measurements (received_ms)",
        },
        // Version 7: what the dashboard reads instead of every run and its
        // rows, kept in the same transaction as each upload (SaveUpload) and
        // built from the stored runs by the migration (RebuildRunSummaries):
        // one narrow row per upload in time order with its result and whether
        // it was the unit's first run; the failed rows of results runs; the
        // uploads per station. A station's newest runs are found by index.
        {
            "CREATE TABLE run_facts ("
            " received_ms BIGINT NOT NULL,"
            " run_id BIGINT NOT NULL,"
            " verb TEXT NOT NULL,"
            " program TEXT NOT NULL,"
            " station_address TEXT NOT NULL,"
            " jig_code BIGINT NOT NULL,"
            " serial BIGINT NOT NULL,"
            " hello_ms BIGINT,"
            " passed INTEGER NOT NULL,"
            " first_run INTEGER NOT NULL,"
            " PRIMARY KEY (received_ms, run_id)){WITHOUT_ROWID}",
            "CREATE TABLE run_failures ("
            " received_ms BIGINT NOT NULL,"
            " run_id BIGINT NOT NULL,"
            " position INTEGER NOT NULL,"
            " test_name TEXT NOT NULL,"
            " detail TEXT NOT NULL,"
            " PRIMARY KEY (received_ms, run_id, position)){WITHOUT_ROWID}",
            // No unique key over the texts (PostgreSQL limits an index entry's
            // size, and a hello's words are long enough to pass it): readers
            // add up rows of the same station.
            "CREATE TABLE station_uploads ("
            " station_address TEXT NOT NULL,"
            " program TEXT NOT NULL,"
            " version TEXT NOT NULL,"
            " jig_code BIGINT NOT NULL,"
            " uploads BIGINT NOT NULL,"
            " last_ms BIGINT NOT NULL)",
            "CREATE INDEX station_uploads_address ON station_uploads (station_address)",
            "CREATE INDEX runs_station ON runs (station_address, id)",
        },
        // kNextRunLinksSchemaVersion: when the unit's next results run came,
        // of any program, of the same program and verb, and of the same
        // station (address, jig and program); NULL while there is none, and
        // for calibration uploads and runs without a serial of their own. A
        // run is its unit's last of a period when its next one lies outside
        // it, so a period's distinct units and units passed are sums over its
        // own rows. The code step builds them from the stored runs.
        {
            "ALTER TABLE run_facts ADD COLUMN next_unit_ms BIGINT",
            "ALTER TABLE run_facts ADD COLUMN next_program_ms BIGINT",
            "ALTER TABLE run_facts ADD COLUMN next_station_ms BIGINT",
            "CREATE INDEX run_facts_unit ON run_facts (serial, run_id)",
        },
    };
    return migrations;
}

// The part of a version's migration that is code, run after its statements.
using MigrationStep = bool (*)(Db* db, std::string* error);
MigrationStep CodeStep(int version) {
    if (version == kResplitRowsSchemaVersion) return ResplitResultRows;
    if (version == kMeasurementsSchemaVersion) return FillMeasurements;
    // The summaries of version 7 are built with their links of version 8.
    if (version == kNextRunLinksSchemaVersion) return RebuildRunSummaries;
    return nullptr;
}

std::string ForDialect(const std::string& sql, Dialect dialect) {
    const bool sqlite = dialect == Dialect::kSqlite;
    std::string out = sql;
    auto replace = [&out](const std::string& from, const std::string& to) {
        for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at)) {
            out.replace(at, from.size(), to);
            at += to.size();
        }
    };
    replace("{ID}", sqlite ? "INTEGER PRIMARY KEY" : "BIGSERIAL PRIMARY KEY");
    replace("{BLOB}", sqlite ? "BLOB" : "BYTEA");
    replace("{REAL}", "DOUBLE PRECISION");
    replace("{WITHOUT_ROWID}", sqlite ? " WITHOUT ROWID" : "");
    return out;
}

const char* Kind(bool serial) {
    return serial ? "serial" : "mac";
}

std::vector<SqlValue> StationValues(const StationInfo& station) {
    return {SqlValue::Text(ValidUtf8(station.address)), SqlValue::Text(ValidUtf8(station.program)),
            SqlValue::Text(ValidUtf8(station.version)),
            SqlValue::Int(static_cast<int64_t>(station.jigCode))};
}

void Append(std::vector<SqlValue>* to, std::vector<SqlValue> values) {
    for (SqlValue& v : values) to->push_back(std::move(v));
}

}  // namespace

int SchemaVersion() {
    return static_cast<int>(Migrations().size());
}

std::unique_ptr<Store> Store::Open(const std::string& target, std::string* error) {
    std::unique_ptr<Db> db = OpenDatabase(target, error);
    if (!db) return nullptr;
    return std::unique_ptr<Store>(new Store(std::move(db)));
}

bool Store::Migrate(std::string* error) {
    return MigrateSchema(db_.get(), error);
}

bool MigrateSchema(Db* db, std::string* error) {
    return MigrateSchemaTo(db, SchemaVersion(), error);
}

bool MigrateSchemaTo(Db* db, int target, std::string* error) {
    if (!db->Exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", {},
                  error)) {
        return false;
    }
    Transaction transaction(db);
    if (!transaction.BeginWrite(error)) return false;
    // Two servers starting on one PostgreSQL database migrate one after the other.
    if (db->dialect() == Dialect::kPostgres &&
        !db->Exec("LOCK TABLE schema_version IN EXCLUSIVE MODE", {}, error)) {
        return false;
    }
    std::vector<SqlRow> rows;
    if (!db->Exec("SELECT MAX(version) FROM schema_version", {}, &rows, error)) return false;
    const int current = rows.empty() ? 0 : static_cast<int>(CellInt(rows[0][0]));
    if (current > SchemaVersion()) {
        *error = "the database has schema version " + std::to_string(current) +
                 ", newer than this server's " + std::to_string(SchemaVersion());
        return false;
    }
    for (int version = current + 1; version <= target; ++version) {
        for (const char* statement : Migrations()[static_cast<size_t>(version - 1)]) {
            if (!db->Exec(ForDialect(statement, db->dialect()), {}, error)) return false;
        }
        const MigrationStep step = CodeStep(version);
        if (step != nullptr && !step(db, error)) return false;
        if (!db->Exec("INSERT INTO schema_version (version) VALUES (?)", {SqlValue::Int(version)},
                      error)) {
            return false;
        }
    }
    return transaction.Commit(error);
}

namespace {

// The upload verb of calibration uploads; the others are results runs.

// The summary of one upload for the dashboard, in SaveUpload's transaction
// after its run and rows (runId: the SQL that names the new run's id, with its
// parameter when it has one). The result and first run follow the readers'
// definitions on the stored rows: a results run passed when it has rows and
// every row's result is "Passed"; it is the unit's first run when no earlier
// run of the serial has the same program and verb.
void AddSummaryStatements(const StationInfo& station, const Upload& upload, int64_t nowMs,
                          const std::string& runIdSql, const std::vector<SqlValue>& runId,
                          std::vector<SqlStatement>* statements) {
    const bool cal = upload.verb == kCalibrationVerb;
    const SqlValue serial = SqlValue::Int(static_cast<int64_t>(upload.serial));
    const SqlValue address = SqlValue::Text(ValidUtf8(station.address));
    const SqlValue program = SqlValue::Text(ValidUtf8(station.program));
    const SqlValue version = SqlValue::Text(ValidUtf8(station.version));
    const SqlValue jig = SqlValue::Int(static_cast<int64_t>(station.jigCode));
    bool passed = !cal && !upload.items.empty();
    std::vector<SqlValue> failures;
    std::string failureSql;
    for (size_t position = 0; !cal && position < upload.items.size(); ++position) {
        const ResultRow row = SplitResultRow(upload.items[position]);
        const std::string result = ValidUtf8(row.result);
        if (result == kResultPassed) continue;
        passed = false;
        if (result == kResultSkipped) continue;
        failureSql += failureSql.empty() ? "INSERT INTO run_failures (received_ms, run_id,"
                                           " position, test_name, detail) VALUES "
                                         : ", ";
        failureSql += "(?, " + runIdSql + ", ?, ?, ?)";
        failures.push_back(SqlValue::Int(nowMs));
        Append(&failures, runId);
        Append(&failures,
               {SqlValue::Int(static_cast<int64_t>(position)), SqlValue::Text(ValidUtf8(row.name)),
                SqlValue::Text(ValidUtf8(row.detail))});
    }
    std::vector<SqlValue> facts = {SqlValue::Int(nowMs)};
    Append(&facts, runId);
    Append(&facts, {SqlValue::Text(upload.verb), program, address, jig, serial,
                    station.helloMs != 0 ? SqlValue::Int(station.helloMs) : SqlValue::Null(),
                    SqlValue::Int(passed ? 1 : 0), serial, program, SqlValue::Text(upload.verb)});
    Append(&facts, runId);
    statements->push_back(
        {"INSERT INTO run_facts (received_ms, run_id, verb, program, station_address, jig_code,"
         " serial, hello_ms, passed, first_run) VALUES (?, " +
             runIdSql +
             ", ?, ?, ?, ?, ?, ?, ?, CASE WHEN EXISTS (SELECT 1 FROM runs e WHERE e.serial = ?"
             " AND e.program = ? AND e.verb = ? AND e.id < " +
             runIdSql + ") THEN 0 ELSE 1 END)",
         std::move(facts)});
    if (!failureSql.empty()) statements->push_back({std::move(failureSql), std::move(failures)});
    // The unit's previous results runs (of any program, of this program and
    // verb, of this station) now have a next one.
    if (!cal && !IsUnitOfItsOwn(upload.serial)) {
        const struct {
            const char* column;
            const char* same;
            std::vector<SqlValue> params;
        } links[] = {
            {"next_unit_ms", "", {}},
            {"next_program_ms",
             " AND p.program = ? AND p.verb = ?",
             {program, SqlValue::Text(upload.verb)}},
            {"next_station_ms",
             " AND p.station_address = ? AND p.jig_code = ? AND p.program = ?",
             {address, jig, program}},
        };
        for (const auto& link : links) {
            std::vector<SqlValue> params = {SqlValue::Int(nowMs), serial, serial};
            Append(&params, link.params);
            Append(&params, runId);
            statements->push_back(
                {std::string("UPDATE run_facts SET ") + link.column +
                     " = ? WHERE serial = ? AND run_id = (SELECT MAX(p.run_id) FROM run_facts p"
                     " WHERE p.serial = ? AND p.verb <> '" +
                     kCalibrationVerb + "'" + link.same + " AND p.run_id < " + runIdSql + ")",
                 std::move(params)});
        }
    }
    const std::string sameStation =
        " station_address = ? AND program = ? AND version = ? AND jig_code = ?";
    statements->push_back(
        {"UPDATE station_uploads SET uploads = uploads + 1, last_ms = CASE"
         " WHEN last_ms > ? THEN last_ms ELSE ? END WHERE" +
             sameStation,
         {SqlValue::Int(nowMs), SqlValue::Int(nowMs), address, program, version, jig}});
    statements->push_back(
        {"INSERT INTO station_uploads (station_address, program, version, jig_code, uploads,"
         " last_ms) SELECT CAST(? AS TEXT), CAST(? AS TEXT), CAST(? AS TEXT), CAST(? AS BIGINT),"
         " 1, CAST(? AS BIGINT) WHERE NOT EXISTS (SELECT 1 FROM station_uploads WHERE" +
             sameStation + ")",
         {address, program, version, jig, SqlValue::Int(nowMs), address, program, version, jig}});
}

}  // namespace

namespace {

// The time of the unit's next results run among those of the same values of
// the given columns (", program, verb"): what SaveUpload keeps, for a
// statement over all runs.
std::string NextRunLink(const std::string& same) {
    const std::string cal = std::string("'") + kCalibrationVerb + "'";
    return "CASE WHEN verb = " + cal + " OR " + UnitOfItsOwnSql() +
           " THEN NULL ELSE LEAD(received_ms) OVER (PARTITION BY serial" + same +
           ", CASE WHEN verb = " + cal + " THEN 1 ELSE 0 END ORDER BY id) END";
}

}  // namespace

bool RebuildRunSummaries(Db* db, std::string* error) {
    const std::string cal = std::string("'") + kCalibrationVerb + "'";
    const std::string passed = std::string("'") + kResultPassed + "'";
    const std::string skipped = std::string("'") + kResultSkipped + "'";
    const std::string facts =
        "INSERT INTO run_facts (received_ms, run_id, verb, program, station_address, jig_code,"
        " serial, hello_ms, passed, first_run, next_unit_ms, next_program_ms, next_station_ms)"
        " SELECT received_ms, id, verb, program, station_address, jig_code, serial, hello_ms,"
        " CASE WHEN verb <> " +
        cal +
        " AND EXISTS (SELECT 1 FROM run_rows r WHERE r.run_id = runs.id)"
        " AND NOT EXISTS (SELECT 1 FROM run_rows f WHERE f.run_id = runs.id"
        " AND f.result <> " +
        passed +
        ") THEN 1 ELSE 0 END,"
        " CASE WHEN EXISTS (SELECT 1 FROM runs e WHERE e.serial = runs.serial"
        " AND e.program = runs.program AND e.verb = runs.verb AND e.id < runs.id)"
        " THEN 0 ELSE 1 END," +
        NextRunLink("") + "," + NextRunLink(", program, verb") + "," +
        NextRunLink(", station_address, jig_code, program") + " FROM runs";
    const std::string failures =
        "INSERT INTO run_failures (received_ms, run_id, position, test_name, detail)"
        " SELECT runs.received_ms, r.run_id, r.position, r.test_name, r.detail"
        " FROM runs JOIN run_rows r ON r.run_id = runs.id WHERE runs.verb <> " +
        cal + " AND r.result <> " + passed + " AND r.result <> " + skipped;
    const std::string stations =
        "INSERT INTO station_uploads (station_address, program, version, jig_code, uploads,"
        " last_ms) SELECT station_address, program, version, jig_code, COUNT(*),"
        " MAX(received_ms) FROM runs GROUP BY station_address, program, version, jig_code";
    const std::vector<std::string> statements = {"DELETE FROM run_facts",
                                                 "DELETE FROM run_failures",
                                                 "DELETE FROM station_uploads",
                                                 facts,
                                                 failures,
                                                 stations};
    for (const std::string& statement : statements) {
        if (!db->Exec(statement, {}, error)) return false;
    }
    // PostgreSQL: fresh statistics (sampled), so that its planner sees the
    // summaries' sizes at once rather than after its next automatic pass.
    return db->dialect() == Dialect::kSqlite ||
           db->Exec("ANALYZE run_facts, run_failures, station_uploads", {}, error);
}

namespace {

// The key of the lock that every allocation and every change of the blocks
// takes first on PostgreSQL (any constant shared by all servers).
constexpr int64_t kAllocationLockKey = 0x51445453;  // "QDTS"
// The first of the two keys of the lock an upload takes on its unit on
// PostgreSQL (the second is the serial); two-key locks never meet one-key ones.
constexpr int64_t kUnitLockClass = 0x51445455;  // "QDTU"

std::string RangeText(bool serial, int64_t first, int64_t last) {
    char text[64];
    if (serial) {
        std::snprintf(text, sizeof text, "%lld-%lld", static_cast<long long>(first),
                      static_cast<long long>(last));
    } else {
        std::snprintf(text, sizeof text, "%012llX-%012llX", static_cast<unsigned long long>(first),
                      static_cast<unsigned long long>(last));
    }
    return text;
}

std::string LineName(const std::string& line) {
    return line.empty() ? "the unnamed line" : "line \"" + line + "\"";
}

// Makes the allocations of all servers on a PostgreSQL database take turns
// until the transaction ends; they then never wait for each other's block
// locks in opposite orders.
bool LockAllocations(Db* db, std::string* error) {
    if (db->dialect() != Dialect::kPostgres) return true;  // the write lock does it
    return db->Exec("SELECT pg_advisory_xact_lock(?)", {SqlValue::Int(kAllocationLockKey)}, error);
}

// The text whose hash keys the session lock that a running server of a line
// holds on PostgreSQL.
std::string LineLockName(const std::string& line) {
    return "qdts line " + line;
}

}  // namespace

bool GiveBlock(Db* db, bool serial, uint64_t first, const std::string& toLine,
               std::string* fromLine, std::string* error) {
    const SqlValue kind = SqlValue::Text(Kind(serial));
    const SqlValue start = SqlValue::Int(static_cast<int64_t>(first));
    std::vector<SqlRow> rows;
    if (!db->Exec("SELECT line, last_value FROM value_blocks WHERE kind = ? AND first_value = ?",
                  {kind, start}, &rows, error)) {
        return false;
    }
    const std::string what = serial ? "serial" : "MAC";
    if (rows.empty()) {
        const std::string value =
            RangeText(serial, static_cast<int64_t>(first), static_cast<int64_t>(first));
        *error = "no " + what + " block starts at " + value.substr(0, value.find('-'));
        return false;
    }
    *fromLine = CellText(rows[0][0]);
    const std::string block = RangeText(serial, static_cast<int64_t>(first), CellInt(rows[0][1]));
    if (*fromLine == toLine) {
        *error = "the " + what + " block " + block + " is " + LineName(toLine) + "'s already";
        return false;
    }
    // A running server of either line holds its line's lock: take both for
    // the change, so that none starts meanwhile either.
    std::vector<std::string> locked;
    auto unlock = [&] {
        std::string ignored;
        for (const std::string& name : locked) {
            db->Exec("SELECT pg_advisory_unlock(hashtext(?))", {SqlValue::Text(name)}, &ignored);
        }
    };
    if (db->dialect() == Dialect::kPostgres) {
        for (const std::string& line : {*fromLine, toLine}) {
            // A server that has just stopped still holds its lock until its
            // database session has ended, a moment after it closed the
            // connection: a running one is told apart by holding it longer.
            bool free = false;
            for (int attempt = 0; attempt < kLineLockAttempts && !free; ++attempt) {
                if (attempt > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(kLineLockRetryMs));
                }
                std::vector<SqlRow> got;
                if (!db->Exec("SELECT pg_try_advisory_lock(hashtext(?))",
                              {SqlValue::Text(LineLockName(line))}, &got, error)) {
                    unlock();
                    return false;
                }
                free = !got.empty() && CellText(got[0][0]) == "t";
            }
            if (!free) {
                unlock();
                *error = "a server of " + LineName(line) + " is running; stop it first";
                return false;
            }
            locked.push_back(LineLockName(line));
        }
    }
    Transaction transaction(db);
    rows.clear();
    const bool given =
        transaction.BeginWrite(error) && LockAllocations(db, error) &&
        db->Exec(
            "UPDATE value_blocks SET line = ?, active = 0 WHERE kind = ? AND"
            " first_value = ? AND line = ? RETURNING first_value",
            {SqlValue::Text(toLine), kind, start, SqlValue::Text(*fromLine)}, &rows, error);
    if (given && rows.empty()) *error = "the " + what + " block " + block + " changed meanwhile";
    const bool ok = given && !rows.empty() && transaction.Commit(error);
    unlock();
    return ok;
}

bool Store::SyncRanges(const ServerConfig& config, std::string* error) {
    Db* db = db_.get();
    line_ = config.line;
    // Whether this is the only running server of its line: only then may its
    // settings change the line's blocks. It stays so while this connection
    // lives (a server keeps the store it started with).
    bool sole = true;
    if (db->dialect() == Dialect::kPostgres) {
        std::vector<SqlRow> rows;
        if (!db->Exec("SELECT pg_try_advisory_lock(hashtext(?))",
                      {SqlValue::Text(LineLockName(line_))}, &rows, error)) {
            return false;
        }
        sole = !rows.empty() && CellText(rows[0][0]) == "t";
    }
    Transaction transaction(db);
    if (!transaction.BeginWrite(error) || !LockAllocations(db, error)) return false;
    for (bool serial : {true, false}) {
        const std::vector<ValueRange>& ranges = serial ? config.serials : config.macs;
        const std::string table = serial ? "serials" : "macs";
        const std::string column = serial ? "serial" : "mac";
        const std::string what = serial ? "serials " : "macs ";
        // Another line's block, used or not, is never taken over.
        for (const ValueRange& range : ranges) {
            std::vector<SqlRow> rows;
            if (!db->Exec("SELECT line, first_value, last_value FROM value_blocks WHERE kind = ?"
                          " AND line <> ? AND first_value <= ? AND last_value >= ?"
                          " ORDER BY first_value",
                          {SqlValue::Text(Kind(serial)), SqlValue::Text(line_),
                           SqlValue::Int(static_cast<int64_t>(range.last)),
                           SqlValue::Int(static_cast<int64_t>(range.first))},
                          &rows, error)) {
                return false;
            }
            if (!rows.empty()) {
                // NOLINTBEGIN(performance-inefficient-string-concatenation): an error text, once
                *error = what +
                         RangeText(serial, static_cast<int64_t>(range.first),
                                   static_cast<int64_t>(range.last)) +
                         " overlap the block " +
                         RangeText(serial, CellInt(rows[0][1]), CellInt(rows[0][2])) + " of " +
                         LineName(CellText(rows[0][0])) + " in the database; each line needs " +
                         column + " values of its own";
                // NOLINTEND(performance-inefficient-string-concatenation)
                return false;
            }
        }
        if (!sole) {
            // Another server of this line runs: it serves the blocks stored, so
            // these settings must be the same.
            std::vector<SqlRow> rows;
            if (!db->Exec("SELECT first_value, last_value FROM value_blocks WHERE kind = ? AND"
                          " line = ? AND active = 1 ORDER BY first_value",
                          {SqlValue::Text(Kind(serial)), SqlValue::Text(line_)}, &rows, error)) {
                return false;
            }
            std::vector<ValueRange> sorted = ranges;
            std::sort(sorted.begin(), sorted.end(),
                      [](const ValueRange& a, const ValueRange& b) { return a.first < b.first; });
            std::string stored;
            std::string configured;
            for (const SqlRow& row : rows) {
                stored += (stored.empty() ? "" : ", ") +
                          RangeText(serial, CellInt(row[0]), CellInt(row[1]));
            }
            for (const ValueRange& range : sorted) {
                configured += (configured.empty() ? "" : ", ") +
                              RangeText(serial, static_cast<int64_t>(range.first),
                                        static_cast<int64_t>(range.last));
            }
            if (stored != configured) {
                // NOLINTBEGIN(performance-inefficient-string-concatenation): an error text, once
                *error =
                    "another server of " + LineName(line_) + " is running with " + what + stored +
                    "; these settings have " + what + configured +
                    ": give the servers of one line the same blocks, and each line a \"line\" name"
                    " of its own";
                // NOLINTEND(performance-inefficient-string-concatenation)
                return false;
            }
            continue;
        }
        if (!db->Exec("UPDATE value_blocks SET active = 0 WHERE kind = ? AND line = ?",
                      {SqlValue::Text(Kind(serial)), SqlValue::Text(line_)}, error)) {
            return false;
        }
        for (const ValueRange& range : ranges) {
            const int64_t first = static_cast<int64_t>(range.first);
            const int64_t last = static_cast<int64_t>(range.last);
            if (!db->Exec("INSERT INTO value_blocks (kind, first_value, last_value, next_value,"
                          " active, line) VALUES (?, ?, ?, ?, 1, ?) ON CONFLICT (kind, first_value)"
                          " DO UPDATE SET last_value = excluded.last_value, active = 1",
                          {SqlValue::Text(Kind(serial)), SqlValue::Int(first), SqlValue::Int(last),
                           SqlValue::Int(first), SqlValue::Text(line_)},
                          error)) {
                return false;
            }
            // A block placed over values already handed out starts after them.
            std::vector<SqlRow> rows;
            // NOLINTNEXTLINE(performance-inefficient-string-concatenation): at start-up
            if (!db->Exec("SELECT MAX(" + column + ") FROM " + table + " WHERE " + column +
                              " BETWEEN ? AND ?",
                          {SqlValue::Int(first), SqlValue::Int(last)}, &rows, error)) {
                return false;
            }
            if (!rows.empty() && rows[0][0] &&
                !db->Exec("UPDATE value_blocks SET next_value = ? WHERE kind = ? AND"
                          " first_value = ? AND next_value <= ?",
                          {SqlValue::Int(CellInt(rows[0][0]) + 1), SqlValue::Text(Kind(serial)),
                           SqlValue::Int(first), SqlValue::Int(CellInt(rows[0][0]))},
                          error)) {
                return false;
            }
        }
    }
    return transaction.Commit(error);
}

namespace {

// PostgreSQL: one statement that takes the next value of the line's first
// block with values left and records it. Its rows: none when no block has
// values left; else the value and, when the value was free, the value again
// (NULL when it was taken already: the block moved past it all the same).
SqlStatement AllocationStatement(bool serial, const std::string& line, const StationInfo& station,
                                 const std::optional<uint64_t>& tie, int64_t nowMs) {
    SqlStatement s;
    s.sql =
        "WITH block AS (UPDATE value_blocks SET next_value = next_value + 1"
        " WHERE kind = ? AND next_value <= last_value AND first_value = (SELECT first_value"
        " FROM value_blocks WHERE kind = ? AND line = ? AND active = 1"
        " AND next_value <= last_value ORDER BY first_value LIMIT 1)"
        " RETURNING next_value - 1 AS value), stored AS (";
    s.sql += serial ? "INSERT INTO serials (serial, state, allocated_ms, station_address, program,"
                      " version, jig_code) SELECT value, ?, ?, ?, ?, ?, ? FROM block"
                      " ON CONFLICT (serial) DO NOTHING RETURNING serial AS value)"
                    : "INSERT INTO macs (mac, serial, allocated_ms, station_address, program,"
                      " version, jig_code) SELECT value, ?::BIGINT, ?, ?, ?, ?, ? FROM block"
                      " ON CONFLICT (mac) DO NOTHING RETURNING mac AS value)";
    s.sql += " SELECT block.value, stored.value FROM block LEFT JOIN stored ON TRUE";
    s.params = {SqlValue::Text(Kind(serial)), SqlValue::Text(Kind(serial)), SqlValue::Text(line)};
    if (serial) {
        s.params.push_back(SqlValue::Text(kSerialAllocated));
    } else {
        s.params.push_back(tie ? SqlValue::Int(static_cast<int64_t>(*tie)) : SqlValue::Null());
    }
    s.params.push_back(SqlValue::Int(nowMs));
    Append(&s.params, StationValues(station));
    return s;
}

// What one AllocationStatement's rows say.
AllocateStatus AllocationResult(const std::vector<SqlRow>& rows, uint64_t* value, bool* taken) {
    *taken = false;
    if (rows.empty()) return AllocateStatus::kExhausted;
    *taken = !rows[0][1];
    *value = static_cast<uint64_t>(CellInt(rows[0][0]));
    return AllocateStatus::kOk;
}

}  // namespace

AllocateStatus Store::AllocatePostgres(bool serial, const StationInfo& station,
                                       const std::optional<uint64_t>& tie, int64_t nowMs,
                                       uint64_t* value, std::string* error) {
    Db* db = db_.get();
    Transaction transaction(db);
    if (!transaction.BeginWrite(error) || !LockAllocations(db, error)) {
        return AllocateStatus::kFailed;
    }
    const SqlStatement statement = AllocationStatement(serial, line_, station, tie, nowMs);
    for (;;) {
        std::vector<SqlRow> rows;
        if (!db->Exec(statement.sql, statement.params, &rows, error)) {
            return AllocateStatus::kFailed;
        }
        bool taken = false;
        const AllocateStatus status = AllocationResult(rows, value, &taken);
        if (taken) continue;
        if (!transaction.Commit(error)) return AllocateStatus::kFailed;
        return status;
    }
}

void Store::AllocateMany(const std::vector<Allocation*>& requests) {
    Db* db = db_.get();
    std::vector<Allocation*> round = requests;
    while (!round.empty()) {
        std::vector<SqlStatement> statements;
        statements.push_back({"BEGIN", {}});
        statements.push_back(
            {"SELECT pg_advisory_xact_lock(?)", {SqlValue::Int(kAllocationLockKey)}});
        for (const Allocation* r : round) {
            statements.push_back(
                AllocationStatement(r->serial, line_, r->station, r->tie, r->nowMs));
        }
        statements.push_back({"COMMIT", {}});
        std::vector<std::vector<SqlRow>> rows;
        std::string error;
        if (!db->ExecAll(statements, &rows, &error)) {
            if (db->InTransaction()) db->Rollback();
            for (Allocation* r : round) {
                r->status = AllocateStatus::kFailed;
                r->error = error;
            }
            return;
        }
        std::vector<Allocation*> again;
        for (size_t i = 0; i < round.size(); ++i) {
            bool taken = false;
            round[i]->status = AllocationResult(rows[i + 2], &round[i]->value, &taken);
            if (taken) again.push_back(round[i]);
        }
        round.swap(again);
    }
}

AllocateStatus Store::Allocate(bool serial, const StationInfo& station,
                               const std::optional<uint64_t>& tie, int64_t nowMs, uint64_t* value,
                               std::string* error) {
    Db* db = db_.get();
    if (db->dialect() == Dialect::kPostgres) {
        return AllocatePostgres(serial, station, tie, nowMs, value, error);
    }
    Transaction transaction(db);
    if (!transaction.BeginWrite(error) || !LockAllocations(db, error)) {
        return AllocateStatus::kFailed;
    }
    // This line's blocks with values left, in the order of their first values.
    std::vector<SqlRow> blocks;
    if (!db->Exec("SELECT first_value, last_value, next_value FROM value_blocks"
                  " WHERE kind = ? AND line = ? AND active = 1 AND next_value <= last_value"
                  " ORDER BY first_value",
                  {SqlValue::Text(Kind(serial)), SqlValue::Text(line_)}, &blocks, error)) {
        return AllocateStatus::kFailed;
    }
    std::string insert;
    std::vector<SqlValue> params;
    if (serial) {
        insert =
            "INSERT INTO serials (serial, state, allocated_ms, station_address, program, version,"
            " jig_code) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (serial) DO NOTHING"
            " RETURNING serial";
        params = {SqlValue::Null(), SqlValue::Text(kSerialAllocated), SqlValue::Int(nowMs)};
    } else {
        insert =
            "INSERT INTO macs (mac, serial, allocated_ms, station_address, program, version,"
            " jig_code) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (mac) DO NOTHING RETURNING mac";
        params = {SqlValue::Null(),
                  tie ? SqlValue::Int(static_cast<int64_t>(*tie)) : SqlValue::Null(),
                  SqlValue::Int(nowMs)};
    }
    Append(&params, StationValues(station));
    for (const SqlRow& block : blocks) {
        const int64_t first = CellInt(block[0]);
        const int64_t last = CellInt(block[1]);
        int64_t candidate = CellInt(block[2]);
        while (candidate <= last) {
            params[0] = SqlValue::Int(candidate);
            std::vector<SqlRow> inserted;
            if (!db->Exec(insert, params, &inserted, error)) return AllocateStatus::kFailed;
            if (!inserted.empty()) break;
            ++candidate;  // taken already (another block covered it)
        }
        if (!db->Exec("UPDATE value_blocks SET next_value = ? WHERE kind = ? AND first_value = ?",
                      {SqlValue::Int(candidate <= last ? candidate + 1 : candidate),
                       SqlValue::Text(Kind(serial)), SqlValue::Int(first)},
                      error)) {
            return AllocateStatus::kFailed;
        }
        if (candidate <= last) {
            if (!transaction.Commit(error)) return AllocateStatus::kFailed;
            *value = static_cast<uint64_t>(candidate);
            return AllocateStatus::kOk;
        }
    }
    if (!transaction.Commit(error)) return AllocateStatus::kFailed;
    return AllocateStatus::kExhausted;
}

AllocateStatus Store::AllocateSerial(const StationInfo& station, int64_t nowMs, uint64_t* serial,
                                     std::string* error) {
    return Allocate(true, station, std::nullopt, nowMs, serial, error);
}

AllocateStatus Store::AllocateMac(const StationInfo& station, const std::optional<uint64_t>& serial,
                                  int64_t nowMs, uint64_t* mac, std::string* error) {
    return Allocate(false, station, serial, nowMs, mac, error);
}

bool Store::SaveUpload(const StationInfo& station, const Upload& upload, std::string_view line,
                       int64_t nowMs, const std::vector<uint64_t>& untiedMacs, std::string* error) {
    Db* db = db_.get();
    Transaction transaction(db);
    if (!transaction.BeginWrite(error)) return false;
    const SqlValue serial = SqlValue::Int(static_cast<int64_t>(upload.serial));
    std::vector<SqlValue> params = {serial, SqlValue::Text(upload.verb), SqlValue::Int(nowMs)};
    Append(&params, StationValues(station));
    params.push_back(SqlValue::Blob(std::string(line)));
    params.push_back(station.helloMs != 0 ? SqlValue::Int(station.helloMs) : SqlValue::Null());
    std::vector<SqlStatement> statements;
    // Uploads of one unit by two servers at once take turns on PostgreSQL
    // from before the run's id is drawn, so ids follow the order they are
    // stored in and each sees the other's run (exactly one first run).
    if (db->dialect() == Dialect::kPostgres) {
        statements.push_back(
            {"SELECT pg_advisory_xact_lock(CAST(? AS INTEGER), CAST(? AS INTEGER))",
             {SqlValue::Int(kUnitLockClass),
              SqlValue::Int(static_cast<int32_t>(static_cast<uint32_t>(upload.serial)))}});
    }
    statements.push_back(
        {"INSERT INTO runs (serial, verb, received_ms, station_address, program,"
         " version, jig_code, line, hello_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
         std::move(params)});
    // PostgreSQL gets the upload's statements at once (one round trip); its
    // rows name the run by the id just drawn from the runs' sequence in this
    // session. SQLite runs them one by one and is given the id.
    const bool postgres = db->dialect() == Dialect::kPostgres;
    const std::string runIdSql = postgres ? "currval(pg_get_serial_sequence('runs', 'id'))" : "?";
    std::vector<SqlValue> runId;
    if (!postgres) {
        std::vector<SqlRow> rows;
        if (!db->Exec(statements[0].sql, statements[0].params, &rows, error)) return false;
        runId.push_back(SqlValue::Int(CellInt(rows.at(0)[0])));
        statements.clear();
    }
    // The rows or items go in a few statements of many rows each, rather than
    // one statement per row.
    const bool cal = upload.verb == kCalibrationVerb;
    const std::string insert = cal ? "INSERT INTO cal_items (run_id, position, label, value_text,"
                                     " value) VALUES "
                                   : "INSERT INTO run_rows (run_id, position, test_name, result,"
                                     " detail) VALUES ";
    const std::string rowSql = "(" + runIdSql + ", ?, ?, ?, ?)";
    std::vector<SqlValue> values;
    std::string sql;
    for (size_t position = 0; position < upload.items.size(); ++position) {
        const std::string& item = upload.items[position];
        Append(&values, runId);
        values.push_back(SqlValue::Int(static_cast<int64_t>(position)));
        if (cal) {
            const CalibrationItem split = SplitCalibrationItem(item);
            Append(&values,
                   {SqlValue::Text(ValidUtf8(split.label)), SqlValue::Text(ValidUtf8(split.value)),
                    // NaN is no number on either database (SQLite stores it as NULL).
                    split.hasNumber && !std::isnan(split.number) ? SqlValue::Real(split.number)
                                                                 : SqlValue::Null()});
        } else {
            const ResultRow row = SplitResultRow(item);
            Append(&values,
                   {SqlValue::Text(ValidUtf8(row.name)), SqlValue::Text(ValidUtf8(row.result)),
                    SqlValue::Text(ValidUtf8(row.detail))});
        }
        sql += sql.empty() ? insert + rowSql : ", " + rowSql;
        const bool last = position + 1 == upload.items.size();
        if (last || (position + 1) % kRowsPerInsert == 0) {
            statements.push_back({std::move(sql), std::move(values)});
            sql.clear();
            values.clear();
        }
    }
    AppendMeasurementInserts(runIdSql, runId, upload, station.address, nowMs, &statements);
    AddSummaryStatements(station, upload, nowMs, runIdSql, runId, &statements);
    statements.push_back(
        {"UPDATE serials SET state = ?, reported_ms = ? WHERE serial = ? AND state = ?",
         {SqlValue::Text(kSerialReported), SqlValue::Int(nowMs), serial,
          SqlValue::Text(kSerialAllocated)}});
    for (uint64_t mac : untiedMacs) {
        statements.push_back({"UPDATE macs SET serial = ? WHERE mac = ? AND serial IS NULL",
                              {serial, SqlValue::Int(static_cast<int64_t>(mac))}});
    }
    return db->ExecAll(statements, nullptr, error) && transaction.Commit(error);
}

struct StorePool::Pending {
    const Job* job = nullptr;
    Allocation* allocation = nullptr;  // instead of a job (PostgreSQL)
    std::string error;
    bool ok = false;
    bool done = false;
    std::condition_variable wake;  // told when done is set
};

StorePool::StorePool(std::string target, std::string line)
    : target_(std::move(target)), line_(std::move(line)), sqlite_(!IsPostgresTarget(target_)) {
    writer_ = std::thread([this] { WriterLoop(&queue_, &wake_, 0); });
    if (sqlite_) {
        checkpointer_ = std::thread([this] { CheckpointLoop(); });
    } else {
        uploadWriter_ =
            std::thread([this] { WriterLoop(&uploads_, &uploadWake_, kMaxUploadBatch); });
    }
}

StorePool::~StorePool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    uploadWake_.notify_all();
    checkpointWake_.notify_all();
    if (writer_.joinable()) writer_.join();
    if (uploadWriter_.joinable()) uploadWriter_.join();
    if (checkpointer_.joinable()) checkpointer_.join();
}

bool StorePool::Write(const Job& job, bool allocation, std::string* error) {
    Pending pending;
    pending.job = &job;
    // On PostgreSQL the uploads have a writer of their own, so that an
    // allocation never waits behind them for a connection or a commit.
    Wait(&pending, sqlite_ || allocation ? &queue_ : &uploads_,
         sqlite_ || allocation ? &wake_ : &uploadWake_);
    if (!pending.ok) *error = pending.error;
    return pending.ok;
}

void StorePool::Wait(Pending* pending, std::deque<Pending*>* queue, std::condition_variable* wake) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The writer takes the pointer out of the queue before it sets done, and
    // the caller's frame outlives it until then.
    // cppcheck-suppress danglingLifetime
    queue->push_back(pending);
    wake->notify_one();
    pending->wake.wait(lock, [pending] { return pending->done; });
}

void StorePool::Allocate(Allocation* request) {
    if (sqlite_) {
        std::string error;
        Write(
            [request](Store* store, std::string* jobError) {
                request->status =
                    request->serial ? store->AllocateSerial(request->station, request->nowMs,
                                                            &request->value, jobError)
                                    : store->AllocateMac(request->station, request->tie,
                                                         request->nowMs, &request->value, jobError);
                return request->status != AllocateStatus::kFailed;
            },
            true, &error);
        if (!error.empty()) {
            request->status = AllocateStatus::kFailed;
            request->error = error;
        }
        return;
    }
    Pending pending;
    pending.allocation = request;
    Wait(&pending, &queue_, &wake_);
}

bool StorePool::AllocateBatch(std::unique_ptr<Store>* store, const std::deque<Pending*>& batch) {
    std::vector<Allocation*> requests;
    for (Pending* p : batch) {
        if (p->allocation != nullptr) requests.push_back(p->allocation);
    }
    if (requests.empty()) return true;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string error;
        if (!*store) *store = Connect(&error);
        if (!*store) {
            for (Allocation* r : requests) {
                r->status = AllocateStatus::kFailed;
                r->error = error;
            }
            return false;
        }
        const auto start = std::chrono::steady_clock::now();
        (*store)->AllocateMany(requests);
        bool failed = false;
        for (const Allocation* r : requests)
            failed = failed || r->status == AllocateStatus::kFailed;
        CountCommit(start, !failed);
        if (!failed) return true;
        // A connection lost while idle (the database restarted) fails at its
        // first statement, before anything was done: once more on a fresh one.
        // Any other failure: a fresh connection for the next batch.
        const bool retry =
            (*store)->db()->Broken() &&
            requests.size() == static_cast<size_t>(std::count_if(
                                   requests.begin(), requests.end(), [](const Allocation* r) {
                                       return r->status == AllocateStatus::kFailed;
                                   }));
        store->reset();
        if (!retry) return false;
    }
    return false;
}

bool StorePool::CommitBatch(std::unique_ptr<Store>* store, const std::deque<Pending*>& batch,
                            std::string* error) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!*store) {
            *store = Connect(error);
            // The log is copied into the database by CheckpointLoop, not by a commit.
            if (*store && sqlite_ &&
                !(*store)->db()->Exec("PRAGMA wal_autocheckpoint=0", {}, error)) {
                store->reset();
            }
            if (!*store) return false;
        }
        bool began = false;
        bool committed = false;
        {
            Db* db = (*store)->db();
            Transaction transaction(db);
            began = transaction.BeginWrite(error);
            if (began) {
                for (Pending* p : batch) {
                    if (!db->InTransaction()) {
                        p->error = "the batch's transaction ended early";
                        continue;
                    }
                    // Each job in a savepoint: a failed one is undone alone.
                    Transaction step(db);
                    p->ok = step.BeginWrite(&p->error) && (*p->job)(store->get(), &p->error) &&
                            step.Commit(&p->error);
                }
                const auto start = std::chrono::steady_clock::now();
                committed = db->InTransaction() && transaction.Commit(error);
                CountCommit(start, committed);
                if (!committed && error->empty()) *error = "the batch's transaction ended early";
            }
        }  // the transaction is over before its connection may be closed
        if (committed) return true;
        // A connection lost before the batch began did nothing: once more on a
        // fresh one. Any other failure: a fresh connection for the next batch.
        const bool retry = !began && (*store)->db()->Broken();
        store->reset();
        if (!retry) return false;
    }
    return false;
}

void StorePool::WriterLoop(std::deque<Pending*>* queue, std::condition_variable* wake,
                           size_t maxBatch) {
    std::unique_ptr<Store> store;
    std::deque<Pending*> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake->wait(lock, [this, queue] { return stop_ || !queue->empty(); });
            if (queue->empty()) return;  // stopping
            if (maxBatch == 0 || queue->size() <= maxBatch) {
                batch.swap(*queue);
            } else {
                batch.assign(queue->begin(),
                             queue->begin() + static_cast<std::ptrdiff_t>(maxBatch));
                queue->erase(queue->begin(),
                             queue->begin() + static_cast<std::ptrdiff_t>(maxBatch));
            }
        }
        // Allocation requests (PostgreSQL) first, then the jobs.
        AllocateBatch(&store, batch);
        std::deque<Pending*> jobs;
        for (Pending* p : batch) {
            if (p->job != nullptr) jobs.push_back(p);
        }
        std::string error;
        const bool committed = jobs.empty() || CommitBatch(&store, jobs, &error);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (Pending* p : jobs) {
                if (!committed && p->ok) {
                    p->ok = false;
                    p->error = error.empty() ? "commit failed" : error;
                } else if (!committed && p->error.empty()) {
                    p->error = error;
                }
            }
            // Each waiter has its own wake-up, so that a batch wakes only its
            // own requests (not every station waiting on either writer). Told
            // under the lock: the waiter's frame, which holds it, lasts until then.
            for (Pending* p : batch) {
                p->done = true;
                p->wake.notify_one();
            }
        }
        batch.clear();
    }
}

void StorePool::CheckpointLoop() {
    std::unique_ptr<Db> db;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        checkpointWake_.wait_for(lock, std::chrono::milliseconds(kCheckpointIntervalMs));
        if (stop_) break;
        lock.unlock();
        std::string error;
        if (!db) db = OpenDatabase(target_, &error);
        std::vector<SqlRow> rows;
        if (db && !db->Exec("PRAGMA wal_checkpoint(PASSIVE)", {}, &rows, &error)) db.reset();
        lock.lock();
    }
}

std::unique_ptr<Store> StorePool::Connect(std::string* error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::chrono::steady_clock::now() < retryAt_) {
            *error = "database unavailable, reconnecting (" + openError_ + ")";
            return nullptr;
        }
    }
    std::unique_ptr<Store> store = Store::Open(target_, error);
    if (store) {
        store->set_line(line_);
        // The writers run the same few statements all day: parse them once.
        store->db()->PrepareStatements();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (store) {
        backoffMs_ = 0;
    } else {
        // While the database is away, requests fail at once rather than each
        // waiting for a connection attempt; the wait between attempts doubles.
        backoffMs_ = std::min(kMaxBackoffMs, std::max(kMinBackoffMs, backoffMs_ * 2));
        retryAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(backoffMs_);
        openError_ = *error;
    }
    return store;
}

void StorePool::CountCommit(std::chrono::steady_clock::time_point start, bool committed) {
    if (metrics_ == nullptr) return;
    if (committed) {
        metrics_->commitLatency.Observe(std::chrono::steady_clock::now() - start);
    } else {
        metrics_->commitFailures.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace qdts
