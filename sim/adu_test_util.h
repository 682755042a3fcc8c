// Request builders and reply readers for the simulated device's tests.
#pragma once

#include <cstdint>
#include <vector>

#include "base/byte_order.h"
#include "sim/adu.h"

namespace sim {
namespace testing_util {

using Bytes = std::vector<uint8_t>;

// A whole ADU around pdu (function byte first), its MBAP length computed.
inline Bytes Adu(const Bytes& pdu, uint16_t transaction = 0, uint8_t unit = 0) {
    Bytes adu(kMbapBytes);
    qdt::PutU16BE(adu.data(), transaction);
    qdt::PutU16BE(adu.data() + 4, static_cast<uint16_t>(pdu.size() + 1));
    adu[6] = unit;
    adu.insert(adu.end(), pdu.begin(), pdu.end());
    return adu;
}

inline void Append16(Bytes* b, uint32_t v) {
    b->push_back(static_cast<uint8_t>(v >> 8));
    b->push_back(static_cast<uint8_t>(v));
}
inline void Append32(Bytes* b, uint32_t v) {
    Append16(b, v >> 16);
    Append16(b, v & 0xFFFF);
}

// Feedback frame blocks.
inline void ReadFrame(Bytes* pdu, uint16_t address, uint8_t count) {
    pdu->push_back(0);
    Append16(pdu, address);
    pdu->push_back(count);
}
inline void WriteFrame(Bytes* pdu, uint16_t address, const Bytes& data) {
    pdu->push_back(1);
    Append16(pdu, address);
    pdu->push_back(static_cast<uint8_t>(data.size() / 2));
    pdu->insert(pdu->end(), data.begin(), data.end());
}
inline Bytes U32Bytes(uint32_t v) {
    Bytes b;
    Append32(&b, v);
    return b;
}

// The outcome of a reply: 0, a device error code, or a negated exception code.
inline int32_t ReplyResult(const Bytes& reply) {
    if (reply.size() < kAduHeaderBytes + 1 || (reply[7] & kExceptionFlag) == 0) return 0;
    if (reply[8] == kExceptionDeviceError && reply.size() >= kAduHeaderBytes + 3) {
        return qdt::GetU16BE(&reply[9]);
    }
    return -static_cast<int32_t>(reply[8]);
}

}  // namespace testing_util
}  // namespace sim
