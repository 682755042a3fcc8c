// The station configuration and serial preset files: any file contents read
// by the Read Config File test (both files in the working directory) and then
// looked up as the later tests look them up.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/fake_platform.h"
#include "run/context.h"
#include "station/config.h"
#include "station/test_functions.h"

namespace {

bool WriteFile(const char* name, const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(name, "wb");
    if (f == nullptr) return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// A working directory of this process for the two fixed file names.
bool EnterScratchDirectory() {
    static bool entered = [] {
        std::string dir = std::string(fuzz::ScratchPath()) + ".d";
        mkdir(dir.c_str(), 0700);
        return chdir(dir.c_str()) == 0;
    }();
    return entered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qdt::FakeEnv* env = fuzz::FreshEnv();
    if (!EnterScratchDirectory()) return 0;
    // The first byte picks where the input splits into the settings file and
    // the preset file.
    size_t split = size > 0 ? data[0] * size / 256 : 0;
    if (split == 0 && size > 0) split = 1;
    if (!WriteFile(qdt::kConfigFileName, data + (size > 0 ? 1 : 0), split > 0 ? split - 1 : 0) ||
        !WriteFile(qdt::kSerialPresetFileName, data + split, size - split)) {
        return 0;
    }
    qdt::TestContext context;
    std::memset(&context, 0, sizeof context);
    const qdt::Platform platform = qdt::PlatformWith(env);
    context.platform = &platform;
    qdt::TestReadConfigFile(&context);
    for (const char* key : {"SSID", "Wireless_IP", "Ethernet_DHCP", "Serial", ""}) {
        char text[qdt::kConfigTextSize];
        double number = 0.0;
        qdt::GetConfigText(&context.record, key, text);
        qdt::GetConfigNumber(&context.record, key, &number);
    }
    // The same bytes as a whole file, read into a table shorter than the file.
    int32_t count = -1;
    qdt::ConfigEntry entries[5];
    if (WriteFile(qdt::kConfigFileName, data, size)) {
        qdt::ReadConfigFile(qdt::kConfigFileName, entries, 5, &count);
    }
    return 0;
}
