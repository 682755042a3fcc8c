#include "qdts/copy.h"

#include <vector>

#include "qdts/store.h"

namespace qdts {

namespace {

struct Table {
    const char* name;
    const char* columns;
    int columnCount;
    int blobColumn;  // -1: none
    const char* order;
};

const Table kTables[] = {
    {"value_blocks", "kind, first_value, last_value, next_value, active, line", 6, -1,
     "kind, first_value"},
    {"serials",
     "serial, state, allocated_ms, reported_ms, station_address, program, version, jig_code", 8, -1,
     "serial"},
    {"macs", "mac, serial, allocated_ms, station_address, program, version, jig_code", 7, -1,
     "mac"},
    {"runs", "id, serial, verb, received_ms, station_address, program, version, jig_code, line", 9,
     8, "id"},
    {"run_rows", "run_id, position, test_name, result, detail", 5, -1, "run_id, position"},
    {"cal_items", "run_id, position, label, value_text, value", 5, -1, "run_id, position"},
};

}  // namespace

bool CopyDatabase(Db* from, Db* to, std::string* error) {
    if (!MigrateSchema(to, error)) return false;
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
        std::string insert =
            std::string("INSERT INTO ") + table.name + " (" + table.columns + ") VALUES (";
        for (int i = 0; i < table.columnCount; ++i) insert += i == 0 ? "?" : ", ?";
        insert += ")";
        for (const SqlRow& row : rows) {
            std::vector<SqlValue> params;
            for (int i = 0; i < table.columnCount; ++i) {
                const auto& cell = row[static_cast<size_t>(i)];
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
    // New runs on PostgreSQL continue after the copied ids.
    if (to->dialect() == Dialect::kPostgres &&
        !to->Exec("SELECT setval(pg_get_serial_sequence('runs', 'id'),"
                  " COALESCE((SELECT MAX(id) FROM runs), 0) + 1, false)",
                  {}, &rows, error)) {
        return false;
    }
    if (!write.Commit(error)) return false;
    return read.Commit(error);
}

}  // namespace qdts
