// Byte-order conversions between the station's values and the bytes the device
// and the station's flash records hold. Every such conversion goes through here.
#pragma once

#include <cstdint>
#include <cstring>

namespace qdt {

// Big-endian: p[0] is the high byte, so bytes {0x12, 0x34} give 0x1234. p must point at two
// readable bytes.
inline uint16_t GetU16BE(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline void PutU16BE(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
// Each byte is widened to uint32_t before shifting, so p[0] << 24 never shifts into an int's sign
// bit. Bytes {0x12, 0x34, 0x56, 0x78} give 0x12345678.
inline uint32_t GetU32BE(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void PutU32BE(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
// Little-endian: p[0] is the low byte, so bytes {0x78, 0x56, 0x34, 0x12} give 0x12345678.
inline uint32_t GetU32LE(const uint8_t* p) {
    return (static_cast<uint32_t>(p[3]) << 24) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[1]) << 8) | p[0];
}
inline void PutU32LE(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
// memcpy moves the float's bit pattern into an integer without the aliasing a pointer cast would
// need; on IEEE 754 floats 1.0f gives 0x3F800000.
inline uint32_t FloatBits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}
inline float FloatFromBits(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
// The float forms move the raw bit pattern in the named byte order, so big-endian 1.0f is bytes 3F
// 80 00 00.
inline float GetF32BE(const uint8_t* p) {
    return FloatFromBits(GetU32BE(p));
}
inline void PutF32BE(uint8_t* p, float f) {
    PutU32BE(p, FloatBits(f));
}
inline float GetF32LE(const uint8_t* p) {
    return FloatFromBits(GetU32LE(p));
}
inline void PutF32LE(uint8_t* p, float f) {
    PutU32LE(p, FloatBits(f));
}

}  // namespace qdt
