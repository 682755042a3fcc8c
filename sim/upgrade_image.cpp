/*
 * Builds made-up upgrade files and web-page files and writes byte vectors to disk. MakeUpgradeFile
 * fills a zeroed 128-byte header with big-endian fields from the spec, storing the version twice,
 * and adds a short fixed text. It then appends the stored image bytes. MakeWebPagesFile is the
 * pattern alone. Every image byte comes from ImagePatternByte, so a checker can recompute any byte
 * from the seed and its offset.
 */
#include "sim/upgrade_image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/byte_order.h"

namespace sim {

namespace {
constexpr uint32_t kPatternMultiplier = 2654435761u;  // multiplicative hash constant
constexpr uint32_t kSeedMultiplier = 40503u;
constexpr uint16_t kShortFieldValue = 1;
constexpr char kFirstText[] = "simulated image";
}  // namespace

uint8_t ImagePatternByte(uint32_t seed, uint32_t offset) {
    const uint32_t mixed = (offset + 1) * kPatternMultiplier + seed * kSeedMultiplier;
    // Unsigned arithmetic wraps modulo 2^32, and the byte is the top 8 bits of that sum.
    return static_cast<uint8_t>(mixed >> 24);
}

std::vector<uint8_t> MakeUpgradeFile(const UpgradeImageSpec& imageSpec) {
    const uint32_t stored =
        imageSpec.storedBytes < 0 ? imageSpec.length : static_cast<uint32_t>(imageSpec.storedBytes);
    std::vector<uint8_t> file(kUpgradeFileHeaderBytes + stored, 0);
    uint8_t* header = file.data();
    qdt::PutU32BE(header, kUpgradeFileMagic);
    qdt::PutU32BE(header + kUpgradeFileTypeOffset, imageSpec.imageType);
    qdt::PutF32BE(header + kUpgradeFileVersionOffset, imageSpec.version);
    qdt::PutF32BE(header + kUpgradeFileSecondVersionOffset, imageSpec.version);
    qdt::PutU16BE(header + kUpgradeFileShortFieldOffset, kShortFieldValue);
    qdt::PutU32BE(header + kUpgradeFileLengthOffset, imageSpec.length);
    std::memcpy(
        header + kUpgradeFileFirstTextOffset, kFirstText,
        sizeof kFirstText < kUpgradeFileTextBytes ? sizeof kFirstText : kUpgradeFileTextBytes);
    for (uint32_t i = 0; i < stored; ++i) {
        file[kUpgradeFileHeaderBytes + i] = ImagePatternByte(imageSpec.seed, i);
    }
    return file;
}

std::vector<uint8_t> MakeWebPagesFile(uint32_t size, uint32_t seed) {
    std::vector<uint8_t> file(size);
    for (uint32_t i = 0; i < size; ++i) file[i] = ImagePatternByte(seed, i);
    return file;
}

int32_t WriteBytesToFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* stream = std::fopen(path.c_str(), "wb");
    // If errno is 0 after a failed fopen, EIO is reported instead, so a failure never returns 0.
    if (stream == nullptr) return errno != 0 ? errno : EIO;
    // For an empty vector fwrite is skipped, and 0 written bytes counts as success.
    const size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), stream);
    const bool ok = written == bytes.size();
    if (std::fclose(stream) != 0 || !ok) return EIO;
    return 0;
}

}  // namespace sim
