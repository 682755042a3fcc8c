// Upgrade files: any file contents loaded and checked, and, when the checks
// pass, programmed into a device that accepts every request.
#include <cstdint>

#include "dravlekm/QDM.h"
#include "dravlekm/transport.h"
#include "firmware/upgrade.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qdt::FakeEnv* env = fuzz::FreshEnv();
    if (!fuzz::WriteScratch(data, size)) return 0;
    qdt::UpgradeFile file;
    qdt::LoadUpgradeFile(env, fuzz::ScratchPath(), &file);
    if (file.error == 0) {
        static fuzz::AcceptingDevice device;
        int32_t handle = 0;
        if (qdm::OpenTransport(&device, &handle) != 0) return 0;
        qdt::Upgrade(env, handle, fuzz::ScratchPath());
        QDM_Close(handle);
    }
    return 0;
}
