/*
 * Checks the request frames the flash functions send through a RecordingTransport opened as a
 * library handle: each test scripts answers, makes one flash call and inspects the recorded
 * request bodies. Writes go out one 32-byte chunk per transaction behind the key frame. Reads send
 * a setup transaction, then one transaction per 32-byte chunk, and start over from the setup on a
 * 2358 answer.
 */
#include "device/flash.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/byte_order.h"
#include "device/recording_transport_test_util.h"
#include "dravlekm/transport.h"

namespace qdt {
namespace {

using Bytes = std::vector<uint8_t>;
using Answer = RecordingTransport::Answer;

// Frame-level checks against a recording transport; flash behaviour against
// the device model is covered in flash_model_test.cpp.
class FlashFramesTest : public ::testing::Test {
  protected:
    // Registers the fixture's transport with the library so that handle routes every exchange into
    // transport.requests; TearDown closes it.
    void SetUp() override { ASSERT_EQ(0, qdm::OpenTransport(&transport, &handle)); }
    void TearDown() override { QDM_Close(handle); }

    // A setup is answered with eight zero bytes; each Chunk fills 32 bytes with one value to mark
    // its place in the output.
    static Answer SetupReply() { return Answer{0, Bytes(8, 0)}; }
    static Answer Chunk(uint8_t fill) { return Answer{0, Bytes(32, fill)}; }

    RecordingTransport transport;
    int32_t handle = 0;
};

TEST_F(FlashFramesTest, WriteSplitsIntoChunks) {
    struct Case {
        int32_t length;
        int32_t result;
        std::vector<uint8_t> counts;  // register count of each chunk's write frame
    };
    // Counts are data registers plus two for the address: 30 bytes are 15 + 2 = 17, a full 32-byte
    // chunk is 18, and 66 bytes end with a 2-byte chunk of 1 + 2 = 3. An odd length fails before
    // sending, and a zero length sends nothing.
    const Case cases[] = {{30, 0, {17}},
                          {64, 0, {18, 18}},
                          {33, kFlashOddLength, {}},
                          {0, 0, {}},
                          {66, 0, {18, 18, 3}}};
    Bytes data(66);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    for (const Case& c : cases) {
        transport.requests.clear();
        EXPECT_EQ(c.result, FlashWrite(handle, kIdentityKey, 0x3C3000, c.length, data.data()));
        ASSERT_EQ(c.counts.size(), transport.requests.size()) << c.length;
        for (size_t k = 0; k < c.counts.size(); ++k) {
            Bytes body = transport.Body(k);
            // Key frame, then the write frame: address 61830, count, 4-byte address, data.
            EXPECT_EQ((Bytes{0x01, 0xF1, 0x68, 0x02, 0xE1, 0x7C, 0x0D, 0x39}),
                      Bytes(body.begin(), body.begin() + 8));
            EXPECT_EQ(0xF186, GetU16BE(&body[9]));
            EXPECT_EQ(c.counts[k], body[11]);
            EXPECT_EQ(0x3C3000u + 32 * k, GetU32BE(&body[12]));
            EXPECT_EQ(data[32 * k], body[16]);
            // There are 8 key bytes, then 1 + 2 + 1 bytes ahead of the count's registers, so 17
            // registers give 12 + 34 = 46 bytes.
            EXPECT_EQ(12u + 2 * c.counts[k], body.size());
        }
    }
}

TEST_F(FlashFramesTest, ReadIsOneSetupAndOneTransactionPerChunk) {
    transport.answers = {SetupReply(), Chunk(1), Chunk(2), Chunk(3), Chunk(4)};
    Bytes out(128, 0);
    ASSERT_EQ(0, FlashRead(handle, kCalibrationKey, 0x3C4000, 128, out.data()));
    ASSERT_EQ(5u, transport.requests.size());
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(k + 1, out[32 * k]);
        EXPECT_EQ(k + 1, out[32 * k + 31]);
        Bytes body = transport.Body(k + 1);
        EXPECT_EQ(0x3C4000u + 32 * k, GetU32BE(&body[4]));  // new read pointer
    }
    Bytes setup = transport.Body(0);
    EXPECT_EQ(0x3B0F92C4u, GetU32BE(&setup[4]));
    EXPECT_EQ(0x3C4000u, GetU32BE(&setup[12]));
}

TEST_F(FlashFramesTest, ReadAgainAnswerRestartsTheWholeRead) {
    // The error answer on the second chunk makes the read redo the setup and both chunks, so the
    // output ends with chunks 5 and 6 and chunk 1's data is gone.
    transport.answers = {SetupReply(), Chunk(1), {2358, {}}, SetupReply(), Chunk(5), Chunk(6)};
    Bytes out(64, 0);
    ASSERT_EQ(0, FlashRead(handle, kCalibrationKey, 0x3C4000, 64, out.data()));
    EXPECT_EQ(6u, transport.requests.size());
    EXPECT_EQ(5, out[0]);
    EXPECT_EQ(6, out[32]);
}

TEST_F(FlashFramesTest, ReadAgainForeverEndsAtTheBound) {
    // Every attempt costs a setup request and a failing chunk request; the surplus answers show
    // the read stops at the bound, not at the end of the script.
    for (int i = 0; i < kFlashReadRestartLimit + 5; ++i) {
        transport.answers.push_back(SetupReply());
        transport.answers.push_back({2358, {}});
    }
    Bytes out(32, 0);
    EXPECT_EQ(2358, FlashRead(handle, kCalibrationKey, 0x3C4000, 32, out.data()));
    EXPECT_EQ(static_cast<size_t>(2 * kFlashReadRestartLimit), transport.requests.size());
}

TEST_F(FlashFramesTest, OtherErrorsEndTheRead) {
    // A connection loss after one chunk of three ends the read with that code and no setup is
    // resent, so there are three requests.
    transport.answers = {SetupReply(), Chunk(1), {QDM_CONNECTION_LOST, {}}};
    Bytes out(96, 0);
    EXPECT_EQ(QDM_CONNECTION_LOST, FlashRead(handle, kCalibrationKey, 0x3C4000, 96, out.data()));
    EXPECT_EQ(3u, transport.requests.size());
    transport.answers = {{QDM_REPLY_TIMEOUT, {}}};
    EXPECT_EQ(QDM_REPLY_TIMEOUT, FlashRead(handle, kCalibrationKey, 0x3C4000, 96, out.data()));
}

TEST_F(FlashFramesTest, EraseSendsKeyAndPageInOneTransaction) {
    ASSERT_EQ(0, FlashErase(handle, kManufacturingKey, 0x3C6000));
    ASSERT_EQ(1u, transport.requests.size());
    EXPECT_EQ((Bytes{0x01, 0xF1, 0x68, 0x02, 0xC9, 0x6A, 0x4F, 0x0B, 0x01, 0xF1, 0x7C, 0x02, 0x00,
                     0x3C, 0x60, 0x00}),
              transport.Body(0));
}

TEST_F(FlashFramesTest, UpdateOutsideOnePageIsRefusedWithoutTraffic) {
    Bytes data(12, 0);
    // 0x3C3FF8 plus 12 bytes ends at 0x3C4003, past 0x3C4000; a zero length is refused with the
    // same code.
    EXPECT_EQ(kFlashCrossesPage, FlashUpdate(handle, kIdentityKey, 0x3C3FF8, 12, data.data()));
    EXPECT_EQ(kFlashCrossesPage, FlashUpdate(handle, kIdentityKey, 0x3C3000, 0, data.data()));
    EXPECT_TRUE(transport.requests.empty());
}

}  // namespace
}  // namespace qdt
