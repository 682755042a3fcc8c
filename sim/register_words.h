// Values in register words as the device holds them: a 32-bit value high word
// first. For handlers, which see a register's words rather than its address.
#pragma once

#include <cstdint>

#include "base/byte_order.h"

namespace sim {

inline uint32_t U32FromWords(const uint16_t* words) {
    uint8_t bytes[4];
    qdt::PutU16BE(bytes, words[0]);
    qdt::PutU16BE(bytes + 2, words[1]);
    return qdt::GetU32BE(bytes);
}

inline float F32FromWords(const uint16_t* words) {
    return qdt::FloatFromBits(U32FromWords(words));
}

inline void U32ToWords(uint32_t value, uint16_t* words) {
    uint8_t bytes[4];
    qdt::PutU32BE(bytes, value);
    words[0] = qdt::GetU16BE(bytes);
    words[1] = qdt::GetU16BE(bytes + 2);
}

inline void F32ToWords(float value, uint16_t* words) {
    U32ToWords(qdt::FloatBits(value), words);
}

// count words as 2 * count bytes, each high byte first.
inline void WordsToBytes(const uint16_t* words, uint32_t count, uint8_t* bytes) {
    for (uint32_t i = 0; i < count; ++i) qdt::PutU16BE(bytes + 2 * i, words[i]);
}

}  // namespace sim
