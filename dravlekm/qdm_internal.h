// Library settings that are not part of the C interface: the handle table's
// size and each connection's time-outs (tests shorten them).
#pragma once

#include <cstdint>

namespace qdm {

// Open handles at one time.
constexpr int32_t kMaxHandles = 16;
// Names in one QDM_eReadNames call.
constexpr int32_t kMaxNamesPerRead = 64;

// Whole exchange (request sent and whole reply read), in real milliseconds.
constexpr int32_t kDefaultReplyTimeoutMs = 3000;
// Establishing a TCP connection, in real milliseconds.
constexpr int32_t kDefaultConnectTimeoutMs = 2000;

// Longest a stream read may take beyond the time its scans need at the scan
// rate, in station milliseconds (the Env clock, as the stream's poll pauses).
constexpr int32_t kDefaultStreamTimeoutMs = 2000;
// Values a stream read may ask for (scans per read x addresses).
constexpr int32_t kMaxStreamValuesPerRead = 65536;

// The time-outs of one connection, fixed when its handle is opened.
struct ConnectionSettings {
    int32_t replyTimeoutMs = kDefaultReplyTimeoutMs;
    int32_t connectTimeoutMs = kDefaultConnectTimeoutMs;
    int32_t streamTimeoutMs = kDefaultStreamTimeoutMs;
};

}  // namespace qdm
