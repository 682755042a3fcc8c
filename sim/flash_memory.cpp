#include "sim/flash_memory.h"

#include <cstring>

#include "base/byte_order.h"
#include "sim/adu.h"
#include "sim/fault_countdown.h"

namespace sim {

namespace {
bool InFlash(uint32_t address, uint32_t length) {
    return length <= kFlashSize && address <= kFlashSize - length;
}
}  // namespace

FlashMemory::FlashMemory(const FlashRegion* regions, size_t regionCount)
    : regions_(regions, regions + regionCount), bytes_(kFlashSize, kFlashErasedByte) {}

const FlashRegion* FlashMemory::RegionAt(uint32_t address) const {
    const FlashRegion* found = nullptr;
    for (const FlashRegion& region : regions_) {
        if (address < region.start || address - region.start >= region.size) continue;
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
    for (uint32_t page = (address & ~(kFlashPageSize - 1)) + kFlashPageSize; page <= last;
         page += kFlashPageSize) {
        if (RegionAt(page) != first) return kDeviceErrorFlashAddress;
    }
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
    std::memset(&bytes_[page], kFlashErasedByte, kFlashPageSize);
    return 0;
}

int32_t FlashMemory::Program(uint32_t key, uint32_t address, const uint8_t* data, uint32_t length) {
    const int32_t result = CheckAccess(key, address, length);
    if (result != 0) return result;
    for (uint32_t i = 0; i < length; ++i) bytes_[address + i] &= data[i];
    return 0;
}

int32_t FlashMemory::RawRead(uint32_t address, uint8_t* out, uint32_t length) const {
    if (!InFlash(address, length)) return kDeviceErrorFlashAddress;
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
    if (FaultFires(failAt, failEvery)) return kDeviceErrorFlashErase;
    return Erase(key, page);
}

int32_t FlashMemory::ReadWindow(uint32_t key, uint32_t address, uint32_t windowBytes,
                                uint16_t* words, uint32_t count) const {
    if (2 * count > windowBytes) return kDeviceErrorFlashAddress;
    std::vector<uint8_t> bytes(windowBytes);
    const int32_t result = Read(key, address, bytes.data(), windowBytes);
    if (result != 0) return result;
    for (uint32_t i = 0; i < count; ++i) words[i] = qdt::GetU16BE(bytes.data() + 2 * i);
    return 0;
}

}  // namespace sim
