// Shared pieces of the firmware tests: a simulated K5 reached in-process
// through the device library, the fake clock, and a scratch working directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dravlekm/QDM.h"
#include "dravlekm/transport.h"
#include "platform/fake_platform.h"
#include "run/context.h"
#include "sim/k5_model.h"
#include "sim/model_transport.h"
#include "sim/upgrade_image.h"

namespace qdt {
namespace firmware_testing {

// Makes a fresh directory the working directory for the life of the object.
class ScratchDirectory {
  public:
    ScratchDirectory() {
        char pattern[] = "/tmp/qdt_firmware_XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(nullptr, made);
        path_ = made != nullptr ? made : "/tmp";
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    void Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        ASSERT_EQ(0, sim::WriteBytesToFile(name, bytes)) << name;
    }
    void MakeDirectory(const std::string& name) const { std::filesystem::create_directories(name); }

  private:
    std::string path_;
    std::filesystem::path previous_;
};

// A simulated K5 behind the library, with the fake clock installed.
class FirmwareK5Test : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, qdm::OpenTransport(&transport, &context.handle));
        context.usbHandle = context.handle;
    }
    void TearDown() override { QDM_Close(context.handle); }

    int32_t handle() const { return context.handle; }

    // The device's flash, read directly.
    std::vector<uint8_t> Flash(uint32_t address, uint32_t length) const {
        std::vector<uint8_t> bytes(length);
        EXPECT_EQ(0, model.ReadFlash(address, bytes.data(), length));
        return bytes;
    }

    FakeEnv env;
    Platform platform = PlatformWith(&env);
    sim::K5Model model{&env};
    sim::ModelTransport transport{&model};
    TestContext context = EmptyContext(&platform);
};

}  // namespace firmware_testing
}  // namespace qdt
