/*
 * Drives the device's flash through feedback transactions that first write the region key and then
 * a pointer, erase or write register. FlashRead sets the read pointer and fetches 32-byte windows,
 * restarting on the device's busy answer; FlashErase and FlashWrite each send single-purpose
 * transactions. FlashUpdate and FlashUpdateChecked read a 4096-byte page and merge new bytes into
 * it. They erase only when some bit must rise from 0 to 1, then program the whole page back; the
 * checked form reads steadily, verifies the result and retries once. FlashCompare reads and
 * compares, and AppendFlashDifference reports a failed verify or compare.
 */
#include "device/flash.h"

#include <cstring>

#include "base/byte_order.h"
#include "base/text.h"
#include "device/feedback.h"
#include "dravlekm/QDM.h"

namespace qdt {

namespace {

constexpr int32_t kPageBytes = static_cast<int32_t>(kFlashPageSize);

// Sets the key and the read pointer; the values read back are not used.
int32_t FlashReadSetup(int32_t handle, uint32_t key, uint32_t address) {
    FeedbackFrame frames[4];
    InitWriteFrame(&frames[0], kFlashKeyRegister, 2, kFrameU32, key);
    InitWriteFrame(&frames[1], kFlashReadPointerRegister, 2, kFrameU32, address);
    InitReadFrame(&frames[2], kFlashKeyRegister, 2, kFrameU32);
    InitReadFrame(&frames[3], kFlashReadPointerRegister, 2, kFrameU32);
    return FeedbackTransaction(handle, 4, frames);
}

// Sets *erase when some bit must go from 0 to 1, *program when some bit must
// go from 1 to 0, for the page to change from held to wanted.
void PlanPageChange(const uint8_t* held, const uint8_t* wanted, int32_t length, bool* erase,
                    bool* program) {
    // The flags are only ever set, so callers start both at false. Example: held 0x0F and wanted
    // 0x1E means bit 4 must rise (erase) and bit 0 must fall (program).
    for (int32_t i = 0; i < length; ++i) {
        if ((wanted[i] & ~held[i]) != 0) *erase = true;
        if ((held[i] & ~wanted[i]) != 0) *program = true;
    }
}

// Index of the first byte where a and b differ, or -1.
int32_t FirstDifference(const uint8_t* a, const uint8_t* b, int32_t length) {
    for (int32_t i = 0; i < length; ++i) {
        if (a[i] != b[i]) return i;
    }
    return -1;
}

// Reads the page until two reads in a row agree (at most four reads: one
// misread, wherever it falls, still leaves two agreeing reads in a row).
int32_t ReadPageSteadily(int32_t handle, uint32_t key, uint32_t page, uint8_t* out) {
    uint8_t again[kFlashPageSize] = {};
    int32_t result = FlashRead(handle, key, page, kPageBytes, out);
    // Each pass compares the newest read with the one before it and keeps the newest in out. If
    // the last two of four reads still differ, kFlashReadBackDiffers is returned.
    for (int attempt = 0; result == 0 && attempt < 3; ++attempt) {
        result = FlashRead(handle, key, page, kPageBytes, again);
        if (result != 0) return result;
        if (FirstDifference(out, again, kPageBytes) < 0) return 0;
        std::memcpy(out, again, kFlashPageSize);
    }
    // result can be nonzero here only when the first read failed, because later failures return
    // inside the loop.
    return result == 0 ? kFlashReadBackDiffers : result;
}

}  // namespace

int32_t FlashRead(int32_t handle, uint32_t key, uint32_t address, int32_t length, uint8_t* out) {
    // A remainder under 32 bytes is neither read nor copied into out; a length under 32 reads
    // nothing after the setup.
    const int32_t chunks = length / kFlashChunkSize;
    int restarts = 0;
    for (;;) {
        // A restart repeats the setup, so the key and pointer are written again before the first
        // window.
        int32_t result = FlashReadSetup(handle, key, address);
        if (result != 0) return result;
        bool restart = false;
        for (int32_t k = 0; k < chunks; ++k) {
            FeedbackFrame frames[2];
            // Each chunk moves the pointer to address + 32 * k and reads the 16-register window in
            // the same packet. For example, chunk 3 of the page at 0x3C4000 is read from 0x3C4060.
            InitWriteFrame(&frames[0], kFlashReadPointerRegister, 2, kFrameU32,
                           address + static_cast<uint32_t>(kFlashChunkSize * k));
            InitReadFrame(&frames[1], kFlashReadWindowRegister, kFlashChunkSize / 2, kFrameBytes);
            result = FeedbackTransaction(handle, 2, frames);
            // The busy answer abandons this pass; the next pass reads every chunk again,
            // overwriting what was already copied into out.
            if (result == QDM_FLASH_BUSY_RETRY) {
                restart = true;
                break;
            }
            if (result != 0) return result;
            std::memcpy(out + kFlashChunkSize * k, frames[1].data, kFlashChunkSize);
        }
        if (!restart) return 0;
        // restarts counts every busy answer in this call, so the 16th one ends the read.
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
    // Registers hold two bytes, so an odd count cannot be sent.
    if (length % 2 != 0) return kFlashOddLength;
    for (int32_t offset = 0; offset < length; offset += kFlashChunkSize) {
        // A tail under 32 bytes goes as a shorter last chunk; 70 bytes go as 32, 32 and 6.
        int32_t size = length - offset < kFlashChunkSize ? length - offset : kFlashChunkSize;
        FeedbackFrame frames[2];
        InitWriteFrame(&frames[0], kFlashKeyRegister, 2, kFrameU32, key);
        // The write frame holds a four-byte big-endian target address followed by the data, hence
        // size / 2 + 2 registers (18 for a full chunk). The key is written again with every chunk.
        InitWriteFrame(&frames[1], kFlashWriteRegister, size / 2 + 2, kFrameBytes, 0);
        PutU32BE(frames[1].data, address + static_cast<uint32_t>(offset));
        std::memcpy(frames[1].data + 4, data + offset, static_cast<size_t>(size));
        int32_t result = FeedbackTransaction(handle, 2, frames);
        // A failure leaves the earlier chunks programmed; nothing is undone.
        if (result != 0) return result;
    }
    return 0;
}

int32_t FlashUpdate(int32_t handle, uint32_t key, uint32_t address, int32_t length,
                    const uint8_t* data) {
    // Example: address 0x3C3014 gives page 0x3C3000 and offset 0x014.
    const uint32_t page = address & kFlashPageMask;
    const uint32_t offset = address & kFlashOffsetMask;
    // The last byte, at offset + length - 1, must stay below 0x1000. At offset 0xFF0, 16 bytes
    // fit, while 17 reach 0x1000 and are refused.
    if (length < 0 || ((offset + static_cast<uint32_t>(length) - 1) & kFlashPageMask) != 0) {
        return kFlashCrossesPage;
    }
    uint8_t buffer[kFlashPageSize];
    int32_t result = FlashRead(handle, key, page, kFlashPageSize, buffer);
    if (result != 0) return result;

    bool eraseNeeded = false;
    bool programNeeded = false;
    // Only the window that changes is planned; the rest of the page is kept exactly as it was
    // read.
    PlanPageChange(buffer + offset, data, length, &eraseNeeded, &programNeeded);
    std::memcpy(buffer + offset, data, static_cast<size_t>(length));
    if (eraseNeeded) {
        result = FlashErase(handle, key, page);
        if (result != 0) return result;
        // An erase clears the whole page to ones, so the whole page must be programmed back,
        // including bytes outside data.
        programNeeded = true;
    }
    if (!programNeeded) return 0;
    // The whole page is written even when data only clear bits; by PlanPageChange's rule,
    // programming a byte with what it already holds changes nothing in it.
    return FlashWrite(handle, key, page, kFlashPageSize, buffer);
}

int32_t FlashUpdateChecked(int32_t handle, uint32_t key, uint32_t address, int32_t length,
                           const uint8_t* data, FlashDifference* difference) {
    const uint32_t page = address & kFlashPageMask;
    const uint32_t offset = address & kFlashOffsetMask;
    if (length < 0 || ((offset + static_cast<uint32_t>(length) - 1) & kFlashPageMask) != 0) {
        return kFlashCrossesPage;
    }
    uint8_t held[kFlashPageSize];
    // A steady read keeps a single misread byte from being merged into wanted and written back.
    int32_t result = ReadPageSteadily(handle, key, page, held);
    if (result != 0) return result;
    uint8_t wanted[kFlashPageSize];
    // wanted is the page as read with data merged in; it stays fixed across both passes.
    std::memcpy(wanted, held, sizeof wanted);
    std::memcpy(wanted + offset, data, static_cast<size_t>(length));

    // The first pass writes the data; the second, after a bad read-back, the
    // whole page as it should be (the difference may lie outside the data).
    for (int pass = 0; pass < 2; ++pass) {
        bool eraseNeeded = false;
        bool programNeeded = false;
        // The plan covers the whole page. On the second pass held is the read-back, so a bit left
        // at 1 needs only programming, while a bit found at 0 that should be 1 forces another
        // erase.
        PlanPageChange(held, wanted, kPageBytes, &eraseNeeded, &programNeeded);
        // On the first pass this means the data are already in flash, and nothing is written.
        if (!eraseNeeded && !programNeeded) return 0;
        if (eraseNeeded) {
            result = FlashErase(handle, key, page);
            if (result != 0) return result;
        }
        result = FlashWrite(handle, key, page, kPageBytes, wanted);
        if (result != 0) return result;
        // The read-back is a plain FlashRead, and it replaces held for the next pass's plan.
        result = FlashRead(handle, key, page, kPageBytes, held);
        if (result != 0) return result;
        const int32_t at = FirstDifference(wanted, held, kPageBytes);
        if (at < 0) return 0;
        // difference is overwritten on each pass, so after two failures it holds the second
        // read-back's first difference.
        if (difference != nullptr) {
            difference->address = page + static_cast<uint32_t>(at);
            difference->wanted = wanted[at];
            difference->held = held[at];
        }
    }
    return kFlashReadBackDiffers;
}

int32_t FlashCompare(int32_t handle, uint32_t key, uint32_t address, int32_t length,
                     const uint8_t* data, FlashDifference* difference) {
    uint8_t chunk[kFlashPageSize] = {};
    // Steps of at most one page keep each read within the chunk buffer.
    for (int32_t done = 0; done < length; done += kPageBytes) {
        const int32_t size = length - done < kPageBytes ? length - done : kPageBytes;
        // Reads move whole chunks: a tail shorter than one is read whole.
        const int32_t whole = (size + kFlashChunkSize - 1) / kFlashChunkSize * kFlashChunkSize;
        const int32_t result =
            FlashRead(handle, key, address + static_cast<uint32_t>(done), whole, chunk);
        if (result != 0) return result;
        // Only size bytes are compared; the extra bytes read are ignored.
        const int32_t at = FirstDifference(data + done, chunk, size);
        if (at >= 0) {
            if (difference != nullptr) {
                difference->address = address + static_cast<uint32_t>(done + at);
                difference->wanted = data[done + at];
                difference->held = chunk[at];
            }
            return kFlashReadBackDiffers;
        }
    }
    return 0;
}

void AppendFlashDifference(char* message, size_t size, int32_t code,
                           const FlashDifference& difference) {
    // Any other code, 0 included, leaves message as it was.
    if (code != kFlashReadBackDiffers) return;
    char note[64];
    Format64(note, ": flash 0x%06X reads 0x%02X, not 0x%02X",
             static_cast<unsigned>(difference.address), static_cast<unsigned>(difference.held),
             static_cast<unsigned>(difference.wanted));
    AppendText(message, size, note);
}

}  // namespace qdt
