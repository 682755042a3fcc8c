// Key-protected access to the device's flash: chunked reads, page erase,
// chunked programming and a read-merge-write of one page.
#pragma once

#include <cstddef>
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
// FlashUpdateChecked: the page read back differs from what was written, twice.
constexpr int32_t kFlashReadBackDiffers = 2;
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

// The first byte of a page that did not read back as written.
struct FlashDifference {
    uint32_t address = 0;
    uint8_t wanted = 0;
    uint8_t held = 0;
};

// FlashUpdate whose result is known to be in the flash. The page it starts
// from is read until two reads agree (a misread byte would otherwise be
// written back into a neighbouring record); after the write the page is read
// back and compared whole. A difference (a bit that did not program) is
// written once more from what the page should hold; a second difference
// returns kFlashReadBackDiffers with the first differing byte in *difference.
int32_t FlashUpdateChecked(int32_t handle, uint32_t key, uint32_t address, int32_t length,
                           const uint8_t* data, FlashDifference* difference);
// For a failed checked write (code kFlashReadBackDiffers), appends to message
// ": flash 0x3C3008 reads 0x93, not 0x92"; other codes append nothing.
void AppendFlashDifference(char* message, size_t size, int32_t code,
                           const FlashDifference& difference);
// Reads length bytes at address (a short last chunk is read whole) and compares them with data:
// 0 when equal, kFlashReadBackDiffers with the first difference, or the read's code.
int32_t FlashCompare(int32_t handle, uint32_t key, uint32_t address, int32_t length,
                     const uint8_t* data, FlashDifference* difference);

}  // namespace qdt
