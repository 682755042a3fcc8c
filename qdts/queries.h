// Read-only queries over the test server's storage, for qdts-admin and the
// dashboard. Each runs in one read snapshot, binds every value it is given and
// never writes. Times are UTC milliseconds; ranges are [fromMs, toMs).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qdts/db.h"
#include "qdts/records.h"

namespace qdts {

// A unit's whole history: its allocation, its MAC addresses, and every run and
// calibration upload naming it, in the order received.
bool QueryUnit(Db* db, uint64_t serial, UnitHistory* unit, std::string* error);

// Serials handed out for which no upload ever came, oldest first.
bool QueryUnreported(Db* db, std::vector<SerialRecord>* serials, std::string* error);

// Uploads received in [fromMs, toMs), in the order received, with their rows
// and items.
bool QueryRuns(Db* db, int64_t fromMs, int64_t toMs, std::vector<RunRecord>* runs,
               std::string* error);

// At most limit of those uploads, the first ones with an id above afterId:
// a long period read page by page (the next page after the last id read),
// with the memory of one page.
bool QueryRunsPage(Db* db, int64_t fromMs, int64_t toMs, int64_t afterId, size_t limit,
                   std::vector<RunRecord>* runs, std::string* error);

}  // namespace qdts
