/*
 * Holds the two image-loading test functions. TestLoadRecoveryImage finds a file by
 * kRecoveryImagePrefix, hands it to Upgrade and reports the version carried in its name.
 * TestLoadWebPages finds a file by kWebPagesPrefix and reads it whole into a padded buffer, making
 * every refusal before any erase. It then erases all kWebPagesPages pages from kWebPagesAddress,
 * writes WebPagesWriteLength bytes, and reads each page back through CheckWebPages with one retry.
 * Both report through context->EL and context->Msg, passing device errors to ReportCommFailure.
 */
#include "firmware/image_loading.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/text.h"
#include "device/flash.h"
#include "firmware/image_files.h"
#include "firmware/test_functions.h"
#include "firmware/upgrade.h"
#include "platform/data_file.h"

namespace qdt {

namespace {

// With 4096-byte pages this is 2097152 bytes, the most a write may cover.
constexpr int64_t kWebPagesAreaBytes = static_cast<int64_t>(kWebPagesPages) * kFlashPageSize;
constexpr int64_t kWebPagesAlignMask = ~static_cast<int64_t>(3);
constexpr int64_t kWebPagesAlignStep = 4;

// Reads the open file whole into a zeroed buffer with kWebPagesPadding bytes to
// spare. Returns 0, kWebPagesTooShort or kWebPagesTooLarge (checked before
// reading) or kWebPagesReadFailed; *size receives the file's size.
int32_t ReadWebPages(FILE* stream, std::vector<uint8_t>* buffer, int64_t* size) {
    *size = 0;
    // The size comes from seeking to the end, and the stream is rewound before reading.
    if (std::fseek(stream, 0, SEEK_END) != 0) return kWebPagesReadFailed;
    const long length = std::ftell(stream);
    if (length < 0 || std::fseek(stream, 0, SEEK_SET) != 0) return kWebPagesReadFailed;
    *size = length;
    // Too short is checked before too large, and both come before any byte is read.
    if (length < kWebPagesMinBytes) return kWebPagesTooShort;
    // Example: a 2097151-byte file writes 2097152 bytes and passes; a 2097152-byte file would
    // write 2097156 and is refused.
    if (WebPagesWriteLength(length) > kWebPagesAreaBytes) return kWebPagesTooLarge;
    // The zeroed tail covers the 1 to 4 bytes written past the file, so the flash gets zeros
    // there.
    buffer->assign(static_cast<size_t>(length + kWebPagesPadding), 0);
    const size_t got = std::fread(buffer->data(), 1, static_cast<size_t>(length), stream);
    // A short read or a stream error refuses the load; *size already holds the length for the
    // message.
    if (got != static_cast<size_t>(length) || std::ferror(stream)) return kWebPagesReadFailed;
    return 0;
}

// Reads the written pages back; a page that differs is erased and written
// once more, and read back again. 0, kFlashReadBackDiffers with *difference
// set, or a device error.
int32_t CheckWebPages(int32_t handle, const uint8_t* data, int32_t length,
                      FlashDifference* difference) {
    // Pages are checked in kFlashPageSize steps, and the last piece may be shorter: a length of
    // 1004 is checked as a single 1004-byte piece.
    for (int32_t offset = 0; offset < length; offset += static_cast<int32_t>(kFlashPageSize)) {
        const uint32_t address = kWebPagesAddress + static_cast<uint32_t>(offset);
        const int32_t size = length - offset < static_cast<int32_t>(kFlashPageSize)
                                 ? length - offset
                                 : static_cast<int32_t>(kFlashPageSize);
        int32_t result =
            FlashCompare(handle, kWebPagesKey, address, size, data + offset, difference);
        // Only a mismatch leads to the one retry of that page. A mismatch on the second compare
        // returns kFlashReadBackDiffers, with difference filled by that compare.
        if (result == kFlashReadBackDiffers) {
            result = FlashErase(handle, kWebPagesKey, address);
            if (result == 0)
                result = FlashWrite(handle, kWebPagesKey, address, size, data + offset);
            if (result == 0) {
                result =
                    FlashCompare(handle, kWebPagesKey, address, size, data + offset, difference);
            }
        }
        // Any error, including a mismatch after the retry, ends the check at this page.
        if (result != 0) return result;
    }
    return 0;
}

}  // namespace

int64_t WebPagesWriteLength(int64_t size) {
    // Example: 1001 & ~3 is 1000, plus 4 gives 1004. 1000 also gives 1004, so an aligned file
    // still gets a zero word after it.
    return (size & kWebPagesAlignMask) + kWebPagesAlignStep;
}

double RecoveryVersionFromName(const char* name) {
    // A name shorter than the prefix length carries no number and gives 0.0; the prefix characters
    // themselves are not compared.
    if (TextLength(name, kRecoveryImagePrefixLength) < kRecoveryImagePrefixLength) return 0.0;
    // strtol stops at the first non-digit. "K5recovery_10012.bin" gives 10012, which becomes
    // 1.0012; "K5recovery_old/x.bin" gives 0.
    long number = std::strtol(name + kRecoveryImagePrefixLength, nullptr, 10);
    // Clamped to the int32 range, so 99999999999999 reads as INT32_MAX.
    if (number > INT32_MAX) number = INT32_MAX;
    if (number < INT32_MIN) number = INT32_MIN;
    return static_cast<double>(number) / kRecoveryNameVersionScale;
}

int TestLoadRecoveryImage(TestContext* context) {
    char name[kImageNameSize] = "";
    // When nothing matches, name stays empty. Upgrade then cannot open it, prints "Could not find
    // file." and returns an error, which is reported as a comm failure.
    FindImageFile(*context->platform, kRecoveryImagePrefix, name);
    const int32_t result = Upgrade(context->platform->env, context->handle, name);
    if (result != 0) {
        ReportCommFailure(context, result);
        return 1;
    }
    context->EL = kStatusPassed;
    Format500(context->Msg, "Recovery Image %0.04f Loaded", RecoveryVersionFromName(name));
    return 0;
}

int TestLoadWebPages(TestContext* context) {
    // Set to passed first, so a missing file leaves EL passed; only refusals and device failures
    // make it fatal.
    context->EL = kStatusPassed;
    char name[kImageNameSize] = "";
    FindImageFile(*context->platform, kWebPagesPrefix, name);
    // Only a regular file is an image: anything else under the name is no file.
    FILE* stream = OpenDataFile(name, "rb");
    if (stream == nullptr) {
        CopyText(context->Msg, "No webpage file found.");
        return 1;
    }
    std::vector<uint8_t> buffer;
    int64_t size = 0;
    const int32_t read = ReadWebPages(stream, &buffer, &size);
    std::fclose(stream);
    if (read == kWebPagesTooShort) {
        // An empty or near-empty file would erase the whole area for nothing.
        context->EL = kStatusFatal;
        Format500(context->Msg, "Webpage file too short: %lld bytes, at least %lld",
                  static_cast<long long>(size), static_cast<long long>(kWebPagesMinBytes));
        return 1;
    }
    if (read == kWebPagesTooLarge) {
        context->EL = kStatusFatal;
        Format500(context->Msg, "Webpage file too large: %lld bytes, at most %lld",
                  static_cast<long long>(size), static_cast<long long>(kWebPagesAreaBytes - 1));
        return 1;
    }
    if (read != 0) {
        context->EL = kStatusFatal;
        CopyText(context->Msg, "Webpage file could not be read.");
        return 1;
    }

    // The whole area is erased before any write, whatever the file size; an erase error stops with
    // the earlier pages already erased.
    for (int32_t page = 0; page < kWebPagesPages; ++page) {
        const int32_t result =
            FlashErase(context->handle, kWebPagesKey,
                       kWebPagesAddress + static_cast<uint32_t>(page) * kFlashPageSize);
        if (result != 0) {
            ReportCommFailure(context, result);
            return 1;
        }
    }
    // This fits in int32_t because ReadWebPages refused any file whose write length exceeds the
    // area.
    const int32_t length = static_cast<int32_t>(WebPagesWriteLength(size));
    int32_t result =
        FlashWrite(context->handle, kWebPagesKey, kWebPagesAddress, length, buffer.data());
    FlashDifference difference;
    if (result == 0) result = CheckWebPages(context->handle, buffer.data(), length, &difference);
    // A difference that survives the retry is reported with its location appended, not as a comm
    // error.
    if (result == kFlashReadBackDiffers) {
        context->EL = kStatusFatal;
        CopyText(context->Msg, "Webpage load failed");
        AppendFlashDifference(context->Msg, sizeof context->Msg, result, difference);
        return 1;
    }
    if (result != 0) {
        ReportCommFailure(context, result);
        return 1;
    }
    // The message gives the file size, not the padded length written.
    Format500(context->Msg, "Loaded %i bytes", static_cast<int>(size));
    return 0;
}

}  // namespace qdt
