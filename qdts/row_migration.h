// A schema step that is code rather than statements: results rows stored by
// earlier servers, which split a detail holding ';' ("RTC not present; Max
// only") into a false row of its own, are made again from each run's request
// line as an upload is split now.
#pragma once

#include <string>

#include "qdts/db.h"

namespace qdts {

// The schema version whose step re-splits the stored rows.
constexpr int kResplitRowsSchemaVersion = 4;

// Inside the migration's transaction. Runs whose rows come out the same are
// not touched.
bool ResplitResultRows(Db* db, std::string* error);

}  // namespace qdts
