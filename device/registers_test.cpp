/*
 * Checks the exact request bytes of the register functions through a RecordingTransport: each body
 * after the 8-byte header holds frames made of a leading 0x01, a big-endian 16-bit address, a
 * register count and the value. Refused input must leave no request behind.
 */
#include "device/registers.h"

#include <gtest/gtest.h>

#include <vector>

#include "device/recording_transport_test_util.h"
#include "dravlekm/transport.h"

namespace qdt {
namespace {

using Bytes = std::vector<uint8_t>;

class RegistersTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(0, qdm::OpenTransport(&transport, &handle)); }
    void TearDown() override { QDM_Close(handle); }

    RecordingTransport transport;
    int32_t handle = 0;
};

TEST_F(RegistersTest, ConfigureAnalogInputChannel14) {
    // Range code 0, resolution 8, negative channel 199 (kSingleEnded) and settling 1000.
    ASSERT_EQ(0, ConfigureAnalogInput(handle, 14, {0, 8, 199, 1000}));
    ASSERT_EQ(1u, transport.requests.size());
    // 9.9f = 0x411E6666 to 40028, 8 to 41514, 1000.0f = 0x447A0000 to 42028, 199 to 41014.
    EXPECT_EQ((Bytes{0x01, 0x9C, 0x5C, 0x02, 0x41, 0x1E, 0x66, 0x66,  //
                     0x01, 0xA2, 0x2A, 0x01, 0x00, 0x08,              //
                     0x01, 0xA4, 0x2C, 0x02, 0x44, 0x7A, 0x00, 0x00,  //
                     0x01, 0xA0, 0x36, 0x01, 0x00, 0xC7}),
              transport.Body(0));
}

TEST_F(RegistersTest, RangeCodesOutsideTheTableAreRefused) {
    // One code below the table, one just past its end and one far past it.
    for (int32_t code : {-1, 4, 100}) {
        EXPECT_EQ(kBadRangeCode, ConfigureAnalogInput(handle, 0, {code, 0, 0, 0})) << code;
    }
    EXPECT_TRUE(transport.requests.empty());
    // With no answers scripted, the transport replies with a bare header, which these writes
    // accept.
    for (int32_t code = 0; code < kAnalogRangeCodes; ++code) {
        EXPECT_EQ(0, ConfigureAnalogInput(handle, 0, {code, 0, 0, 0}));
    }
}

TEST_F(RegistersTest, TypedWritesSendTheValueExactly) {
    ASSERT_EQ(0, WriteU32(handle, 61800, 0xE17C0D39u));
    // 0x12345 must arrive as 0x2345.
    ASSERT_EQ(0, WriteRegister2005(handle, 0x12345));
    ASSERT_EQ(0, WriteF32(handle, 30014, 0.0f));
    ASSERT_EQ(0, WriteU16(handle, 48005, 1));
    EXPECT_EQ((Bytes{0x01, 0xF1, 0x68, 0x02, 0xE1, 0x7C, 0x0D, 0x39}), transport.Body(0));
    EXPECT_EQ((Bytes{0x01, 0x07, 0xD5, 0x01, 0x23, 0x45}), transport.Body(1));
    EXPECT_EQ((Bytes{0x01, 0x75, 0x3E, 0x02, 0x00, 0x00, 0x00, 0x00}), transport.Body(2));
    EXPECT_EQ((Bytes{0x01, 0xBB, 0x85, 0x01, 0x00, 0x01}), transport.Body(3));
}

TEST_F(RegistersTest, LibraryErrorIsPassedBack) {
    // A scripted library error comes back unchanged.
    transport.answers.push_back({QDM_CONNECTION_LOST, {}});
    EXPECT_EQ(QDM_CONNECTION_LOST, WriteU16(handle, 1, 1));
}

}  // namespace
}  // namespace qdt
