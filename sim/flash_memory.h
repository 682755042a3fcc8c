// The device's NOR flash: 8 MiB, erased to 0xFF in 4096-byte pages, programmed
// by clearing bits only. Every access names a key that must be the key of the
// region the bytes lie in; an access that is refused changes nothing. Not
// locked: the owning device serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

constexpr uint32_t kFlashSize = 8 * 1024 * 1024;
constexpr uint32_t kFlashPageSize = 4096;
constexpr uint32_t kFlashErasedByte = 0xFF;

// A key-protected range of flash. Regions may nest (a page with its own key
// inside a larger area): the innermost region containing an address rules it.
struct FlashRegion {
    uint32_t start;
    uint32_t size;
    uint32_t key;
    const char* name;
};

class FlashMemory {
  public:
    // Copies the region table; the flash starts erased.
    FlashMemory(const FlashRegion* regions, size_t regionCount);

    // Key-checked operations. Results: 0, kDeviceErrorFlashAddress (outside
    // the flash, in no region, or spanning two regions) or kDeviceErrorFlashKey.
    int32_t Read(uint32_t key, uint32_t address, uint8_t* out, uint32_t length) const;
    // Erases the page holding address.
    int32_t Erase(uint32_t key, uint32_t address);
    // Programs length bytes: each stored byte becomes old AND new.
    int32_t Program(uint32_t key, uint32_t address, const uint8_t* data, uint32_t length);
    // 0 when key may touch length bytes at address, else the error code.
    int32_t CheckAccess(uint32_t key, uint32_t address, uint32_t length) const;

    // The flash commands of the K5 and the K6 register maps.
    // Erase command: the page holding address. The erase fault (countdown
    // *failAt, or every erase) is counted only on an erase the key allows.
    int32_t EraseCommand(uint32_t key, uint32_t address, int32_t* failAt, bool failEvery);
    // Read window: windowBytes from address, then the first count words of them
    // (big-endian pairs, count at most windowBytes / 2) into words.
    int32_t ReadWindow(uint32_t key, uint32_t address, uint32_t windowBytes, uint16_t* words,
                       uint32_t count) const;

    // Unchecked access for tests and scenarios (a write stores the bytes as
    // given, setting bits too). 0, or kDeviceErrorFlashAddress past the end.
    int32_t RawRead(uint32_t address, uint8_t* out, uint32_t length) const;
    int32_t RawWrite(uint32_t address, const uint8_t* data, uint32_t length);

    // The innermost region holding address, or nullptr.
    const FlashRegion* RegionAt(uint32_t address) const;

  private:
    std::vector<FlashRegion> regions_;
    std::vector<uint8_t> bytes_;
};

}  // namespace sim
