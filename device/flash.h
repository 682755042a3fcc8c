// Key-protected access to the device's flash: chunked reads, page erase,
// chunked programming and a read-merge-write of one page.
#pragma once

#include <cstdint>

namespace qdt {

constexpr uint32_t kFlashPageSize = 4096;
constexpr uint32_t kFlashPageMask = 0xFFF000;
constexpr uint32_t kFlashOffsetMask = 0xFFF;
constexpr int32_t kFlashChunkSize = 32;

// Flash registers.
constexpr int32_t kFlashKeyRegister = 61800;
constexpr int32_t kFlashReadPointerRegister = 61810;
constexpr int32_t kFlashReadWindowRegister = 61812;
constexpr int32_t kFlashEraseRegister = 61820;
constexpr int32_t kFlashWriteRegister = 61830;

// Region keys and the addresses the station uses them for.
constexpr uint32_t kWebPagesKey = 0x9D40C71A;
constexpr uint32_t kFlashTestPageAddress = 0x1FF000;
constexpr uint32_t kCalibrationKey = 0x3B0F92C4;
constexpr uint32_t kCalibrationAddress = 0x3C4000;
constexpr uint32_t kK6CalibrationAddress = 0x627000;
constexpr uint32_t kIdentityKey = 0xE17C0D39;
constexpr uint32_t kSerialRecordAddress = 0x3C3000;
constexpr uint32_t kMacRecordAddress = 0x3C3014;
constexpr uint32_t kCalibrationLogKey = 0x8E5F16D0;
constexpr uint32_t kCalibrationLogAddress = 0x3C7000;
constexpr uint32_t kManufacturingKey = 0xC96A4F0B;
constexpr uint32_t kManufacturingAddress = 0x3C6000;
constexpr uint32_t kRecoveryInfoKey = 0x470D2C95;
constexpr uint32_t kRecoveryInfoAddress = 0x382000;
constexpr uint32_t kRecoveryInfoAddressK6 = 0x682000;

// Own result codes.
constexpr int32_t kFlashOddLength = 1;    // FlashWrite: odd byte count
constexpr int32_t kFlashCrossesPage = 1;  // FlashUpdate: data not within one page
// Consecutive "read again" answers after which FlashRead gives up.
constexpr int kFlashReadRestartLimit = 16;

// Reads length / 32 whole chunks at address into out. A device "read again"
// answer (2358) restarts the whole read, at most kFlashReadRestartLimit times.
int32_t FlashRead(int32_t handle, uint32_t key, uint32_t address, int32_t length, uint8_t* out);
// Erases the page at address.
int32_t FlashErase(int32_t handle, uint32_t key, uint32_t address);
// Programs length bytes in 32-byte chunks; 1 for an odd length.
int32_t FlashWrite(int32_t handle, uint32_t key, uint32_t address, int32_t length,
                   const uint8_t* data);
// Reads the page, merges data, erases only when a bit must go from 0 to 1, and
// writes the page back only when something changes; 1 when data leave the page.
int32_t FlashUpdate(int32_t handle, uint32_t key, uint32_t address, int32_t length,
                    const uint8_t* data);

}  // namespace qdt
