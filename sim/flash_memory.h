// The device's NOR flash: 8 MiB, erased to 0xFF in 4096-byte pages, programmed
// by clearing bits only. Every access names a key that must be the key of the
// region the bytes lie in; an access that is refused changes nothing. Not
// locked: the owning device serialises access.
//
// The bytes live in memory, or in a file mapped into memory (AttachFile): then
// every erase and program reaches the file as it happens, so that a process
// killed at any moment leaves exactly what the unit held. A power cut fault
// stops an erase or a program half-way, as a real NOR flash is left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

// Power cut during a flash operation. A countdown field N > 0 makes the Nth
// erase / program from now (counting only those the key allows, and only in
// page when page >= 0) stop half-way: the first bytes of the page (erase) or of
// the chunk (program) are done, the rest is as before. From then on the flash
// takes nothing more and PowerLost() is true.
struct FlashPowerCut {
    int32_t eraseAt = 0;
    int32_t programAt = 0;
    int64_t page = -1;
    // Bytes done before the cut, rounded down to whole 16-bit words; 0 takes
    // half the page or half the chunk.
    uint32_t bytesDone = 0;
};

class FlashMemory {
  public:
    // Copies the region table; the flash starts erased.
    FlashMemory(const FlashRegion* regions, size_t regionCount);
    ~FlashMemory();
    FlashMemory(const FlashMemory&) = delete;
    FlashMemory& operator=(const FlashMemory&) = delete;

    // Keeps the flash in the file from now on, mapped into memory. A file of
    // the flash's size gives the flash its contents; any other (or a new one)
    // is set to what the flash holds now. 0, or the system's error number.
    int32_t AttachFile(const std::string& path);

    void SetPowerCut(const FlashPowerCut& cut);
    bool PowerLost() const { return powerLost_; }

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
    // True when the power cut fires on this erase or program of page.
    bool CutFires(int32_t* countdown, uint32_t page);
    void ReleaseFile();

    std::vector<FlashRegion> regions_;
    std::vector<uint8_t> memory_;
    uint8_t* bytes_;          // memory_ or the mapped file
    void* mapped_ = nullptr;  // the file mapping, when attached
    FlashPowerCut cut_;
    bool powerLost_ = false;
};

}  // namespace sim
