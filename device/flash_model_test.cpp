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

    // These helpers read and write the model's flash directly, not through the handle.
    Bytes Stored(uint32_t address, uint32_t length) {
        Bytes b(length);
        EXPECT_EQ(0, model.ReadFlash(address, b.data(), length));
        return b;
    }
    void Store(uint32_t address, const Bytes& b) {
        ASSERT_EQ(0, model.WriteFlash(address, b.data(), static_cast<uint32_t>(b.size())));
    }

    FakeEnv env;
    sim::K5Model model{&env};
    sim::ModelTransport transport{&model};
    int32_t handle = 0;
};

TEST_F(FlashModelTest, UpdateWithEqualDataOnlyReadsThePage) {
    Store(kSerialRecordAddress, Bytes(12, 0x5A));
    model.ResetCounters();
    Bytes same(12, 0x5A);
    EXPECT_EQ(0, FlashUpdate(handle, kIdentityKey, kSerialRecordAddress, 12, same.data()));
    sim::K5Counters c = model.Counters();
    // 129 is one read setup plus 4096 / 32 = 128 window reads; no erase or write follows, because
    // the plan found no change.
    EXPECT_EQ(129u, c.transactions);  // setup and 128 chunks
    EXPECT_EQ(0u, c.flashErases);
    EXPECT_EQ(0u, c.flashWriteChunks);
}

TEST_F(FlashModelTest, UpdateThatOnlyClearsBitsWritesWithoutErasing) {
    // 0x3C3100 lies on the same page as the record at 0x3C3000.
    Store(0x3C3100, Bytes{0x77});  // elsewhere on the page: must survive
    model.ResetCounters();
    Bytes zeros(12, 0x00);
    EXPECT_EQ(0, FlashUpdate(handle, kIdentityKey, kSerialRecordAddress, 12, zeros.data()));
    sim::K5Counters c = model.Counters();
    EXPECT_EQ(0u, c.flashErases);
    // Only clearing bits needs no erase, yet the whole page is written back: 128 chunks of 32
    // bytes.
    EXPECT_EQ(128u, c.flashWriteChunks);
    EXPECT_EQ(zeros, Stored(kSerialRecordAddress, 12));
    // The other byte survives because the page buffer read before the write carries it.
    EXPECT_EQ(0x77, Stored(0x3C3100, 1)[0]);
}

TEST_F(FlashModelTest, UpdateThatSetsABitErasesThenWritesTheWholePage) {
    Bytes page(kFlashPageSize, 0x00);
    Store(kSerialRecordAddress, page);
    model.ResetCounters();
    Bytes one{0x01};
    // Setting bit 0 of a zero byte needs an erase, after which the page is programmed whole, so
    // the other 4095 zeros come back.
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
    // With the calibration key the first chunk's transaction fails, so nothing is programmed and
    // the erased 0xFF bytes remain.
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
    // Traced: the setup, two good windows and the busy third; then a fresh setup and all four
    // windows again, giving 1 + 3 + 1 + 4 = 9 transactions.
    EXPECT_EQ(1u + 3u + 1u + 4u, model.Counters().transactions);

    faults = sim::K5Faults{};
    // Every window read answers busy, so each pass restarts until the restart limit ends the read.
    faults.busyEveryWindowRead = true;
    model.SetFaults(faults);
    EXPECT_EQ(QDM_FLASH_BUSY_RETRY,
              FlashRead(handle, kCalibrationKey, kCalibrationAddress, 128, out.data()));
}

TEST_F(FlashModelTest, WriteFailureStopsWithEarlierChunksWritten) {
    sim::K5Faults faults;
    // The second chunk's write fails; the first 32 bytes are already zero, and FlashWrite does not
    // undo them.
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

// A checked update against the unit's flash faults. The page holds a record
// (zeros at the serial record's place) and a neighbour byte further on; the
// update writes 12 bytes that need an erase.
TEST_F(FlashModelTest, CheckedUpdateLeavesThePageAsWrittenOrSaysWhereItDiffers) {
    // The neighbour sits 0x100 past the record start: on the same page, but outside the 12 bytes
    // written.
    constexpr uint32_t kNeighbour = kSerialRecordAddress + 0x100;
    const sim::FlashBitFault none;
    struct Case {
        const char* name;
        sim::FlashBitFault weakBit;
        sim::FlashBitFault readFlip;
        int32_t result;
        uint32_t differsAt;
    };
    const Case cases[] = {
        {"no fault", none, none, 0, 0},
        // The first program over the byte leaves bit 0 at 1; the second takes.
        {"weak cell in the record, once", {kSerialRecordAddress + 8, 0x01, 1}, none, 0, 0},
        // The page is erased and written again, so the neighbour is programmed too.
        {"weak cell in the neighbour, once", {kNeighbour, 0x40, 1}, none, 0, 0},
        {"dead cell in the record",
         {kSerialRecordAddress + 8, 0x01, 0},
         none,
         kFlashReadBackDiffers,
         kSerialRecordAddress + 8},
        // The page read sees the neighbour's bit 0 as 1, which the erase and
        // rewrite would store; a second read disagrees and a third settles it.
        {"misread neighbour in the first read", none, {kNeighbour, 0x01, 1}, 0, 0},
    };
    // Against the zeroed record these bytes need bits raised, so every case erases the page.
    const Bytes data{0x08, 0xBE, 0xE1, 0x7D, 0, 0, 0, 0, 0x92, 0x9B, 0xD2, 0x1A};
    for (const Case& c : cases) {
        // Each case rebuilds the page as all 0xFF, then zeroes the record and stores the
        // neighbour, so one case's faults and writes cannot carry into the next.
        Store(kSerialRecordAddress, Bytes(kFlashPageSize, 0xFF));
        Store(kSerialRecordAddress, Bytes(12, 0x00));
        Store(kNeighbour, Bytes{0x76});
        sim::K5Faults faults;
        faults.weakBit = c.weakBit;
        faults.readFlip = c.readFlip;
        model.SetFaults(faults);
        FlashDifference difference;
        EXPECT_EQ(c.result, FlashUpdateChecked(handle, kIdentityKey, kSerialRecordAddress, 12,
                                               data.data(), &difference))
            << c.name;
        // The neighbour must read 0x76 after every case: the erase wipes it, and only the page
        // buffer brings it back.
        EXPECT_EQ(0x76, Stored(kNeighbour, 1)[0]) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(data, Stored(kSerialRecordAddress, 12)) << c.name;
        } else {
            EXPECT_EQ(c.differsAt, difference.address) << c.name;
            EXPECT_EQ(0x92, difference.wanted) << c.name;
            // The dead cell keeps bit 0 at 1, so 0x92 reads back as 0x93 after both passes.
            EXPECT_EQ(0x93, difference.held) << c.name;
        }
    }
    model.SetFaults(sim::K5Faults{});
}

// The faults the checked update mends, against the plain update: a weak cell
// stays in the record, and a neighbour misread in the page read is written back.
TEST_F(FlashModelTest, PlainUpdateKeepsAWeakCellAndWritesAMisreadBack) {
    constexpr uint32_t kNeighbour = kSerialRecordAddress + 0x100;
    const Bytes data{0x08, 0xBE, 0xE1, 0x7D, 0, 0, 0, 0, 0x92, 0x9B, 0xD2, 0x1A};
    sim::K5Faults faults;
    faults.weakBit = {kSerialRecordAddress + 8, 0x01, 1};
    model.SetFaults(faults);
    EXPECT_EQ(0, FlashUpdate(handle, kIdentityKey, kSerialRecordAddress, 12, data.data()));
    // With no read-back, the weak cell's bit stays at 1: 0x92 is stored as 0x93.
    EXPECT_EQ(0x93, Stored(kSerialRecordAddress + 8, 1)[0]);

    Store(kNeighbour, Bytes{0x76});
    faults = sim::K5Faults{};
    faults.readFlip = {kNeighbour, 0x02, 1};  // read as 0x74
    model.SetFaults(faults);
    const Bytes zeros(4, 0x00);
    // Bytes +12 to +15 are still 0xFF, so writing zeros there only clears bits and needs no erase.
    // The page buffer carries the misread 0x74 over the stored 0x76, and since that only clears
    // bit 1, the programming makes it stick.
    EXPECT_EQ(0, FlashUpdate(handle, kIdentityKey, kSerialRecordAddress + 12, 4, zeros.data()));
    EXPECT_EQ(0x74, Stored(kNeighbour, 1)[0]);
    model.SetFaults(sim::K5Faults{});
}

TEST_F(FlashModelTest, CompareReadsAShortTailWhole) {
    Bytes data(40);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    // The 40 bytes end 8 bytes into the second 32-byte chunk.
    Store(kCalibrationLogAddress, data);
    FlashDifference difference;
    EXPECT_EQ(0, FlashCompare(handle, kCalibrationLogKey, kCalibrationLogAddress, 40, data.data(),
                              &difference));
    // Offset 38 lies in that tail, so this difference is found only because the tail chunk is read
    // whole; the flash holds 38 there.
    data[38] = 0x55;
    EXPECT_EQ(kFlashReadBackDiffers,
              FlashCompare(handle, kCalibrationLogKey, kCalibrationLogAddress, 40, data.data(),
                           &difference));
    EXPECT_EQ(kCalibrationLogAddress + 38, difference.address);
    EXPECT_EQ(0x55, difference.wanted);
    EXPECT_EQ(38, difference.held);
}

}  // namespace
}  // namespace qdt
