// Shared pieces of the fuzz targets: a fake clock and console that never wait,
// a scratch file for readers that take a path, and an in-process device that
// answers every register request well, for code whose input is a file rather
// than the device's replies.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "dravlekm/QDM.h"
#include "dravlekm/transport.h"
#include "platform/env.h"
#include "platform/fake_env.h"

namespace fuzz {

// The Env for one input, which the target hands to what it drives: sleeps
// advance a fake clock, console output and counters start afresh for each
// input so that nothing grows without bound. The same object every time.
inline qdt::FakeEnv* FreshEnv() {
    static qdt::FakeEnv* env = new qdt::FakeEnv;
    // Every field back to its start, counters too: a counter kept across
    // millions of inputs would overflow.
    *env = qdt::FakeEnv();
    return env;
}

// A file of this process that holds the last bytes written to it.
inline const char* ScratchPath() {
    static std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string p = dir != nullptr && *dir != '\0' ? dir : "/tmp";
        return p + "/qdtest-fuzz-" + std::to_string(getpid()) + ".bin";
    }();
    return path.c_str();
}

inline bool WriteScratch(const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(ScratchPath(), "wb");
    if (f == nullptr) return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

inline uint16_t GetU16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline void PutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// A device that accepts everything: function 3 reads zeros, function 16 is
// echoed, function 76 answers every read block with zeros.
class AcceptingDevice : public qdm::Transport {
  public:
    int32_t Exchange(const uint8_t* request, size_t length, uint8_t* reply, size_t capacity,
                     size_t* replyLength) override {
        if (length < 8 || capacity < 8) return QDM_MALFORMED_REPLY;
        size_t n = 8;
        std::memset(reply, 0, capacity);
        std::memcpy(reply, request, 8);
        const uint8_t function = request[7];
        if (function == 3 && length >= 12) {
            const size_t bytes = 2u * GetU16(request + 10);
            if (9 + bytes > capacity || bytes > 255) return QDM_REPLY_TOO_LONG;
            reply[8] = static_cast<uint8_t>(bytes);
            n = 9 + bytes;
        } else if (function == 16 && length >= 12) {
            std::memcpy(reply + 8, request + 8, 4);
            n = 12;
        } else if (function == 76) {
            size_t p = 8;
            while (p + 4 <= length) {
                const bool write = request[p] != 0;
                const size_t bytes = 2u * request[p + 3];
                p += 4;
                if (write) {
                    p += bytes;
                } else {
                    n += bytes;
                }
            }
            if (n > capacity) return QDM_REPLY_TOO_LONG;
        }
        PutU16(reply + 4, static_cast<uint16_t>(n - 6));
        *replyLength = n;
        return 0;
    }
};

}  // namespace fuzz
