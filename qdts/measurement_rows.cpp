/*
 * Turns an upload's figures into multi-row INSERT statements for the measurements table and
 * backfills that table from runs already stored. AppendMeasurementInserts only builds statements,
 * which the caller runs in its own transaction. FillMeasurements pages through the runs table by
 * id, reparses each upload line, and executes the statements that AppendMeasurementInserts builds
 * for it.
 */
#include "qdts/measurement_rows.h"

#include <cmath>

#include "qdts/measurements.h"

namespace qdts {

namespace {

// Figures stored by one statement (10 parameters each).
constexpr size_t kFiguresPerInsert = 100;
// Runs read at a time, so that a large database is not read into memory whole.
constexpr int64_t kRunsPerRead = 500;

// Absent, NaN and infinite limits are stored as NULL.
SqlValue Limit(const std::optional<double>& limit) {
    return limit && std::isfinite(*limit) ? SqlValue::Real(*limit) : SqlValue::Null();
}

}  // namespace

void AppendMeasurementInserts(const std::string& runIdSql, const std::vector<SqlValue>& runId,
                              const Upload& upload, const std::string& address, int64_t receivedMs,
                              std::vector<SqlStatement>* statements) {
    const std::vector<Measurement> figures = MeasurementsOfUpload(upload);
    const std::string insert =
        "INSERT INTO measurements (run_id, position, serial, station_address, received_ms, name,"
        " value, unit, low, high) VALUES ";
    const std::string rowSql = "(" + runIdSql + ", ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    std::string sql;
    std::vector<SqlValue> values;
    for (size_t position = 0; position < figures.size(); ++position) {
        const Measurement& m = figures[position];
        // Each row binds runId's values first, then its nine own values; with runIdSql "?" that
        // makes 10 parameters per row.
        for (const SqlValue& id : runId) values.push_back(id);
        // position counts across the whole upload, not per statement, so the rows of a later
        // statement continue the numbering.
        values.push_back(SqlValue::Int(static_cast<int64_t>(position)));
        values.push_back(SqlValue::Int(static_cast<int64_t>(upload.serial)));
        values.push_back(SqlValue::Text(ValidUtf8(address)));
        values.push_back(SqlValue::Int(receivedMs));
        values.push_back(SqlValue::Text(ValidUtf8(m.name)));
        values.push_back(SqlValue::Real(m.value));
        values.push_back(SqlValue::Text(m.unit));
        values.push_back(Limit(m.low));
        values.push_back(Limit(m.high));
        sql += sql.empty() ? insert + rowSql : ", " + rowSql;
        // A statement is closed every 100 rows and after the last row, so 250 figures give
        // statements of 100, 100 and 50 rows. An upload without figures adds none.
        if (position + 1 == figures.size() || (position + 1) % kFiguresPerInsert == 0) {
            statements->push_back({std::move(sql), std::move(values)});
            // The moved-from string and vector are cleared so the next statement starts from a
            // known empty state.
            sql.clear();
            values.clear();
        }
    }
}

bool FillMeasurements(Db* db, std::string* error) {
    int64_t after = 0;
    for (;;) {
        std::vector<SqlRow> runs;
        if (!db->Exec("SELECT id, station_address, received_ms, line FROM runs WHERE id > ?"
                      " ORDER BY id LIMIT ?",
                      {SqlValue::Int(after), SqlValue::Int(kRunsPerRead)}, &runs, error)) {
            return false;
        }
        // An empty page means every run has been read.
        if (runs.empty()) return true;
        for (const SqlRow& run : runs) {
            // after advances before the kind check, so runs that are not uploads are passed over
            // and the next page starts past them.
            after = CellInt(run[0]);
            const Request request = ParseRequest(CellText(run[3]));
            if (request.kind != RequestKind::kUpload) continue;
            std::vector<SqlStatement> statements;
            AppendMeasurementInserts("?", {SqlValue::Int(after)}, request.upload, CellText(run[1]),
                                     CellInt(run[2]), &statements);
            if (!statements.empty() && !db->ExecAll(statements, nullptr, error)) return false;
        }
    }
}

}  // namespace qdts
