#include "device/flash.h"

#include <cstring>

#include "base/byte_order.h"
#include "device/feedback.h"
#include "dravlekm/QDM.h"

namespace qdt {

namespace {

// Sets the key and the read pointer; the values read back are not used.
int32_t FlashReadSetup(int32_t handle, uint32_t key, uint32_t address) {
    FeedbackFrame frames[4];
    InitWriteFrame(&frames[0], kFlashKeyRegister, 2, kFrameU32, key);
    InitWriteFrame(&frames[1], kFlashReadPointerRegister, 2, kFrameU32, address);
    InitReadFrame(&frames[2], kFlashKeyRegister, 2, kFrameU32);
    InitReadFrame(&frames[3], kFlashReadPointerRegister, 2, kFrameU32);
    return FeedbackTransaction(handle, 4, frames);
}

}  // namespace

int32_t FlashRead(int32_t handle, uint32_t key, uint32_t address, int32_t length, uint8_t* out) {
    const int32_t chunks = length / kFlashChunkSize;
    int restarts = 0;
    for (;;) {
        int32_t result = FlashReadSetup(handle, key, address);
        if (result != 0) return result;
        bool restart = false;
        for (int32_t k = 0; k < chunks; ++k) {
            FeedbackFrame frames[2];
            InitWriteFrame(&frames[0], kFlashReadPointerRegister, 2, kFrameU32,
                           address + static_cast<uint32_t>(kFlashChunkSize * k));
            InitReadFrame(&frames[1], kFlashReadWindowRegister, kFlashChunkSize / 2, kFrameBytes);
            result = FeedbackTransaction(handle, 2, frames);
            if (result == QDM_FLASH_BUSY_RETRY) {
                restart = true;
                break;
            }
            if (result != 0) return result;
            std::memcpy(out + kFlashChunkSize * k, frames[1].data, kFlashChunkSize);
        }
        if (!restart) return 0;
        if (++restarts >= kFlashReadRestartLimit) return QDM_FLASH_BUSY_RETRY;
    }
}

int32_t FlashErase(int32_t handle, uint32_t key, uint32_t address) {
    FeedbackFrame frames[2];
    InitWriteFrame(&frames[0], kFlashKeyRegister, 2, kFrameU32, key);
    InitWriteFrame(&frames[1], kFlashEraseRegister, 2, kFrameU32, address);
    return FeedbackTransaction(handle, 2, frames);
}

int32_t FlashWrite(int32_t handle, uint32_t key, uint32_t address, int32_t length,
                   const uint8_t* data) {
    if (length % 2 != 0) return kFlashOddLength;
    for (int32_t offset = 0; offset < length; offset += kFlashChunkSize) {
        int32_t size = length - offset < kFlashChunkSize ? length - offset : kFlashChunkSize;
        FeedbackFrame frames[2];
        InitWriteFrame(&frames[0], kFlashKeyRegister, 2, kFrameU32, key);
        InitWriteFrame(&frames[1], kFlashWriteRegister, size / 2 + 2, kFrameBytes, 0);
        PutU32BE(frames[1].data, address + static_cast<uint32_t>(offset));
        std::memcpy(frames[1].data + 4, data + offset, static_cast<size_t>(size));
        int32_t result = FeedbackTransaction(handle, 2, frames);
        if (result != 0) return result;
    }
    return 0;
}

int32_t FlashUpdate(int32_t handle, uint32_t key, uint32_t address, int32_t length,
                    const uint8_t* data) {
    const uint32_t page = address & kFlashPageMask;
    const uint32_t offset = address & kFlashOffsetMask;
    if (length < 0 || ((offset + static_cast<uint32_t>(length) - 1) & kFlashPageMask) != 0) {
        return kFlashCrossesPage;
    }
    uint8_t buffer[kFlashPageSize];
    int32_t result = FlashRead(handle, key, page, kFlashPageSize, buffer);
    if (result != 0) return result;

    bool eraseNeeded = false;
    bool programNeeded = false;
    for (int32_t i = 0; i < length; ++i) {
        uint8_t before = buffer[offset + i];
        uint8_t after = data[i];
        buffer[offset + i] = after;
        if ((after & ~before) != 0) eraseNeeded = true;
        if ((before & ~after) != 0) programNeeded = true;
    }
    if (eraseNeeded) {
        result = FlashErase(handle, key, page);
        if (result != 0) return result;
        programNeeded = true;
    }
    if (!programNeeded) return 0;
    return FlashWrite(handle, key, page, kFlashPageSize, buffer);
}

}  // namespace qdt
