#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <unordered_map>

#include "qdts/db.h"

namespace qdts {

namespace {

constexpr Oid kByteaOid = 17;
constexpr int kBinaryFormat = 1;
// Prepared statements kept per connection at most; statements past it run
// unprepared (their text may be made from a query's choices).
constexpr size_t kMaxPrepared = 128;

// "?" placeholders become $1, $2, ... (the statements carry no "?" in literals).
std::string Numbered(const std::string& sql) {
    std::string out;
    int n = 0;
    for (char c : sql) {
        if (c == '?') {
            out += '$';
            out += std::to_string(++n);
        } else {
            out += c;
        }
    }
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// A bytea cell in text form ("\x" and hex digits) as its bytes.
std::string ByteaBytes(const char* text, size_t length) {
    if (length < 2 || text[0] != '\\' || text[1] != 'x') return std::string(text, length);
    std::string out;
    out.reserve((length - 2) / 2);
    for (size_t i = 2; i + 1 < length; i += 2) {
        out += static_cast<char>(HexValue(text[i]) * 16 + HexValue(text[i + 1]));
    }
    return out;
}

class PgDb : public Db {
  public:
    explicit PgDb(PGconn* conn) : conn_(conn) {}
    ~PgDb() override { PQfinish(conn_); }

    using Db::Exec;
    Dialect dialect() const override { return Dialect::kPostgres; }

    bool BeginWrite(std::string* error) override { return Exec("BEGIN", {}, error); }
    bool BeginRead(std::string* error) override {
        return Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {}, error);
    }

    bool InTransaction() const override {
        const PGTransactionStatusType status = PQtransactionStatus(conn_);
        return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
    }
    // libpq does not always mark a connection bad when its server went away
    // while it was idle (a restarted database): a statement that failed for
    // the connection, not for what it asked, counts as well.
    bool Broken() const override { return lost_ || PQstatus(conn_) == CONNECTION_BAD; }

    bool Exec(const std::string& sql, const std::vector<SqlValue>& params,
              std::vector<SqlRow>* rows, std::string* error) override {
        // A savepoint set or released inside a good transaction answers
        // nothing: it waits and goes with the next statement, in its round trip.
        if (params.empty() && PQtransactionStatus(conn_) == PQTRANS_INTRANS &&
            (sql.rfind("SAVEPOINT ", 0) == 0 || sql.rfind("RELEASE ", 0) == 0)) {
            held_.push_back(sql);
            return true;
        }
        if (!held_.empty()) {
            std::vector<std::vector<SqlRow>> results;
            if (!ExecAll({{sql, params}}, &results, error)) return false;
            if (rows != nullptr) {
                rows->insert(rows->end(), std::make_move_iterator(results[0].begin()),
                             std::make_move_iterator(results[0].end()));
            }
            return true;
        }
        const Params p(params);
        const std::string* name = nullptr;
        if (!Prepare(sql, params.size(), &name, error)) return false;
        PGresult* result =
            name != nullptr
                ? PQexecPrepared(conn_, name->c_str(), static_cast<int>(params.size()),
                                 p.values.data(), p.lengths.data(), p.formats.data(), 0)
                : PQexecParams(conn_, Numbered(sql).c_str(), static_cast<int>(params.size()),
                               nullptr, p.values.data(), p.lengths.data(), p.formats.data(), 0);
        return TakeResult(result, rows, error);
    }

    void PrepareStatements() override { prepare_ = true; }

    // Sends every statement before reading any answer (libpq's pipeline mode),
    // so the statements cost one round trip together.
    // Savepoints held by Exec go first.
    bool ExecAll(const std::vector<SqlStatement>& given, std::vector<std::vector<SqlRow>>* rows,
                 std::string* error) override {
        if (rows != nullptr) rows->assign(given.size(), {});
        const size_t held = held_.size();
        std::vector<SqlStatement> statements;
        statements.reserve(held + given.size());
        for (std::string& sql : held_) statements.push_back({std::move(sql), {}});
        held_.clear();
        statements.insert(statements.end(), given.begin(), given.end());
        if (PQenterPipelineMode(conn_) != 1) return Failed(error);
        // What was sent, in order: a statement, or the preparing of the one
        // after it (a statement not prepared on this connection yet is
        // prepared in the same round trip, just before its first use).
        struct Sent {
            size_t statement;
            bool prepare;
        };
        std::vector<Sent> order;
        std::vector<std::string> preparing;  // the texts prepared in this round trip
        bool sent = true;
        for (size_t i = 0; i < statements.size() && sent; ++i) {
            const SqlStatement& statement = statements[i];
            const Params p(statement.params);
            const int count = static_cast<int>(statement.params.size());
            const std::string* name = nullptr;
            if (Preparable(statement.params.size())) {
                const auto found = prepared_.find(statement.sql);
                if (found != prepared_.end()) {
                    name = &found->second;
                } else if (prepared_.size() < kMaxPrepared) {
                    name = &prepared_.emplace(statement.sql, "q" + std::to_string(++preparedCount_))
                                .first->second;
                    preparing.push_back(statement.sql);
                    sent = PQsendPrepare(conn_, name->c_str(), Numbered(statement.sql).c_str(),
                                         count, nullptr) == 1;
                    order.push_back({i, true});
                }
            }
            sent = sent && (name != nullptr
                                ? PQsendQueryPrepared(conn_, name->c_str(), count, p.values.data(),
                                                      p.lengths.data(), p.formats.data(), 0)
                                : PQsendQueryParams(conn_, Numbered(statement.sql).c_str(), count,
                                                    nullptr, p.values.data(), p.lengths.data(),
                                                    p.formats.data(), 0)) == 1;
            order.push_back({i, false});
        }
        sent = sent && PQpipelineSync(conn_) == 1;
        bool ok = sent;
        if (!sent) Failed(error);
        if (sent) {
            // Each answer ends with a null result; the sync's closes the lot.
            // After a failure the others answer "aborted".
            for (const Sent& s : order) {
                PGresult* result = PQgetResult(conn_);
                if (result == nullptr) {
                    ok = ok && Failed(error);
                    break;
                }
                const size_t i = s.statement;
                if (ok) {
                    ok = TakeResult(
                        result,
                        rows != nullptr && !s.prepare && i >= held ? &(*rows)[i - held] : nullptr,
                        error);
                } else {
                    PQclear(result);
                }
                while ((result = PQgetResult(conn_)) != nullptr) PQclear(result);
            }
            // Up to the sync's result; a lost connection gives none.
            for (PGresult* result = PQgetResult(conn_); result != nullptr;
                 result = PQgetResult(conn_)) {
                const bool synced = PQresultStatus(result) == PGRES_PIPELINE_SYNC;
                PQclear(result);
                if (synced) break;
            }
        }
        if (PQexitPipelineMode(conn_) != 1 && ok) ok = Failed(error);
        // A round trip that failed may have stopped before a preparing: those
        // statements are prepared again at their next use.
        if (!ok) {
            for (const std::string& sql : preparing) prepared_.erase(sql);
        }
        return ok;
    }

  private:
    // Whether a statement is kept prepared: when preparing is on, those with
    // parameters (not transaction control or schema changes, which have none).
    bool Preparable(size_t paramCount) const { return prepare_ && paramCount != 0; }

    // Gives the statement a prepared form on this connection if it has none
    // yet and there is room: *name is then its name, else null (it runs
    // unprepared). False with *error when preparing failed (as running it
    // would have).
    bool Prepare(const std::string& sql, size_t paramCount, const std::string** name,
                 std::string* error) {
        *name = nullptr;
        if (!Preparable(paramCount)) return true;
        const auto found = prepared_.find(sql);
        if (found != prepared_.end()) {
            *name = &found->second;
            return true;
        }
        if (prepared_.size() >= kMaxPrepared) return true;
        std::string given = "q" + std::to_string(++preparedCount_);
        PGresult* result = PQprepare(conn_, given.c_str(), Numbered(sql).c_str(),
                                     static_cast<int>(paramCount), nullptr);
        if (!TakeResult(result, nullptr, error)) return false;
        *name = &prepared_.emplace(sql, std::move(given)).first->second;
        return true;
    }

    // A statement's parameters as libpq takes them (text, blobs in binary).
    struct Params {
        explicit Params(const std::vector<SqlValue>& params)
            : texts(params.size()),
              values(params.size(), nullptr),
              lengths(params.size(), 0),
              formats(params.size(), 0) {
            for (size_t i = 0; i < params.size(); ++i) {
                const SqlValue& p = params[i];
                switch (p.type) {
                    case SqlValue::Type::kNull:
                        continue;
                    case SqlValue::Type::kInt:
                        texts[i] = std::to_string(p.i);
                        break;
                    case SqlValue::Type::kReal: {
                        char buffer[64];
                        std::snprintf(buffer, sizeof buffer, "%.17g", p.d);
                        texts[i] = buffer;
                        break;
                    }
                    case SqlValue::Type::kText:
                        texts[i] = p.s;
                        break;
                    case SqlValue::Type::kBlob:
                        values[i] = p.s.data();
                        lengths[i] = static_cast<int>(p.s.size());
                        formats[i] = kBinaryFormat;
                        continue;
                }
                values[i] = texts[i].c_str();
                lengths[i] = static_cast<int>(texts[i].size());
            }
        }
        std::vector<std::string> texts;
        std::vector<const char*> values;
        std::vector<int> lengths;
        std::vector<int> formats;
    };

    // The connection's last error as one log line (detail and hint lines joined).
    bool Failed(std::string* error, const std::string& message = "") {
        *error = message.empty() ? PQerrorMessage(conn_) : message;
        while (!error->empty() && error->back() == '\n') error->pop_back();
        for (size_t at = error->find('\n'); at != std::string::npos; at = error->find('\n', at)) {
            error->replace(at, 1, "; ");
        }
        if (error->empty()) *error = "the database connection failed";
        return false;
    }

    // Takes one statement's result into rows and frees it.
    bool TakeResult(PGresult* result, std::vector<SqlRow>* rows, std::string* error) {
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            // SQLSTATE classes 22 (data exception) and 54 (program limit
            // exceeded): the values, not the database, are at fault.
            const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
            refusedData_ = state != nullptr &&
                           (std::strncmp(state, "22", 2) == 0 || std::strncmp(state, "54", 2) == 0);
            // No SQLSTATE: libpq's own failure (the connection closed under it);
            // class 08 (connection exception) and 57 (the server shutting down).
            lost_ = lost_ || state == nullptr || std::strncmp(state, "08", 2) == 0 ||
                    std::strncmp(state, "57", 2) == 0;
            const char* message = result != nullptr ? PQresultErrorMessage(result) : nullptr;
            const std::string text = message != nullptr ? message : "";
            PQclear(result);
            return Failed(error, text);
        }
        if (rows != nullptr && status == PGRES_TUPLES_OK) {
            const int count = PQntuples(result);
            const int columns = PQnfields(result);
            for (int r = 0; r < count; ++r) {
                SqlRow row;
                for (int c = 0; c < columns; ++c) {
                    if (PQgetisnull(result, r, c)) {
                        row.emplace_back();
                        continue;
                    }
                    const char* text = PQgetvalue(result, r, c);
                    const size_t length = static_cast<size_t>(PQgetlength(result, r, c));
                    if (PQftype(result, c) == kByteaOid) {
                        row.emplace_back(ByteaBytes(text, length));
                    } else {
                        row.emplace_back(std::string(text, length));
                    }
                }
                rows->push_back(std::move(row));
            }
        }
        PQclear(result);
        return true;
    }

    PGconn* conn_;
    bool lost_ = false;              // a statement failed for the connection (see Broken)
    std::vector<std::string> held_;  // savepoint statements not sent yet (see Exec)
    bool prepare_ = false;           // see PrepareStatements
    std::unordered_map<std::string, std::string> prepared_;  // statement text -> name
    int preparedCount_ = 0;  // names given so far (a name is never used twice)
};

void IgnoreNotice(void*, const char*) {}

// The connection made, or null with *error.
std::unique_ptr<Db> Connected(PGconn* conn, std::string* error) {
    if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
        *error = conn != nullptr ? PQerrorMessage(conn) : "out of memory";
        while (!error->empty() && error->back() == '\n') error->pop_back();
        PQfinish(conn);
        return nullptr;
    }
    // "relation already exists, skipping" and the like are not worth a line each.
    PQsetNoticeProcessor(conn, IgnoreNotice, nullptr);
    return std::unique_ptr<Db>(new PgDb(conn));
}

}  // namespace

std::unique_ptr<Db> OpenPostgres(const std::string& uri, std::string* error) {
    return Connected(PQconnectdb(uri.c_str()), error);
}

std::unique_ptr<Db> OpenPostgresToProbe(const std::string& uri, int timeoutMs, std::string* error) {
    const std::string connectSeconds = std::to_string(std::max(2, (timeoutMs + 999) / 1000));
    const char* const keywords[] = {"dbname", "connect_timeout", nullptr};
    const char* const values[] = {uri.c_str(), connectSeconds.c_str(), nullptr};
    std::unique_ptr<Db> db = Connected(PQconnectdbParams(keywords, values, 1), error);
    if (!db || !db->Exec("SET statement_timeout = " + std::to_string(timeoutMs), {}, error) ||
        !db->Exec("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY", {}, error)) {
        return nullptr;
    }
    return db;
}

}  // namespace qdts
