// Image-file path handling: a directory tree of any names, depths and listing
// failures, walked and searched by name prefix as the loading tests do.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "firmware/image_files.h"
#include "firmware/image_loading.h"
#include "platform/dir_lister.h"
#include "platform/fake_dir_lister.h"
#include "platform/fake_platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    qdt::FakeDirLister lister;
    lister.withDotEntries = input.ConsumeBool();
    const std::string prefix = input.ConsumeRandomLengthString(200);
    // Entries as the walk names them: "./" and a relative path of any bytes.
    for (int i = 0; i < 64 && input.remaining_bytes() > 0; ++i) {
        const int kind = input.ConsumeIntegralInRange<int>(0, 9);
        const std::string path = "./" + input.ConsumeRandomLengthString(300);
        if (kind < 6) {
            lister.AddFile(path);
        } else if (kind < 8) {
            lister.AddDirectory(path);
        } else if (kind == 8) {
            lister.FailAfter(path, input.ConsumeIntegralInRange<int>(0, 8));
        } else {
            lister.FailListing(path);
        }
    }
    if (!input.ConsumeBool()) lister.AddDirectory(".");
    const qdt::Platform platform = qdt::PlatformWith(nullptr, nullptr, nullptr, &lister);
    char name[qdt::kImageNameSize] = "unchanged";
    qdt::FindImageFile(platform, prefix.c_str(), name);
    qdt::FindImageFile(platform, qdt::kRecoveryImagePrefix, name);
    qdt::FindImageFile(platform, qdt::kWebPagesPrefix, name);
    if (std::memchr(name, '\0', sizeof name) == nullptr) __builtin_trap();
    return 0;
}
