// Where the K5's records lie in its flash, as the end-to-end checks read them
// from the bench's flash file (written here from the unit's memory map, apart
// from the station's own constants, so that a wrong address there shows).
#pragma once

#include <cstdint>

namespace e2e {

constexpr uint32_t kIdentityRecord = 0x3C3000;
constexpr uint32_t kSerialMarker = 0x7DE1BE08;
constexpr uint32_t kCalibrationRecord = 0x3C4000;
constexpr uint32_t kCalibrationRecordBytes = 164;  // 41 constants
constexpr uint32_t kManufacturingRecord = 0x3C6000;
constexpr uint32_t kManufacturingRecordBytes = 1024;
constexpr uint32_t kCalibrationLog = 0x3C7000;
constexpr uint32_t kLogSlotBytes = 512;
constexpr uint32_t kWebPagesBytes = 65536;  // the bench's web-page file

}  // namespace e2e
