// Modbus/TCP framing as the library uses it: the MBAP header (transaction id,
// protocol id, length, unit id) followed by the function code and its data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dravlekm/byte_order.h"

namespace qdm {

// Bytes 0-5: transaction id, protocol id, length of what follows.
constexpr size_t kMbapPrefixSize = 6;
constexpr size_t kMbapTransactionOffset = 0;
constexpr size_t kMbapProtocolOffset = 2;
constexpr size_t kMbapLengthOffset = 4;
constexpr size_t kMbapUnitOffset = 6;
constexpr size_t kFunctionOffset = 7;
// The MBAP header and the function code: the smallest ADU.
constexpr size_t kMinAduSize = 8;
constexpr uint16_t kModbusProtocolId = 0;

// Largest ADU of the standard register functions (MBAP header + 253-byte PDU).
constexpr size_t kMaxRegisterAduSize = 260;

constexpr uint8_t kFunctionReadHoldingRegisters = 3;
constexpr uint8_t kFunctionWriteMultipleRegisters = 16;
// A reply whose function byte has this bit set is an exception.
constexpr uint8_t kExceptionFlag = 0x80;
// Exception reply sizes: the standard form ends with one exception byte; the
// extended form adds the device's own 2-byte error code.
constexpr size_t kStandardExceptionSize = kMinAduSize + 1;
constexpr size_t kExtendedExceptionSize = kMinAduSize + 3;

// Writes the header of an ADU of length bytes in all: transaction id 0 and
// protocol id 0 (the library numbers each request as it sends it), the length
// of what follows the prefix, the unit id and the function code.
inline void PutAduHeader(uint8_t* adu, size_t length, uint8_t unitId, uint8_t function) {
    PutU16BE(adu + kMbapTransactionOffset, 0);
    PutU16BE(adu + kMbapProtocolOffset, kModbusProtocolId);
    PutU16BE(adu + kMbapLengthOffset, static_cast<uint16_t>(length - kMbapPrefixSize));
    adu[kMbapUnitOffset] = unitId;
    adu[kFunctionOffset] = function;
}

// The whole length of an ADU as its header gives it.
inline size_t AduLength(const uint8_t* adu) {
    return kMbapPrefixSize + GetU16BE(adu + kMbapLengthOffset);
}

// Register-count limits of one read or write request.
constexpr int32_t kMaxReadRegisters = 125;
constexpr int32_t kMaxWriteRegisters = 123;

}  // namespace qdm
