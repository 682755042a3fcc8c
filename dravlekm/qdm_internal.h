// Library settings that are not part of the C interface: the handle table's
// size and the socket time-outs (tests shorten them).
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

// Values below 1 restore the defaults.
void SetReplyTimeoutMs(int32_t ms);
int32_t ReplyTimeoutMs();
void SetConnectTimeoutMs(int32_t ms);
int32_t ConnectTimeoutMs();

}  // namespace qdm
