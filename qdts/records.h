// What the test server stores, as read back by the queries (qdts/queries.h).
// Times are UTC milliseconds since 1970 (0: none).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "qdts/protocol.h"

namespace qdts {

// The station a request came from: its address and its admitted hello.
struct StationInfo {
    std::string address;  // dotted IPv4 of the connection's peer
    std::string program;
    std::string version;
    uint32_t jigCode = 0;
    // When the connection's hello was admitted (UTC ms; 0: not known, as for
    // runs stored before it was kept). A station holds one connection per
    // unit, so an upload's time after it is the unit's test time.
    int64_t helloMs = 0;
};

// The jig code as people read it everywhere (log, CSV, dashboard, configuration):
// eight hexadecimal digits, as the station's hello carries it after "QDTJ:".
inline std::string JigCodeText(uint32_t jigCode) {
    char jig[16];
    std::snprintf(jig, sizeof jig, "%08X", jigCode);
    return jig;
}

// Serial states: "allocated" from the hand-out until a results or calibration
// upload names the serial, then "reported".
constexpr const char* kSerialAllocated = "allocated";
constexpr const char* kSerialReported = "reported";

// The result words of a results row that passed, and of one left out after a
// failure (neither counts as a failure).
constexpr const char* kResultPassed = "Passed";
constexpr const char* kResultSkipped = "Skipped";

// The serial a unit reports before it was given one of its own: the station's
// default. Serial 0 is a unit that failed before it got any. The dashboard
// counts each run with either serial as a unit of its own (and its first run).
constexpr uint64_t kDefaultUnitSerial = 450010000;
inline bool IsUnitOfItsOwn(uint64_t serial) {
    return serial == 0 || serial == kDefaultUnitSerial;
}
// The same test of the serial column of a statement.
inline std::string UnitOfItsOwnSql() {
    return "(serial = 0 OR serial = " + std::to_string(kDefaultUnitSerial) + ")";
}

// The upload verb of calibration items (results runs upload "test" or "qtest").
constexpr const char* kCalibrationVerb = "cal";

struct SerialRecord {
    uint64_t serial = 0;
    std::string state;
    int64_t allocatedMs = 0;
    int64_t reportedMs = 0;  // the first upload naming it
    StationInfo station;
};

struct MacRecord {
    uint64_t mac = 0;
    std::optional<uint64_t> serial;  // the serial of the same connection
    int64_t allocatedMs = 0;
    StationInfo station;
};

// One upload: a results run ("test", "qtest") or a calibration ("cal").
struct RunRecord {
    int64_t id = 0;
    uint64_t serial = 0;
    std::string verb;
    int64_t receivedMs = 0;
    StationInfo station;
    std::string line;                    // the request line as received, without its line end
    std::vector<ResultRow> rows;         // results uploads
    std::vector<CalibrationItem> items;  // calibration uploads
};

struct UnitHistory {
    uint64_t serial = 0;
    std::optional<SerialRecord> allocation;  // none: not handed out by this server
    std::vector<MacRecord> macs;
    std::vector<RunRecord> runs;  // in the order received
};

}  // namespace qdts
