/*
 * Picks the SQLite or PostgreSQL backend by the target's scheme, and supplies the default ExecAll
 * and the cell readers. The open functions are defined by the backends.
 */
#include "qdts/db.h"

#include <cstdlib>

namespace qdts {

std::unique_ptr<Db> OpenSqlite(const std::string& path, std::string* error);
std::unique_ptr<Db> OpenPostgres(const std::string& uri, std::string* error);
std::unique_ptr<Db> OpenSqliteToProbe(const std::string& path, int timeoutMs, std::string* error);
std::unique_ptr<Db> OpenPostgresToProbe(const std::string& uri, int timeoutMs, std::string* error);

bool IsPostgresTarget(const std::string& target) {
    return target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0;
}

std::unique_ptr<Db> OpenDatabase(const std::string& target, std::string* error) {
    if (IsPostgresTarget(target)) return OpenPostgres(target, error);
    return OpenSqlite(target, error);
}

std::unique_ptr<Db> OpenDatabaseToProbe(const std::string& target, int timeoutMs,
                                        std::string* error) {
    if (IsPostgresTarget(target)) return OpenPostgresToProbe(target, timeoutMs, error);
    return OpenSqliteToProbe(target, timeoutMs, error);
}

bool Db::ExecAll(const std::vector<SqlStatement>& statements,
                 std::vector<std::vector<SqlRow>>* rows, std::string* error) {
    // Every statement gets a slot up front, so the slots of statements after a failure stay empty.
    if (rows != nullptr) rows->assign(statements.size(), {});
    for (size_t i = 0; i < statements.size(); ++i) {
        if (!Exec(statements[i].sql, statements[i].params, rows ? &(*rows)[i] : nullptr, error)) {
            return false;
        }
    }
    return true;
}

int64_t CellInt(const std::optional<std::string>& cell) {
    if (!cell) return 0;
    // strtoll stops at the first non-digit: "42abc" gives 42 and "abc" gives 0.
    return std::strtoll(cell->c_str(), nullptr, 10);
}

std::string CellText(const std::optional<std::string>& cell) {
    return cell ? *cell : std::string();
}

}  // namespace qdts
