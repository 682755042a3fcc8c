// Flash operations against the simulated K5: what reaches the device's flash and
// how many transactions, erases and writes each operation costs.
#include <gtest/gtest.h>

#include <vector>

#include "device/flash.h"
#include "device/registers.h"
#include "dravlekm/QDM.h"
#include "dravlekm/transport.h"
#include "platform/fake_env.h"
#include "sim/k5_model.h"
#include "sim/model_transport.h"

namespace qdt {
namespace {

using Bytes = std::vector<uint8_t>;

class FlashModelTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(0, qdm::OpenTransport(&transport, &handle)); }
    void TearDown() override { QDM_Close(handle); }

    Bytes Stored(uint32_t address, uint32_t length) {
        Bytes b(length);
        EXPECT_EQ(0, model.ReadFlash(address, b.data(), length));
        return b;
    }
    void Store(uint32_t address, const Bytes& b) {
        ASSERT_EQ(0, model.WriteFlash(address, b.data(), static_cast<uint32_t>(b.size())));
    }

    FakeEnv env;
    ScopedEnv scoped{&env};
    sim::K5Model model;
    sim::ModelTransport transport{&model};
    int32_t handle = 0;
};

TEST_F(FlashModelTest, UpdateWithEqualDataOnlyReadsThePage) {
    Store(kSerialRecordAddress, Bytes(12, 0x5A));
    model.ResetCounters();
    Bytes same(12, 0x5A);
    EXPECT_EQ(0, FlashUpdate(handle, kIdentityKey, kSerialRecordAddress, 12, same.data()));
    sim::K5Counters c = model.Counters();
    EXPECT_EQ(129u, c.transactions);  // setup and 128 chunks
    EXPECT_EQ(0u, c.flashErases);
    EXPECT_EQ(0u, c.flashWriteChunks);
}

TEST_F(FlashModelTest, UpdateThatOnlyClearsBitsWritesWithoutErasing) {
    Store(0x3C3100, Bytes{0x77});  // elsewhere on the page: must survive
    model.ResetCounters();
    Bytes zeros(12, 0x00);
    EXPECT_EQ(0, FlashUpdate(handle, kIdentityKey, kSerialRecordAddress, 12, zeros.data()));
    sim::K5Counters c = model.Counters();
    EXPECT_EQ(0u, c.flashErases);
    EXPECT_EQ(128u, c.flashWriteChunks);
    EXPECT_EQ(zeros, Stored(kSerialRecordAddress, 12));
    EXPECT_EQ(0x77, Stored(0x3C3100, 1)[0]);
}

TEST_F(FlashModelTest, UpdateThatSetsABitErasesThenWritesTheWholePage) {
    Bytes page(kFlashPageSize, 0x00);
    Store(kSerialRecordAddress, page);
    model.ResetCounters();
    Bytes one{0x01};
    EXPECT_EQ(0, FlashUpdate(handle, kIdentityKey, kSerialRecordAddress + 5, 1, one.data()));
    sim::K5Counters c = model.Counters();
    EXPECT_EQ(1u, c.flashErases);
    EXPECT_EQ(128u, c.flashWriteChunks);
    Bytes expected = page;
    expected[5] = 0x01;
    EXPECT_EQ(expected, Stored(kSerialRecordAddress, kFlashPageSize));
}

TEST_F(FlashModelTest, WrongKeyIsADeviceErrorAndChangesNothing) {
    Bytes zeros(8, 0);
    EXPECT_EQ(sim::kDeviceErrorFlashKey,
              FlashWrite(handle, kCalibrationKey, kSerialRecordAddress, 8, zeros.data()));
    EXPECT_EQ(Bytes(8, 0xFF), Stored(kSerialRecordAddress, 8));
    Bytes out(32);
    EXPECT_EQ(sim::kDeviceErrorFlashKey,
              FlashRead(handle, kCalibrationKey, kSerialRecordAddress, 32, out.data()));
}

TEST_F(FlashModelTest, ReadRestartsOnBusyAndGivesUpAtTheBound) {
    Bytes pattern(128);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i);
    Store(kCalibrationAddress, pattern);
    sim::K5Faults faults;
    faults.busyWindowReadAt = 3;  // the third chunk read answers "read again" once
    model.SetFaults(faults);
    model.ResetCounters();
    Bytes out(128);
    ASSERT_EQ(0, FlashRead(handle, kCalibrationKey, kCalibrationAddress, 128, out.data()));
    EXPECT_EQ(pattern, out);
    EXPECT_EQ(1u + 3u + 1u + 4u, model.Counters().transactions);

    faults = sim::K5Faults{};
    faults.busyEveryWindowRead = true;
    model.SetFaults(faults);
    EXPECT_EQ(QDM_FLASH_BUSY_RETRY,
              FlashRead(handle, kCalibrationKey, kCalibrationAddress, 128, out.data()));
}

TEST_F(FlashModelTest, WriteFailureStopsWithEarlierChunksWritten) {
    sim::K5Faults faults;
    faults.failWriteAt = 2;
    model.SetFaults(faults);
    Bytes zeros(64, 0);
    EXPECT_EQ(sim::kDeviceErrorFlashWrite,
              FlashWrite(handle, kIdentityKey, kSerialRecordAddress, 64, zeros.data()));
    EXPECT_EQ(Bytes(32, 0), Stored(kSerialRecordAddress, 32));
    EXPECT_EQ(Bytes(32, 0xFF), Stored(kSerialRecordAddress + 32, 32));
}

TEST_F(FlashModelTest, ConfigureAnalogInputReachesTheRegisters) {
    ASSERT_EQ(0, ConfigureAnalogInput(handle, 14, {0, 8, 199, 1000}));
    float range = 0;
    float third = 0;
    uint16_t first = 0;
    uint16_t second = 0;
    ASSERT_EQ(0, model.GetF32(40028, &range));
    ASSERT_EQ(0, model.GetF32(42028, &third));
    ASSERT_EQ(0, model.GetU16(41514, &first));
    ASSERT_EQ(0, model.GetU16(41014, &second));
    EXPECT_EQ(9.9f, range);
    EXPECT_EQ(1000.0f, third);
    EXPECT_EQ(8, first);
    EXPECT_EQ(199, second);
}

}  // namespace
}  // namespace qdt
