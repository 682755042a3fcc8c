// The simulated K5's side of image loading: the transfer size it reports, the
// 256-byte writes that size allows, and an information page that stays in
// flash across a restart.
#include <gtest/gtest.h>

#include <vector>

#include "base/byte_order.h"
#include "device/feedback.h"
#include "device/flash.h"
#include "dravlekm/QDM.h"
#include "dravlekm/transport.h"
#include "platform/fake_env.h"
#include "sim/k5_model.h"
#include "sim/model_transport.h"
#include "sim/upgrade_image.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

// Each test gets a fresh model on a fake clock, reached in-process through ModelTransport; SetUp
// opens a handle and TearDown closes it.
class K5ImagesTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(0, qdm::OpenTransport(&transport, &handle)); }
    void TearDown() override { QDM_Close(handle); }

    // One write of dataBytes bytes of 0x00 at address with the recovery image key.
    int32_t WriteChunk(uint32_t address, int32_t dataBytes) {
        qdt::FeedbackFrame frames[2];
        qdt::InitWriteFrame(&frames[0], kFlashKeyRegister, 2, qdt::kFrameU32, kRecoveryImageKey);
        // The length is in 16-bit registers: 4 address bytes plus the data, so 32 data bytes give
        // 18 registers and 256 give 130.
        qdt::InitWriteFrame(&frames[1], kFlashWriteRegister, (4 + dataBytes) / 2, qdt::kFrameBytes,
                            0);
        qdt::PutU32BE(frames[1].data, address);
        return qdt::FeedbackTransaction(handle, 2, frames);
    }

    // Declared in this order so the clock is built before the model that reads it and the model
    // before the transport over it.
    qdt::FakeEnv env;
    K5Model model{&env};
    ModelTransport transport{&model};
    int32_t handle = 0;
};

TEST_F(K5ImagesTest, TransferSizeDecidesTheLargestWrite) {
    qdt::FeedbackFrame frame;
    qdt::InitReadFrame(&frame, kTransferSizeRegister, 2, qdt::kFrameU16);
    struct Case {
        uint16_t first;
        uint16_t second;
        bool large;
    };
    // Only the first word decides: {512, 7} allows the 256-byte write, while {256, 512} and {0, 0}
    // do not.
    const Case cases[] = {{0, 0, false}, {512, 7, true}, {256, 512, false}};
    for (const Case& c : cases) {
        model.SetTransferSize(c.first, c.second);
        ASSERT_EQ(0, qdt::FeedbackTransaction(handle, 1, &frame));
        EXPECT_EQ(c.first, frame.asU16[0]);
        EXPECT_EQ(c.second, frame.asU16[1]);
        // 0x3E0000 opens the recovery image area; 32 bytes fit under either limit, so this write
        // must always succeed.
        EXPECT_EQ(0, WriteChunk(0x3E0000, 32)) << c.first;
        // 256 bytes further into the same area, past the 32 bytes written above.
        const int32_t large = WriteChunk(0x3E0100, 256);
        EXPECT_EQ(c.large, large == 0) << c.first << " gave " << large;
    }
}

TEST_F(K5ImagesTest, InformationPageHeaderSurvivesARestart) {
    UpgradeImageSpec imageSpec;
    imageSpec.imageType = 100005021;
    imageSpec.version = 0.6606f;
    imageSpec.length = kFlashPageSize;
    const Bytes file = MakeUpgradeFile(imageSpec);
    ASSERT_EQ(0, qdt::FlashErase(handle, qdt::kRecoveryInfoKey, qdt::kRecoveryInfoAddress));
    ASSERT_EQ(0, qdt::FlashWrite(handle, qdt::kRecoveryInfoKey, qdt::kRecoveryInfoAddress, 128,
                                 file.data()));
    // The fake clock is moved past the downtime so the read below arrives after the unit is up
    // again rather than being refused.
    model.Restart(kDefaultRestartDowntimeMs);
    env.Advance(kDefaultRestartDowntimeMs);

    uint8_t header[128];
    ASSERT_EQ(
        0, qdt::FlashRead(handle, qdt::kRecoveryInfoKey, qdt::kRecoveryInfoAddress, 128, header));
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 128), Bytes(header, header + 128));
    // The header holds the version as a big-endian float at byte 8.
    EXPECT_FLOAT_EQ(0.6606f, qdt::GetF32BE(header + 8));
    // The information page takes only its own key.
    EXPECT_EQ(kDeviceErrorFlashKey,
              qdt::FlashRead(handle, kRecoveryImageKey, qdt::kRecoveryInfoAddress, 32, header));
}

}  // namespace
}  // namespace sim
