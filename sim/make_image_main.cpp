// make-image: writes a made-up "QDFX" upgrade file or a packed web-page file
// for the simulated bench and for trying the loading tests by hand.
//
//   make-image --type 100005021 --version 0.6606 --length 131072 --out K5recovery_10012.bin
//   make-image --web-pages 204800 --out PackedWebPages.bin
//
// Optional: --seed N (the byte pattern), --stored N (image bytes actually
// stored after the header, to make a file shorter than its header says).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/upgrade_image.h"

namespace {

// Printed to stderr on every argument error; both forms need --out.
void Usage() {
    std::fprintf(stderr,
                 "usage: make-image --type T --version V --length N [--stored N] [--seed S] "
                 "--out FILE\n"
                 "       make-image --web-pages N [--seed S] --out FILE\n");
}

// Accepts a whole decimal, 0x hex or leading-0 octal number up to limit, so "0x20000" gives 131072
// and "010" gives 8; empty text, trailing characters, a leading minus sign or a value above limit
// fail and leave *value untouched.
bool ParseUnsigned(const char* text, unsigned long long limit, unsigned long long* value) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text, &end, 0);
    // strtoull accepts a minus sign and negates the value, so "-0" would pass as 0 without the
    // first-character check.
    if (errno != 0 || end == text || *end != '\0' || parsed > limit || text[0] == '-') return false;
    *value = parsed;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    sim::UpgradeImageSpec imageSpec;
    std::string out;
    bool webPages = false;
    bool haveType = false;
    bool haveLength = false;
    unsigned long long webPagesSize = 0;
    // Every option takes exactly one value, so arguments are consumed in pairs; a repeated option
    // overrides the earlier one, and a trailing option without a value is a usage error.
    for (int i = 1; i < argc; ++i) {
        const char* option = argv[i];
        if (i + 1 >= argc) {
            Usage();
            return 2;
        }
        const char* value = argv[++i];
        unsigned long long number = 0;
        bool ok = true;
        if (std::strcmp(option, "--type") == 0) {
            ok = ParseUnsigned(value, UINT32_MAX, &number);
            imageSpec.imageType = static_cast<uint32_t>(number);
            haveType = true;
        } else if (std::strcmp(option, "--version") == 0) {
            char* end = nullptr;
            // The version takes any float text that strtof reads whole, with no range check.
            imageSpec.version = std::strtof(value, &end);
            ok = end != value && *end == '\0';
        } else if (std::strcmp(option, "--length") == 0) {
            ok = ParseUnsigned(value, UINT32_MAX, &number);
            imageSpec.length = static_cast<uint32_t>(number);
            haveLength = true;
        } else if (std::strcmp(option, "--stored") == 0) {
            ok = ParseUnsigned(value, UINT32_MAX, &number);
            imageSpec.storedBytes = static_cast<int64_t>(number);
        } else if (std::strcmp(option, "--seed") == 0) {
            ok = ParseUnsigned(value, UINT32_MAX, &number);
            imageSpec.seed = static_cast<uint32_t>(number);
        } else if (std::strcmp(option, "--web-pages") == 0) {
            // With --web-pages the web-page file is written; --type, --length, --version and
            // --stored are still parsed, but only the seed is used.
            ok = ParseUnsigned(value, UINT32_MAX, &webPagesSize);
            webPages = true;
        } else if (std::strcmp(option, "--out") == 0) {
            out = value;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "make-image: bad option %s %s\n", option, value);
            Usage();
            return 2;
        }
    }
    // Type and length are required only for the upgrade file; --out is always required.
    if (out.empty() || (!webPages && (!haveType || !haveLength))) {
        Usage();
        return 2;
    }
    const std::vector<uint8_t> bytes =
        webPages ? sim::MakeWebPagesFile(static_cast<uint32_t>(webPagesSize), imageSpec.seed)
                 : sim::MakeUpgradeFile(imageSpec);
    // A nonzero result goes to strerror, so it is taken as an errno value. The exit codes are 2
    // for usage errors, 1 for a write failure and 0 on success.
    const int32_t result = sim::WriteBytesToFile(out, bytes);
    if (result != 0) {
        std::fprintf(stderr, "make-image: cannot write %s: %s\n", out.c_str(),
                     std::strerror(result));
        return 1;
    }
    std::printf("make-image: wrote %s (%zu bytes)\n", out.c_str(), bytes.size());
    return 0;
}
