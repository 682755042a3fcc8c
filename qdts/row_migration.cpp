/*
 * Rebuilds the stored result rows of every run whose verb is not 'cal', reading the runs table in
 * id order a page at a time. A run is rewritten only when the number of rows the earlier split
 * made from its request line differs from the number of items the line parses to now.
 */
#include "qdts/row_migration.h"

#include <algorithm>

#include "qdts/protocol.h"

namespace qdts {

namespace {

// Runs read at a time, so that a large database is not read into memory whole.
constexpr int64_t kRunsPerRead = 500;

}  // namespace

// Keyset paging: after holds the last id seen, so each query resumes past it. Returns true once a
// page comes back empty, and false with error set on the first statement that fails.
bool ResplitResultRows(Db* db, std::string* error) {
    int64_t after = 0;
    for (;;) {
        std::vector<SqlRow> runs;
        if (!db->Exec("SELECT id, line FROM runs WHERE verb <> 'cal' AND id > ? ORDER BY id"
                      " LIMIT ?",
                      {SqlValue::Int(after), SqlValue::Int(kRunsPerRead)}, &runs, error)) {
            return false;
        }
        if (runs.empty()) return true;
        for (const SqlRow& run : runs) {
            after = CellInt(run[0]);
            const std::string line = CellText(run[1]);
            const Request request = ParseRequest(line);
            if (request.kind != RequestKind::kUpload) continue;
            // Stored before: one row per ';'-separated piece.
            const size_t open = line.find(" {");
            // One piece per ';' after " {", plus one; a brace within three characters of the end
            // counts as none. Example: "qtest 0x1 {System Time : Passed : RTC not present; Max
            // only;Next : Passed : ok}" has two ';', so 3 pieces against 2 parsed items, and the
            // run is rebuilt.
            const size_t piecesBefore =
                open + 3 >= line.size()
                    ? 0
                    : static_cast<size_t>(std::count(line.begin() + open, line.end(), ';')) + 1;
            if (piecesBefore == request.upload.items.size()) continue;
            const SqlValue runId = SqlValue::Int(after);
            // The old rows go first, so the new positions restart at 0 without clashing with them.
            if (!db->Exec("DELETE FROM run_rows WHERE run_id = ?", {runId}, error)) return false;
            int64_t position = 0;
            for (const std::string& item : request.upload.items) {
                const ResultRow row = SplitResultRow(item);
                if (!db->Exec(
                        "INSERT INTO run_rows (run_id, position, test_name, result, detail)"
                        " VALUES (?, ?, ?, ?, ?)",
                        {runId, SqlValue::Int(position++), SqlValue::Text(ValidUtf8(row.name)),
                         SqlValue::Text(ValidUtf8(row.result)),
                         SqlValue::Text(ValidUtf8(row.detail))},
                        error)) {
                    return false;
                }
            }
        }
    }
}

}  // namespace qdts
