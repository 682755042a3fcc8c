// The database seam of the test server: one connection to SQLite or PostgreSQL
// with statements written once, "?" placeholders and portable SQL. Values come
// back as text (NULL as an empty optional); blobs come back as their bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qdts {

enum class Dialect : uint8_t { kSqlite, kPostgres };

struct SqlValue {
    enum class Type : uint8_t { kNull, kInt, kReal, kText, kBlob };
    Type type = Type::kNull;
    int64_t i = 0;
    double d = 0;
    std::string s;  // kText and kBlob

    static SqlValue Null() { return SqlValue{}; }
    static SqlValue Int(int64_t v) {
        SqlValue x;
        x.type = Type::kInt;
        x.i = v;
        return x;
    }
    static SqlValue Real(double v) {
        SqlValue x;
        x.type = Type::kReal;
        x.d = v;
        return x;
    }
    static SqlValue Text(std::string v) {
        SqlValue x;
        x.type = Type::kText;
        x.s = std::move(v);
        return x;
    }
    static SqlValue Blob(std::string v) {
        SqlValue x;
        x.type = Type::kBlob;
        x.s = std::move(v);
        return x;
    }
};

using SqlRow = std::vector<std::optional<std::string>>;

struct SqlStatement {
    std::string sql;
    std::vector<SqlValue> params;
};

class Db {
  public:
    virtual ~Db() = default;
    virtual Dialect dialect() const = 0;
    // Runs one statement; "?" marks each parameter, in order. Rows (when not
    // null) receive the statement's result. False with *error on failure.
    virtual bool Exec(const std::string& sql, const std::vector<SqlValue>& params,
                      std::vector<SqlRow>* rows, std::string* error) = 0;
    // Starts a transaction that takes the write lock at once (so that two
    // writers never deadlock on upgrading a read lock).
    virtual bool BeginWrite(std::string* error) = 0;
    // Starts a read-only snapshot transaction.
    virtual bool BeginRead(std::string* error) = 0;

    bool Exec(const std::string& sql, const std::vector<SqlValue>& params, std::string* error) {
        return Exec(sql, params, nullptr, error);
    }
    // Runs the statements in order, stopping at the first that fails; rows
    // (when not null) receives each statement's result. PostgreSQL gets them
    // all at once and answers them all at once: one round trip for the lot.
    // False with *error when one failed (those after it did not run).
    virtual bool ExecAll(const std::vector<SqlStatement>& statements,
                         std::vector<std::vector<SqlRow>>* rows, std::string* error);
    bool Commit(std::string* error) { return Exec("COMMIT", {}, error); }
    void Rollback() {
        std::string ignored;
        Exec("ROLLBACK", {}, &ignored);
    }
    // Whether a transaction is open (the database may end one by itself on
    // some errors).
    virtual bool InTransaction() const = 0;
    // Whether the connection is lost (the database server went away): it is
    // of no more use and a new one must be opened.
    virtual bool Broken() const { return false; }
    // Keeps the statements that carry parameters prepared on this connection
    // (parsed and planned once, then only executed): for the writers, whose few
    // statements run thousands of times. Off by default, so that a reader's
    // queries are planned for the values they ask with.
    virtual void PrepareStatements() {}
    // Whether the last failed statement was refused for the data it carried
    // (a value the database cannot hold): sending it again can never succeed.
    bool RefusedData() const { return refusedData_; }

  protected:
    bool refusedData_ = false;

  private:
    friend class Transaction;
    int depth_ = 0;  // open Transactions on this connection
};

// "postgresql://..." or "postgres://..." (a libpq connection URI) opens
// PostgreSQL; anything else is the path of an SQLite database file, created
// when missing (WAL journal, full sync on every commit).
std::unique_ptr<Db> OpenDatabase(const std::string& target, std::string* error);
bool IsPostgresTarget(const std::string& target);
// A read-only connection for a health probe: an existing database only (an
// SQLite file is never created), every wait bounded by timeoutMs (SQLite's
// busy wait, PostgreSQL's statements; its connection attempt by whole seconds,
// at least 2, libpq's least).
std::unique_ptr<Db> OpenDatabaseToProbe(const std::string& target, int timeoutMs,
                                        std::string* error);

// Rolls back on scope exit unless committed. Inside another Transaction on
// the same connection it is a savepoint: its commit keeps its changes for the
// outer commit, its rollback undoes only its own.
class Transaction {
  public:
    explicit Transaction(Db* db) : db_(db) {}
    ~Transaction() {
        if (!open_) return;
        --db_->depth_;
        if (nested_) {
            std::string ignored;
            db_->Exec("ROLLBACK TO qdts_step", {}, &ignored);
            db_->Exec("RELEASE qdts_step", {}, &ignored);
        } else {
            db_->Rollback();
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    bool BeginWrite(std::string* error) { return Begin(true, error); }
    bool BeginRead(std::string* error) { return Begin(false, error); }
    bool Commit(std::string* error) {
        open_ = false;
        --db_->depth_;
        return nested_ ? db_->Exec("RELEASE qdts_step", {}, error) : db_->Commit(error);
    }

  private:
    bool Begin(bool write, std::string* error) {
        nested_ = db_->depth_ > 0;
        if (nested_) {
            open_ = db_->Exec("SAVEPOINT qdts_step", {}, error);
        } else {
            open_ = write ? db_->BeginWrite(error) : db_->BeginRead(error);
        }
        if (open_) ++db_->depth_;
        return open_;
    }

    Db* db_;
    bool open_ = false;
    bool nested_ = false;
};

// Integer of a result cell (0 for NULL or text that is no number).
int64_t CellInt(const std::optional<std::string>& cell);
std::string CellText(const std::optional<std::string>& cell);

}  // namespace qdts
