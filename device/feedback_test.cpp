/*
 * Checks FeedbackTransaction's wire bytes and error handling against a RecordingTransport opened
 * as a library handle; the transport keeps each request and replies with answers the test pushes.
 * The tests compare request bytes, show which frames a reply fills, and confirm that refused
 * batches send nothing and that failed exchanges leave frame data as it was. A separate test
 * covers InitWriteFrame's conversions without a transport.
 */
#include "device/feedback.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "device/recording_transport_test_util.h"
#include "dravlekm/QDM.h"
#include "dravlekm/transport.h"

namespace qdt {
namespace {

using Bytes = std::vector<uint8_t>;

class FeedbackTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(0, qdm::OpenTransport(&transport, &handle)); }
    void TearDown() override { QDM_Close(handle); }

    RecordingTransport transport;
    int32_t handle = 0;
};

TEST_F(FeedbackTest, ReadFrameRequestBytes) {
    FeedbackFrame frame;
    InitReadFrame(&frame, 60000, 2, kFrameU32);
    transport.answers.push_back({0, {0x12, 0x34, 0x56, 0x78}});
    ASSERT_EQ(0, FeedbackTransaction(handle, 1, &frame));
    ASSERT_EQ(1u, transport.requests.size());
    // After the id come: protocol 0, length 6 (unit, function and one four-byte block), unit 0,
    // function 0x4C = 76, read flag 0, address 0xEA60 = 60000 and count 2.
    const Bytes& request = transport.requests[0];
    // Bytes 0-1 carry the library's transaction id; the rest is the station's packet.
    EXPECT_EQ((Bytes{0x00, 0x00, 0x00, 0x06, 0x00, 0x4C, 0x00, 0xEA, 0x60, 0x02}),
              Bytes(request.begin() + 2, request.end()));
    // The four reply bytes arrive big-endian and are stored as one u32.
    EXPECT_EQ(0x12345678u, frame.asU32[0]);
}

TEST_F(FeedbackTest, WriteFrameEncodings) {
    struct Case {
        int32_t type;
        int32_t count;
        double value;
        Bytes block;
    };
    // Address 2005 is 0x07D5 in every block. 3000000000 is 0xB2D05E00 and -1.0f is 0xBF800000. The
    // byte frame keeps only 0xAB of 0x1AB, followed by a zero byte.
    const Case cases[] = {
        {kFrameU16, 1, 0x1234, {0x01, 0x07, 0xD5, 0x01, 0x12, 0x34}},
        {kFrameF32, 2, 0.0, {0x01, 0x07, 0xD5, 0x02, 0x00, 0x00, 0x00, 0x00}},
        {kFrameF32, 2, -1.0, {0x01, 0x07, 0xD5, 0x02, 0xBF, 0x80, 0x00, 0x00}},
        {kFrameU32, 2, 3000000000.0, {0x01, 0x07, 0xD5, 0x02, 0xB2, 0xD0, 0x5E, 0x00}},
        {kFrameBytes, 1, 0x1AB, {0x01, 0x07, 0xD5, 0x01, 0xAB, 0x00}},
    };
    for (const Case& c : cases) {
        transport.requests.clear();
        FeedbackFrame frame;
        InitWriteFrame(&frame, 2005, c.count, c.type, c.value);
        ASSERT_EQ(0, FeedbackTransaction(handle, 1, &frame)) << c.type;
        EXPECT_EQ(c.block, transport.Body(0)) << c.type << " " << c.value;
        const Bytes& request = transport.requests[0];
        // The MBAP length counts the bytes after it, so it equals the request size less the six
        // bytes of id, protocol and length.
        EXPECT_EQ(request.size() - 6, static_cast<size_t>(GetU16BE(request.data() + 4)));
    }
}

TEST_F(FeedbackTest, MixedBatchGetsOnlyTheReadsBack) {
    FeedbackFrame frames[4];
    InitWriteFrame(&frames[0], 100, 1, kFrameU16, 7);
    InitReadFrame(&frames[1], 200, 1, kFrameU16);
    InitWriteFrame(&frames[2], 300, 2, kFrameF32, 1.5);
    InitReadFrame(&frames[3], 400, 2, kFrameF32);
    // Only the two reads get data back, in frame order: 0x0100 for the u16 read and the float bits
    // of pi for the F32 read.
    transport.answers.push_back({0, {0x01, 0x00, 0x40, 0x49, 0x0F, 0xDB}});
    ASSERT_EQ(0, FeedbackTransaction(handle, 4, frames));
    EXPECT_EQ(256, frames[1].asU16[0]);
    EXPECT_FLOAT_EQ(3.14159274f, frames[3].asF32[0]);
    // Each block is direction, address and count, then the write data: 7 as 00 07, and 1.5f as 3F
    // C0 00 00. Reads carry no data.
    EXPECT_EQ((Bytes{0x01, 0x00, 0x64, 0x01, 0x00, 0x07, 0x00, 0x00, 0xC8, 0x01, 0x01,
                     0x01, 0x2C, 0x02, 0x3F, 0xC0, 0x00, 0x00, 0x00, 0x01, 0x90, 0x02}),
              transport.Body(0));
}

TEST_F(FeedbackTest, FailedOrShortExchangeLeavesReadFramesUntouched) {
    struct Case {
        RecordingTransport::Answer answer;
        int32_t expected;
    };
    // Library codes come back unchanged; 2358 is the device's "read again" answer.
    const Case cases[] = {
        {{QDM_REPLY_TIMEOUT, {}}, QDM_REPLY_TIMEOUT},
        {{2358, {}}, 2358},
        {{0, {0x01}}, kFeedbackShortReply},  // one byte where four are due
    };
    for (const Case& c : cases) {
        FeedbackFrame frame;
        InitReadFrame(&frame, 60000, 2, kFrameU32);
        // The marker bytes reveal any write into data, which InitReadFrame had zeroed.
        std::memset(frame.data, 0xA5, 8);
        transport.answers.push_back(c.answer);
        EXPECT_EQ(c.expected, FeedbackTransaction(handle, 1, &frame));
        for (int i = 0; i < 8; ++i) EXPECT_EQ(0xA5, frame.data[i]);
    }
}

TEST_F(FeedbackTest, BatchesThatCannotBeSentAreRefusedBeforeSending) {
    static FeedbackFrame frames[7];
    // Six 255-register writes: 8 + 6 * (4 + 510) bytes, past the 1536-byte packet.
    for (int i = 0; i < 6; ++i) InitWriteFrame(&frames[i], 1000 * i, 255, kFrameBytes, 0);
    EXPECT_EQ(kFeedbackRequestTooLong, FeedbackTransaction(handle, 6, frames));
    // Three 255-register reads: the request fits, the reply would not.
    for (int i = 0; i < 3; ++i) InitReadFrame(&frames[i], 1000 * i, 255, kFrameBytes);
    // The reply needs 8 + 3 * 510 = 1538 bytes, two over the packet, while the request is only 8 +
    // 3 * 4 = 20.
    EXPECT_EQ(kFeedbackReplyTooLong, FeedbackTransaction(handle, 3, frames));
    // Exactly full: 8 + 3 * (4 + 2 * 252 ) = 1532 request bytes.
    for (int i = 0; i < 3; ++i) InitWriteFrame(&frames[i], 1000 * i, 252, kFrameBytes, 0);
    EXPECT_EQ(0, FeedbackTransaction(handle, 3, frames));
    // Only the last batch reached the transport; the two refused ones sent nothing.
    EXPECT_EQ(1u, transport.requests.size());
}

TEST_F(FeedbackTest, MalformedFramesAreRefused) {
    struct Case {
        int32_t direction;
        int32_t type;
        int32_t count;
    };
    // The cases cover a direction outside 1..2, a type outside 0..3, a count outside 1..255, an
    // odd U32 count and a one-register F32 write.
    const Case cases[] = {{0, kFrameU16, 1},          {3, kFrameU16, 1},
                          {kFrameRead, 4, 1},         {kFrameRead, -1, 1},
                          {kFrameRead, kFrameU16, 0}, {kFrameRead, kFrameU16, 256},
                          {kFrameRead, kFrameU32, 3}, {kFrameWrite, kFrameF32, 1}};
    for (const Case& c : cases) {
        FeedbackFrame frame;
        // Starting from a valid read frame means each case breaks only the fields it sets.
        InitReadFrame(&frame, 1, 1, kFrameU16);
        frame.direction = c.direction;
        frame.type = c.type;
        frame.count = c.count;
        EXPECT_EQ(kFeedbackBadFrame, FeedbackTransaction(handle, 1, &frame))
            << c.direction << " " << c.type << " " << c.count;
    }
    FeedbackFrame unset;  // views never set
    unset.direction = kFrameRead;
    unset.type = kFrameU16;
    unset.count = 1;
    // Null views make FrameValid refuse a frame whose other fields are good.
    EXPECT_EQ(kFeedbackBadFrame, FeedbackTransaction(handle, 1, &unset));
    EXPECT_TRUE(transport.requests.empty());
}

TEST(InitWriteFrameTest, Conversions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        int32_t type;
        double value;
        uint32_t u32;   // for type 2
        uint16_t u16;   // for type 1
        uint8_t byte0;  // for type 0
    };
    // Traced: -5, NaN, 2^32 and -1 all frame as all ones. 4294967295.0 is below 2^32 and casts to
    // 0xFFFFFFFF. -0.5 gives 0, and 7.9 truncates to 7. 70000.7 becomes 70000, which is 4464 in 16
    // bits. For u16, -1.0 gives 0xFFFF. For bytes, 0x1FF gives 0xFF, and -2.9 becomes -2, which is
    // 0xFE.
    const Case cases[] = {
        {kFrameU32, -5.0, 0xFFFFFFFFu, 0, 0},
        {kFrameU32, 4294967295.0, 0xFFFFFFFFu, 0, 0},
        {kFrameU32, 3000000000.0, 3000000000u, 0, 0},
        {kFrameU32, nan, 0xFFFFFFFFu, 0, 0},
        {kFrameU32, -0.5, 0, 0, 0},
        {kFrameU32, 4294967296.0, 0xFFFFFFFFu, 0, 0},
        {kFrameU32, -1.0, 0xFFFFFFFFu, 0, 0},
        {kFrameU32, 7.9, 7, 0, 0},
        {kFrameU16, 70000.7, 0, 70000 & 0xFFFF, 0},
        {kFrameU16, -1.0, 0, 0xFFFF, 0},
        {kFrameBytes, 0x1FF, 0, 0, 0xFF},
        {kFrameBytes, -2.9, 0, 0, 0xFE},
    };
    for (const Case& c : cases) {
        FeedbackFrame frame;
        // Every case uses count 2; InitWriteFrame does not check the count against the type.
        InitWriteFrame(&frame, 5, 2, c.type, c.value);
        EXPECT_EQ(kFrameWrite, frame.direction);
        EXPECT_EQ(static_cast<void*>(frame.data), static_cast<void*>(frame.asU16));
        EXPECT_EQ(static_cast<void*>(frame.data), static_cast<void*>(frame.asF32));
        if (c.type == kFrameU32) {
            EXPECT_EQ(c.u32, frame.asU32[0]) << c.value;
        } else if (c.type == kFrameU16) {
            EXPECT_EQ(c.u16, frame.asU16[0]) << c.value;
        } else {
            EXPECT_EQ(c.byte0, frame.data[0]) << c.value;
        }
    }
    FeedbackFrame f;
    // 0.1 narrowed to float equals the float literal 0.1f.
    InitWriteFrame(&f, 5, 2, kFrameF32, 0.1);
    EXPECT_EQ(0.1f, f.asF32[0]);
}

}  // namespace
}  // namespace qdt
