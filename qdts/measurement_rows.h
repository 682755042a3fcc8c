// The measurements table's rows: written with each upload (Store::SaveUpload,
// in the upload's transaction) and, by the schema step that adds the table,
// for every run stored before it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qdts/db.h"
#include "qdts/protocol.h"

namespace qdts {

// The schema version whose step adds the measurements table and fills it from
// the stored runs.
constexpr int kMeasurementsSchemaVersion = 6;

// The statements that store the figures of upload, received at receivedMs from
// address, as run runId (runIdSql is the SQL that stands for the run's id in
// each row; when it is "?", runId is its value).
void AppendMeasurementInserts(const std::string& runIdSql, const std::vector<SqlValue>& runId,
                              const Upload& upload, const std::string& address, int64_t receivedMs,
                              std::vector<SqlStatement>* statements);

// Inside the migration's transaction: the figures of every stored run, read a
// few hundred runs at a time.
bool FillMeasurements(Db* db, std::string* error);

}  // namespace qdts
