// The test server's reply line: any bytes a receive can hand over (up to the
// reply buffer), parsed into the status and values.
#include <cstdint>
#include <cstring>
#include <vector>

#include "station/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= qdt::kReplyBufferSize) return 0;
    // An exact-size copy, so that any read past the received bytes is caught.
    std::vector<char> bytes(data, data + size);
    qdt::ServerReply reply;
    std::memset(&reply, 0, sizeof reply);
    qdt::ParseReply(bytes.data(), bytes.size(), &reply);
    return 0;
}
