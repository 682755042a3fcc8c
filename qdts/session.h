// One station connection's requests: the hello admits the station, then
// serial and MAC allocations and uploads go to the storage. Independent of
// sockets, so that the protocol can be tested line by line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qdts/config.h"
#include "qdts/log.h"
#include "qdts/metrics.h"
#include "qdts/records.h"
#include "qdts/store.h"

namespace qdts {

struct Session {
    StationInfo station;  // address set by the server; the rest by the hello
    bool admitted = false;
    std::optional<uint64_t> serial;    // the last serial allocated on this connection
    std::vector<uint64_t> untiedMacs;  // MACs allocated before any serial
    // The unit the station is testing now: the serial last handed out or
    // named by an upload on this connection, and since when (UTC ms).
    std::optional<uint64_t> unit;
    int64_t unitSinceMs = 0;
};

struct Outcome {
    std::string reply;   // one line ending in CR LF
    bool close = false;  // close the connection once the reply is sent
    std::string log;     // what happened, for the server's log (empty: nothing worth a line)
    LogLevel level = LogLevel::kInfo;
    int status = 0;                            // of the reply, for the counters
    RequestClass what = RequestClass::kOther;  // the request's kind, for the counters
};

// Answers one request line (its line end included or not).
Outcome HandleRequest(Session* session, std::string_view line, const ServerConfig& config,
                      StorePool* stores);

}  // namespace qdts
