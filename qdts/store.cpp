#include "qdts/store.h"

#include <chrono>

#include "qdts/row_migration.h"

namespace qdts {

namespace {

// Idle connections kept for reuse; more are closed when returned.
constexpr size_t kMaxIdleStores = 16;
// How often the SQLite log is copied into the database, beside the writer.
constexpr int kCheckpointIntervalMs = 500;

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
        // Version 3: the stored results rows split again (code, see CodeStep).
        {},
    };
    return migrations;
}

// The part of a version's migration that is code, run after its statements.
using MigrationStep = bool (*)(Db* db, std::string* error);
MigrationStep CodeStep(int version) {
    return version == kResplitRowsSchemaVersion ? ResplitResultRows : nullptr;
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

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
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
    for (int version = current + 1; version <= SchemaVersion(); ++version) {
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

bool Store::SyncRanges(const ServerConfig& config, std::string* error) {
    Db* db = db_.get();
    Transaction transaction(db);
    if (!transaction.BeginWrite(error)) return false;
    for (bool serial : {true, false}) {
        const std::vector<ValueRange>& ranges = serial ? config.serials : config.macs;
        const std::string table = serial ? "serials" : "macs";
        const std::string column = serial ? "serial" : "mac";
        if (!db->Exec("UPDATE value_blocks SET active = 0 WHERE kind = ?",
                      {SqlValue::Text(Kind(serial))}, error)) {
            return false;
        }
        for (const ValueRange& range : ranges) {
            const int64_t first = static_cast<int64_t>(range.first);
            const int64_t last = static_cast<int64_t>(range.last);
            if (!db->Exec("INSERT INTO value_blocks (kind, first_value, last_value, next_value,"
                          " active) VALUES (?, ?, ?, ?, 1) ON CONFLICT (kind, first_value)"
                          " DO UPDATE SET last_value = excluded.last_value, active = 1",
                          {SqlValue::Text(Kind(serial)), SqlValue::Int(first), SqlValue::Int(last),
                           SqlValue::Int(first)},
                          error)) {
                return false;
            }
            // A block placed over values already handed out starts after them.
            std::vector<SqlRow> rows;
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

AllocateStatus Store::Allocate(bool serial, const StationInfo& station,
                               const std::optional<uint64_t>& tie, int64_t nowMs, uint64_t* value,
                               std::string* error) {
    Db* db = db_.get();
    Transaction transaction(db);
    if (!transaction.BeginWrite(error)) return AllocateStatus::kFailed;
    // Every block of the kind is locked, so that concurrent allocations on
    // PostgreSQL take their turns (SQLite's write lock already serialises them).
    const std::string lock = db->dialect() == Dialect::kPostgres ? " FOR UPDATE" : "";
    std::vector<SqlRow> blocks;
    if (!db->Exec("SELECT first_value, last_value, next_value FROM value_blocks"
                  " WHERE kind = ? AND active = 1 ORDER BY first_value" +
                      lock,
                  {SqlValue::Text(Kind(serial))}, &blocks, error)) {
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
    std::vector<SqlRow> rows;
    if (!db->Exec("INSERT INTO runs (serial, verb, received_ms, station_address, program, version,"
                  " jig_code, line) VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
                  params, &rows, error)) {
        return false;
    }
    const SqlValue runId = SqlValue::Int(CellInt(rows.at(0)[0]));
    int64_t position = 0;
    for (const std::string& item : upload.items) {
        if (upload.verb == "cal") {
            const CalibrationItem cal = SplitCalibrationItem(item);
            if (!db->Exec("INSERT INTO cal_items (run_id, position, label, value_text, value)"
                          " VALUES (?, ?, ?, ?, ?)",
                          {runId, SqlValue::Int(position), SqlValue::Text(ValidUtf8(cal.label)),
                           SqlValue::Text(ValidUtf8(cal.value)),
                           cal.hasNumber ? SqlValue::Real(cal.number) : SqlValue::Null()},
                          error)) {
                return false;
            }
        } else {
            const ResultRow row = SplitResultRow(item);
            if (!db->Exec(
                    "INSERT INTO run_rows (run_id, position, test_name, result, detail)"
                    " VALUES (?, ?, ?, ?, ?)",
                    {runId, SqlValue::Int(position), SqlValue::Text(ValidUtf8(row.name)),
                     SqlValue::Text(ValidUtf8(row.result)), SqlValue::Text(ValidUtf8(row.detail))},
                    error)) {
                return false;
            }
        }
        ++position;
    }
    if (!db->Exec("UPDATE serials SET state = ?, reported_ms = ? WHERE serial = ? AND state = ?",
                  {SqlValue::Text(kSerialReported), SqlValue::Int(nowMs), serial,
                   SqlValue::Text(kSerialAllocated)},
                  error)) {
        return false;
    }
    for (uint64_t mac : untiedMacs) {
        if (!db->Exec("UPDATE macs SET serial = ? WHERE mac = ? AND serial IS NULL",
                      {serial, SqlValue::Int(static_cast<int64_t>(mac))}, error)) {
            return false;
        }
    }
    return transaction.Commit(error);
}

struct StorePool::Pending {
    const Job* job;
    std::string error;
    bool ok = false;
    bool done = false;
};

StorePool::StorePool(std::string target)
    : target_(std::move(target)), sqlite_(!IsPostgresTarget(target_)) {
    writer_ = std::thread([this] { WriterLoop(); });
    if (sqlite_) checkpointer_ = std::thread([this] { CheckpointLoop(); });
}

StorePool::~StorePool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    checkpointWake_.notify_all();
    if (writer_.joinable()) writer_.join();
    if (checkpointer_.joinable()) checkpointer_.join();
}

bool StorePool::Write(const Job& job, bool allocation, std::string* error) {
    if (!sqlite_ && !allocation) {
        std::unique_ptr<Store> store = Borrow(error);
        if (!store) return false;
        {
            // A failed job or commit drops the connection (it may be broken).
            Transaction transaction(store->db());
            if (!transaction.BeginWrite(error) || !job(store.get(), error) ||
                !transaction.Commit(error)) {
                return false;
            }
        }
        Return(std::move(store));
        return true;
    }
    Pending pending;
    pending.job = &job;
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.push_back(&pending);
    wake_.notify_one();
    done_.wait(lock, [&pending] { return pending.done; });
    if (!pending.ok) *error = pending.error;
    return pending.ok;
}

void StorePool::WriterLoop() {
    std::unique_ptr<Store> store;
    std::deque<Pending*> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping
            batch.swap(queue_);
        }
        std::string error;
        if (!store) {
            store = Store::Open(target_, &error);
            // The log is copied into the database by CheckpointLoop, not by a commit.
            if (store && sqlite_ && !store->db()->Exec("PRAGMA wal_autocheckpoint=0", {}, &error)) {
                store.reset();
            }
        }
        bool committed = false;
        if (store) {
            Db* db = store->db();
            Transaction transaction(db);
            if (transaction.BeginWrite(&error)) {
                for (Pending* p : batch) {
                    if (!db->InTransaction()) {
                        p->error = "the batch's transaction ended early";
                        continue;
                    }
                    // Each job in a savepoint: a failed one is undone alone.
                    Transaction step(db);
                    p->ok = step.BeginWrite(&p->error) && (*p->job)(store.get(), &p->error) &&
                            step.Commit(&p->error);
                }
                committed = db->InTransaction() && transaction.Commit(&error);
            }
            if (!committed) store.reset();  // a fresh connection for the next batch
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (Pending* p : batch) {
                if (!committed && p->ok) {
                    p->ok = false;
                    p->error = error.empty() ? "commit failed" : error;
                } else if (!committed && p->error.empty()) {
                    p->error = error;
                }
                p->done = true;
            }
        }
        done_.notify_all();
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

std::unique_ptr<Store> StorePool::Borrow(std::string* error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!idle_.empty()) {
            std::unique_ptr<Store> store = std::move(idle_.back());
            idle_.pop_back();
            return store;
        }
    }
    return Store::Open(target_, error);
}

void StorePool::Return(std::unique_ptr<Store> store) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < kMaxIdleStores) idle_.push_back(std::move(store));
}

}  // namespace qdts
