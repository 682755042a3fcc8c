/*
 * Reads stored serial allocations, MAC addresses and uploads back into the record structs. Each
 * statement is sent through Db::Exec with its values bound, and cells are converted with CellInt
 * and CellText. QueryUnit, QueryRuns and QueryRunsPage each wrap their statements in one read
 * transaction; QueryUnreported runs a single statement without one. LoadRuns is shared by the run
 * queries: it takes a WHERE fragment over runs with its bound values and loads the matching runs.
 * It then reuses that fragment in joined statements for their result rows and calibration items,
 * attaching each one to its run by id. On a false return, error holds the Db message and the
 * output may be partly filled.
 */
#include "qdts/queries.h"

#include <cstdlib>
#include <map>

namespace qdts {

namespace {

// The four station columns in the order StationAt reads them; every statement selects them side by
// side, so StationAt only needs the index of the first.
constexpr const char* kStationColumns = "station_address, program, version, jig_code";

// Reads the four station columns starting at column first.
StationInfo StationAt(const SqlRow& row, size_t first) {
    // helloMs is not among the selected columns, so it stays 0, "not known".
    StationInfo station;
    station.address = CellText(row[first]);
    station.program = CellText(row[first + 1]);
    station.version = CellText(row[first + 2]);
    station.jigCode = static_cast<uint32_t>(CellInt(row[first + 3]));
    return station;
}

// Expects SerialSelect's column order: serial, state, the two times, then the station from column
// 4.
SerialRecord SerialAt(const SqlRow& row) {
    SerialRecord record;
    record.serial = static_cast<uint64_t>(CellInt(row[0]));
    record.state = CellText(row[1]);
    record.allocatedMs = CellInt(row[2]);
    record.reportedMs = CellInt(row[3]);
    record.station = StationAt(row, 4);
    return record;
}

// Built once, on the first call, and shared by QueryUnit and QueryUnreported, which append their
// own WHERE clause.
const std::string& SerialSelect() {
    static const std::string sql =
        std::string("SELECT serial, state, allocated_ms, reported_ms, ") + kStationColumns +
        " FROM serials";
    return sql;
}

// Runs selected by a WHERE clause, with their rows and items.
bool LoadRuns(Db* db, const std::string& where, const std::vector<SqlValue>& params,
              std::vector<RunRecord>* runs, std::string* error) {
    // where is pasted into the statement text, so it carries ? placeholders that params fills in
    // order.
    std::vector<SqlRow> rows;
    if (!db->Exec(std::string("SELECT id, serial, verb, received_ms, ") + kStationColumns +
                      ", line FROM runs WHERE " + where + " ORDER BY id",
                  params, &rows, error)) {
        return false;
    }
    // Run id to its offset in runs, taken before each push_back, so it stays right even when runs
    // already held entries.
    std::map<int64_t, size_t> index;
    for (const SqlRow& row : rows) {
        RunRecord run;
        run.id = CellInt(row[0]);
        run.serial = static_cast<uint64_t>(CellInt(row[1]));
        run.verb = CellText(row[2]);
        run.receivedMs = CellInt(row[3]);
        run.station = StationAt(row, 4);
        run.line = CellText(row[8]);
        index[run.id] = runs->size();
        runs->push_back(std::move(run));
    }
    // No runs means no rows or items to fetch, so the two joined statements are skipped.
    if (rows.empty()) return true;
    rows.clear();
    // Joining back to runs lets the same fragment, with its runs.-qualified columns, and the same
    // params select exactly the runs loaded above; ordering by position keeps each run's rows in
    // upload order.
    if (!db->Exec("SELECT r.run_id, r.test_name, r.result, r.detail FROM run_rows r"
                  " JOIN runs ON runs.id = r.run_id WHERE " +
                      where + " ORDER BY r.run_id, r.position",
                  params, &rows, error)) {
        return false;
    }
    for (const SqlRow& row : rows) {
        auto found = index.find(CellInt(row[0]));
        // Rows whose run id is not among the loaded runs are dropped.
        if (found == index.end()) continue;
        (*runs)[found->second].rows.push_back(
            ResultRow{CellText(row[1]), CellText(row[2]), CellText(row[3])});
    }
    rows.clear();
    if (!db->Exec("SELECT c.run_id, c.label, c.value_text, c.value FROM cal_items c"
                  " JOIN runs ON runs.id = c.run_id WHERE " +
                      where + " ORDER BY c.run_id, c.position",
                  params, &rows, error)) {
        return false;
    }
    for (const SqlRow& row : rows) {
        auto found = index.find(CellInt(row[0]));
        if (found == index.end()) continue;
        CalibrationItem item;
        item.label = CellText(row[1]);
        item.value = CellText(row[2]);
        // A NULL numeric value leaves number untouched and hasNumber false.
        item.hasNumber = row[3].has_value();
        if (item.hasNumber) item.number = std::strtod(row[3]->c_str(), nullptr);
        (*runs)[found->second].items.push_back(std::move(item));
    }
    return true;
}

}  // namespace

bool QueryUnit(Db* db, uint64_t serial, UnitHistory* unit, std::string* error) {
    *unit = UnitHistory{};
    // unit was reset just above, so a reused struct keeps nothing from an earlier call.
    unit->serial = serial;
    Transaction transaction(db);
    if (!transaction.BeginRead(error)) return false;
    const SqlValue key = SqlValue::Int(static_cast<int64_t>(serial));
    std::vector<SqlRow> rows;
    if (!db->Exec(SerialSelect() + " WHERE serial = ?", {key}, &rows, error)) return false;
    // No row means the serial was not handed out here, and allocation stays empty.
    if (!rows.empty()) unit->allocation = SerialAt(rows[0]);
    rows.clear();
    if (!db->Exec(std::string("SELECT mac, serial, allocated_ms, ") + kStationColumns +
                      " FROM macs WHERE serial = ? ORDER BY mac",
                  {key}, &rows, error)) {
        return false;
    }
    for (const SqlRow& row : rows) {
        MacRecord mac;
        mac.mac = static_cast<uint64_t>(CellInt(row[0]));
        // The MAC's serial column may be NULL, and then serial stays empty.
        if (row[1]) mac.serial = static_cast<uint64_t>(CellInt(row[1]));
        mac.allocatedMs = CellInt(row[2]);
        mac.station = StationAt(row, 3);
        unit->macs.push_back(std::move(mac));
    }
    // Qualified as runs.serial because LoadRuns also places this fragment in statements that join
    // run_rows and cal_items.
    if (!LoadRuns(db, "runs.serial = ?", {key}, &unit->runs, error)) return false;
    return transaction.Commit(error);
}

bool QueryUnreported(Db* db, std::vector<SerialRecord>* serials, std::string* error) {
    serials->clear();
    std::vector<SqlRow> rows;
    // Equal allocation times still come out in a fixed order, by serial.
    if (!db->Exec(SerialSelect() + " WHERE state = ? ORDER BY allocated_ms, serial",
                  {SqlValue::Text(kSerialAllocated)}, &rows, error)) {
        return false;
    }
    for (const SqlRow& row : rows) serials->push_back(SerialAt(row));
    return true;
}

bool QueryRuns(Db* db, int64_t fromMs, int64_t toMs, std::vector<RunRecord>* runs,
               std::string* error) {
    runs->clear();
    Transaction transaction(db);
    if (!transaction.BeginRead(error)) return false;
    // Half-open: a run received exactly at toMs belongs to the next range.
    if (!LoadRuns(db, "runs.received_ms >= ? AND runs.received_ms < ?",
                  {SqlValue::Int(fromMs), SqlValue::Int(toMs)}, runs, error)) {
        return false;
    }
    return transaction.Commit(error);
}

bool QueryRunsPage(Db* db, int64_t fromMs, int64_t toMs, int64_t afterId, size_t limit,
                   std::vector<RunRecord>* runs, std::string* error) {
    runs->clear();
    Transaction transaction(db);
    if (!transaction.BeginRead(error)) return false;
    // The subquery picks the page: ids above afterId within the range, lowest first, at most
    // limit. LoadRuns then reads those runs, rows and items through the same IN fragment and its
    // four values. The next call passes the last id returned as afterId.
    if (!LoadRuns(db,
                  "runs.id IN (SELECT id FROM runs WHERE received_ms >= ? AND received_ms < ?"
                  " AND id > ? ORDER BY id LIMIT ?)",
                  {SqlValue::Int(fromMs), SqlValue::Int(toMs), SqlValue::Int(afterId),
                   SqlValue::Int(static_cast<int64_t>(limit))},
                  runs, error)) {
        return false;
    }
    return transaction.Commit(error);
}

}  // namespace qdts
