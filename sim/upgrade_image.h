// Upgrade files ("QDFX") and packed web-page files made up for tests, the
// benchmark and the simulated bench: a header of the chosen image type,
// version and length followed by a byte pattern that depends on the offset and
// a seed, so that flash contents can be checked byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

constexpr uint32_t kUpgradeFileMagic = 0x51444658;  // "QDFX"
constexpr uint32_t kUpgradeFileHeaderBytes = 128;
constexpr uint32_t kUpgradeFileTypeOffset = 4;
constexpr uint32_t kUpgradeFileVersionOffset = 8;
constexpr uint32_t kUpgradeFileSecondVersionOffset = 12;
constexpr uint32_t kUpgradeFileShortFieldOffset = 16;
constexpr uint32_t kUpgradeFileLengthOffset = 24;
constexpr uint32_t kUpgradeFileFirstTextOffset = 76;
constexpr uint32_t kUpgradeFileTextBytes = 20;

struct UpgradeImageSpec {
    uint32_t imageType = 0;
    float version = 0.0f;
    // The image length the header states.
    uint32_t length = 0;
    // Image bytes actually stored after the header; negative: length of them.
    int64_t storedBytes = -1;
    uint32_t seed = 1;
};

// Byte offset of the image (0 = first byte after the header) under seed.
uint8_t ImagePatternByte(uint32_t seed, uint32_t offset);

// The whole upgrade file: header, then the stored image bytes.
std::vector<uint8_t> MakeUpgradeFile(const UpgradeImageSpec& imageSpec);

// A packed web-page file of size bytes of the pattern.
std::vector<uint8_t> MakeWebPagesFile(uint32_t size, uint32_t seed);

// Writes bytes to path (replacing it). 0, or an errno value when it fails.
int32_t WriteBytesToFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace sim
