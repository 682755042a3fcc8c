/*
 * Backs the Db interface with SQLite. OpenSqlite opens or creates a database file and sets WAL
 * journaling, full sync and foreign keys; OpenSqliteToProbe opens an existing file that refuses
 * writes. SqliteDb prepares each distinct SQL text once and keeps it, binds parameters by
 * position, steps through every result row, and then resets the statement for the next call. The
 * connection owns the cached statements and finalizes them before it closes.
 */
#include <sqlite3.h>

#include <map>

#include "qdts/db.h"

namespace qdts {

namespace {

// How long a writer waits for another connection's write lock.
constexpr int kBusyTimeoutMs = 10000;

class SqliteDb : public Db {
  public:
    explicit SqliteDb(sqlite3* db) : db_(db) {}
    ~SqliteDb() override {
        // Statements are finalized first, because sqlite3_close leaves the connection open while
        // any prepared statement remains.
        for (auto& entry : statements_) sqlite3_finalize(entry.second);
        sqlite3_close(db_);
    }

    using Db::Exec;
    Dialect dialect() const override { return Dialect::kSqlite; }

    // IMMEDIATE takes the write lock at the start, so a clash with another writer shows up here,
    // after the busy timeout, and not at some later write in the middle of the transaction.
    bool BeginWrite(std::string* error) override { return Exec("BEGIN IMMEDIATE", {}, error); }
    bool BeginRead(std::string* error) override { return Exec("BEGIN", {}, error); }
    // SQLite's autocommit flag is off exactly while a transaction is open.
    bool InTransaction() const override { return sqlite3_get_autocommit(db_) == 0; }

    bool Exec(const std::string& sql, const std::vector<SqlValue>& params,
              std::vector<SqlRow>* rows, std::string* error) override {
        // A cached statement was reset and its bindings cleared at the end of its last use, so it
        // starts clean.
        sqlite3_stmt* statement = Prepare(sql, error);
        if (statement == nullptr) return false;
        for (size_t i = 0; i < params.size(); ++i) {
            const SqlValue& p = params[i];
            // SQLite numbers parameters from 1, so params[0] binds to ?1.
            const int index = static_cast<int>(i + 1);
            switch (p.type) {
                case SqlValue::Type::kNull:
                    sqlite3_bind_null(statement, index);
                    break;
                case SqlValue::Type::kInt:
                    sqlite3_bind_int64(statement, index, p.i);
                    break;
                case SqlValue::Type::kReal:
                    sqlite3_bind_double(statement, index, p.d);
                    break;
                case SqlValue::Type::kText:
                    // SQLITE_TRANSIENT makes SQLite copy the bytes, so p.s only has to live until
                    // the bind returns.
                    sqlite3_bind_text(statement, index, p.s.data(), static_cast<int>(p.s.size()),
                                      SQLITE_TRANSIENT);
                    break;
                case SqlValue::Type::kBlob:
                    sqlite3_bind_blob(statement, index, p.s.data(), static_cast<int>(p.s.size()),
                                      SQLITE_TRANSIENT);
                    break;
            }
        }
        bool ok = true;
        for (;;) {
            const int rc = sqlite3_step(statement);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) {
                // This is set on every failed step, true only for too-big or mismatched data, so
                // it reflects the latest failure.
                refusedData_ = rc == SQLITE_TOOBIG || rc == SQLITE_MISMATCH;
                *error = sqlite3_errmsg(db_);
                ok = false;
                break;
            }
            if (rows == nullptr) continue;
            SqlRow row;
            const int columns = sqlite3_column_count(statement);
            for (int c = 0; c < columns; ++c) {
                // NULL becomes an empty SqlRow entry, which keeps it apart from an empty string.
                // Any other type comes back as the bytes SQLite gives for it, with numbers as
                // their text.
                if (sqlite3_column_type(statement, c) == SQLITE_NULL) {
                    row.emplace_back();
                    continue;
                }
                const void* bytes = sqlite3_column_blob(statement, c);
                const int size = sqlite3_column_bytes(statement, c);
                row.emplace_back(
                    std::string(static_cast<const char*>(bytes), static_cast<size_t>(size)));
            }
            rows->push_back(std::move(row));
        }
        // Resetting and clearing bindings lets the cached statement run again without keeping
        // values from this call.
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        return ok;
    }

  private:
    // The cache is keyed by exact SQL text. A failed prepare is not cached, so the same text is
    // prepared again next time.
    sqlite3_stmt* Prepare(const std::string& sql, std::string* error) {
        auto found = statements_.find(sql);
        if (found != statements_.end()) return found->second;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &statement,
                               nullptr) != SQLITE_OK) {
            *error = sqlite3_errmsg(db_);
            return nullptr;
        }
        statements_[sql] = statement;
        return statement;
    }

    sqlite3* db_;
    std::map<std::string, sqlite3_stmt*> statements_;
};

}  // namespace

std::unique_ptr<Db> OpenSqlite(const std::string& path, std::string* error) {
    sqlite3* db = nullptr;
    // With NOMUTEX, SQLite does no locking of its own on the connection, so it must be used by one
    // thread at a time.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        *error = db != nullptr ? sqlite3_errmsg(db) : "cannot open " + path;
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    std::unique_ptr<Db> result(new SqliteDb(db));
    // WAL lets readers work beside the one writer; FULL syncs the log on every
    // commit, so a committed allocation survives a crash or power loss.
    std::vector<SqlRow> rows;
    // journal_mode answers with a row that names the mode, so rows is passed to take it. Returning
    // nullptr destroys result, which closes the connection.
    if (!result->Exec("PRAGMA journal_mode=WAL", {}, &rows, error) ||
        !result->Exec("PRAGMA synchronous=FULL", {}, error) ||
        !result->Exec("PRAGMA foreign_keys=ON", {}, error)) {
        return nullptr;
    }
    return result;
}

std::unique_ptr<Db> OpenSqliteToProbe(const std::string& path, int timeoutMs, std::string* error) {
    sqlite3* db = nullptr;
    // Read-write (a WAL database is read through its shared-memory index,
    // which a read-only open may not be able to set up), never created.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        *error = db != nullptr ? sqlite3_errmsg(db) : "cannot open " + path;
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, timeoutMs);
    std::unique_ptr<Db> result(new SqliteDb(db));
    // query_only makes the connection refuse any statement that would write.
    if (!result->Exec("PRAGMA query_only = ON", {}, error)) return nullptr;
    return result;
}

}  // namespace qdts
