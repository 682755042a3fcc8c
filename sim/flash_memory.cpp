/*
 * Holds the flash bytes either in a vector or in a shared file mapping, and reaches both through
 * bytes_, so every operation works the same once AttachFile has switched that pointer. Key-checked
 * calls go through CheckAccess before they consult the power cut, while the Raw calls skip both.
 * Once a cut fires, powerLost_ stays set until SetPowerCut is called again, and each later erase
 * or program is refused.
 */
#include "sim/flash_memory.h"

#include <errno.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstring>

#include "base/byte_order.h"
#include "sim/adu.h"
#include "sim/fault_countdown.h"
#include "sim/fault_log.h"

namespace sim {

namespace {
// Written as address <= size - length so that address + length cannot wrap in 32 bits; for
// example, address 0xFFFFFFF0 with length 0x20 is refused.
bool InFlash(uint32_t address, uint32_t length) {
    return length <= kFlashSize && address <= kFlashSize - length;
}
}  // namespace

FlashMemory::FlashMemory(const FlashRegion* regions, size_t regionCount)
    : regions_(regions, regions + regionCount),
      memory_(kFlashSize, kFlashErasedByte),
      bytes_(memory_.data()) {}

FlashMemory::~FlashMemory() {
    ReleaseFile();
}

#ifdef _WIN32
// The models serve the Windows build's unit tests in memory; the flash kept in
// a file belongs to the native bench.
void FlashMemory::ReleaseFile() {}

int32_t FlashMemory::AttachFile(const std::string&) {
    return ENOSYS;
}
#else
void FlashMemory::ReleaseFile() {
    if (mapped_ == nullptr) return;
    // The flash goes on in memory with what the file held.
    std::memcpy(memory_.data(), mapped_, kFlashSize);
    munmap(mapped_, kFlashSize);
    mapped_ = nullptr;
    bytes_ = memory_.data();
}

int32_t FlashMemory::AttachFile(const std::string& path) {
    ReleaseFile();
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    struct stat info;
    if (fstat(fd, &info) != 0) {
        const int error = errno;
        close(fd);
        return error;
    }
    // Only a file of exactly kFlashSize bytes is taken as the flash; any other size, including a
    // new empty file, is resized and then overwritten from memory_.
    const bool keep = info.st_size == static_cast<off_t>(kFlashSize);
    if (!keep && ftruncate(fd, kFlashSize) != 0) {
        const int error = errno;
        close(fd);
        return error;
    }
    void* map = mmap(nullptr, kFlashSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // errno is saved before close, which could change it.
    const int error = errno;
    close(fd);  // the mapping keeps the file
    if (map == MAP_FAILED) return error;
    // A kept file's contents become the flash, and memory_ stays stale until ReleaseFile copies
    // them back.
    if (!keep) std::memcpy(map, memory_.data(), kFlashSize);
    mapped_ = map;
    bytes_ = static_cast<uint8_t*>(map);
    return 0;
}
#endif

void FlashMemory::SetPowerCut(const FlashPowerCut& cut) {
    cut_ = cut;
    powerLost_ = false;
}

bool FlashMemory::CutFires(int32_t* countdown, uint32_t page) {
    // A negative page lets any page count. Otherwise other pages neither fire nor count down.
    if (cut_.page >= 0 && static_cast<int64_t>(page) != cut_.page) return false;
    if (!FaultFires(countdown, false)) return false;
    LogFault(countdown == &cut_.eraseAt ? "power_cut_erase_at" : "power_cut_program_at");
    powerLost_ = true;
    return true;
}

const FlashRegion* FlashMemory::RegionAt(uint32_t address) const {
    const FlashRegion* found = nullptr;
    for (const FlashRegion& region : regions_) {
        // Comparing address - start with size avoids computing start + size, which could overflow
        // for a region at the top of the range.
        if (address < region.start || address - region.start >= region.size) continue;
        // Where regions overlap, the smallest one wins; with equal sizes, the first one listed is
        // kept.
        if (found == nullptr || region.size < found->size) found = &region;
    }
    return found;
}

int32_t FlashMemory::CheckAccess(uint32_t key, uint32_t address, uint32_t length) const {
    if (length == 0 || !InFlash(address, length)) return kDeviceErrorFlashAddress;
    const FlashRegion* first = RegionAt(address);
    if (first == nullptr) return kDeviceErrorFlashAddress;
    // Regions are page-aligned: the access lies in one region when every page
    // it touches does.
    const uint32_t last = address + length - 1;
    // Starts at the page after the one holding address, which RegionAt already checked. For
    // example, address 0x1FF0 with length 0x20 checks only page 0x2000.
    for (uint32_t page = (address & ~(kFlashPageSize - 1)) + kFlashPageSize; page <= last;
         page += kFlashPageSize) {
        if (RegionAt(page) != first) return kDeviceErrorFlashAddress;
    }
    // The range is checked before the key, so a bad address reports the address error even with a
    // wrong key.
    return key == first->key ? 0 : kDeviceErrorFlashKey;
}

int32_t FlashMemory::Read(uint32_t key, uint32_t address, uint8_t* out, uint32_t length) const {
    const int32_t result = CheckAccess(key, address, length);
    if (result != 0) return result;
    std::memcpy(out, &bytes_[address], length);
    return 0;
}

int32_t FlashMemory::Erase(uint32_t key, uint32_t address) {
    const uint32_t page = address & ~(kFlashPageSize - 1);
    const int32_t result = CheckAccess(key, page, kFlashPageSize);
    if (result != 0) return result;
    // Refused only after the access check, so a disallowed key still gets its own error and the
    // cut countdown is not touched.
    if (powerLost_) return kDeviceErrorFlashErase;
    uint32_t done = kFlashPageSize;
    if (CutFires(&cut_.eraseAt, page)) {
        // With bytesDone 0, or not below the page size, half the page (2048 bytes) is erased. A
        // bytesDone of 101 becomes 100 after rounding down to whole words.
        done = cut_.bytesDone != 0 && cut_.bytesDone < kFlashPageSize ? cut_.bytesDone
                                                                      : kFlashPageSize / 2;
        done &= ~1u;
    }
    std::memset(&bytes_[page], kFlashErasedByte, done);
    // Still an error after the partial erase, because CutFires has just set powerLost_.
    return powerLost_ ? kDeviceErrorFlashErase : 0;
}

int32_t FlashMemory::Program(uint32_t key, uint32_t address, const uint8_t* data, uint32_t length) {
    const int32_t result = CheckAccess(key, address, length);
    if (result != 0) return result;
    if (powerLost_) return kDeviceErrorFlashWrite;
    uint32_t done = length;
    if (CutFires(&cut_.programAt, address & ~(kFlashPageSize - 1))) {
        done = cut_.bytesDone != 0 && cut_.bytesDone < length ? cut_.bytesDone : length / 2;
        done &= ~1u;
    }
    // ANDing gives NOR behaviour, where bits only go from 1 to 0: 0x0F programmed over 0xF0 stores
    // 0x00.
    for (uint32_t i = 0; i < done; ++i) bytes_[address + i] &= data[i];
    return powerLost_ ? kDeviceErrorFlashWrite : 0;
}

int32_t FlashMemory::RawRead(uint32_t address, uint8_t* out, uint32_t length) const {
    if (!InFlash(address, length)) return kDeviceErrorFlashAddress;
    // Zero length succeeds here, whereas the key-checked calls refuse it.
    if (length > 0) std::memcpy(out, &bytes_[address], length);
    return 0;
}

int32_t FlashMemory::RawWrite(uint32_t address, const uint8_t* data, uint32_t length) {
    if (!InFlash(address, length)) return kDeviceErrorFlashAddress;
    if (length > 0) std::memcpy(&bytes_[address], data, length);
    return 0;
}

int32_t FlashMemory::EraseCommand(uint32_t key, uint32_t address, int32_t* failAt, bool failEvery) {
    const uint32_t page = address & ~(kFlashPageSize - 1);
    const int32_t result = CheckAccess(key, page, kFlashPageSize);
    if (result != 0) return result;
    // The injected fault is counted only after the key check, so a refused access never uses up
    // the countdown.
    if (FaultFires(failAt, failEvery)) {
        // Only countdown fires are logged; the every-erase flag fails without a log line.
        if (!failEvery) LogFault("flash_erase_at");
        return kDeviceErrorFlashErase;
    }
    return Erase(key, page);
}

int32_t FlashMemory::ReadWindow(uint32_t key, uint32_t address, uint32_t windowBytes,
                                uint16_t* words, uint32_t count) const {
    // count words need 2 * count bytes, so a 64-byte window allows at most 32.
    if (2 * count > windowBytes) return kDeviceErrorFlashAddress;
    std::vector<uint8_t> window(windowBytes);
    // The whole window is key-checked and read, even when fewer words are returned.
    const int32_t result = Read(key, address, window.data(), windowBytes);
    if (result != 0) return result;
    for (uint32_t i = 0; i < count; ++i) words[i] = qdt::GetU16BE(window.data() + 2 * i);
    return 0;
}

}  // namespace sim
