// The simulated K5's identity: what a fresh unit reports, the identity record
// taken up only at a restart, the recovery header, the bad test page and the
// start-up registers, all through the station's own register and flash calls.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/byte_order.h"
#include "device/feedback.h"
#include "device/flash.h"
#include "device/registers.h"
#include "dravlekm/QDM.h"
#include "dravlekm/transport.h"
#include "platform/fake_env.h"
#include "sim/k5_model.h"
#include "sim/model_transport.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

// Members are built in declaration order, so env precedes the model that takes its address, and
// the model precedes its transport.
class K5IdentityTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(0, qdm::OpenTransport(&transport, &handle)); }
    void TearDown() override { QDM_Close(handle); }

    // Reads through the library's address read; the double holds any 32-bit serial exactly.
    uint32_t ReadSerial() {
        double value = -1;
        EXPECT_EQ(0, QDM_eReadAddress(handle, kSerialNumberRegister, QDM_UINT32, &value));
        return static_cast<uint32_t>(value);
    }
    // The MAC register's 8 bytes as the station reads them (one raw frame).
    Bytes ReadMacBytes() {
        qdt::FeedbackFrame frame;
        qdt::InitReadFrame(&frame, kMacAddressRegister, kMacAddressRegisterCount, qdt::kFrameBytes);
        EXPECT_EQ(0, qdt::FeedbackTransaction(handle, 1, &frame));
        return Bytes(frame.data, frame.data + 2 * kMacAddressRegisterCount);
    }
    // Reads the model's flash directly, without the station's flash calls or a region key.
    Bytes ReadFlashBytes(uint32_t address, uint32_t length) {
        Bytes out(length);
        EXPECT_EQ(0, model.ReadFlash(address, out.data(), length));
        return out;
    }
    // Advances the fake clock by the same downtime so the unit is back before the next read.
    void RestartAndWait() {
        model.Restart(kDefaultSoftResetDowntimeMs);
        env.Advance(kDefaultSoftResetDowntimeMs);
    }

    qdt::FakeEnv env;
    K5Model model{&env};
    ModelTransport transport{&model};
    int32_t handle = 0;
};

TEST_F(K5IdentityTest, FreshUnitReportsTheDefaultsAndAValidRecoveryHeader) {
    EXPECT_EQ(kDefaultSerialNumber, ReadSerial());
    // The default MAC after the two zero padding bytes, most significant byte first.
    EXPECT_EQ((Bytes{0, 0, 0x5A, 0x1D, 0x40, 0x00, 0x20, 0x00}), ReadMacBytes());
    EXPECT_EQ(kDefaultMacAddress,
              model.With([&](K5Parts& parts) { return parts.identity.ReportedMac(); }));

    uint8_t header[kRecoveryHeaderBytes] = {};
    // The header is read back through the station's flash call with the recovery information key,
    // just as the station sees it.
    ASSERT_EQ(0, qdt::FlashRead(handle, kRecoveryInfoKey, kRecoveryHeaderAddress,
                                kRecoveryHeaderBytes, header));
    EXPECT_EQ(kRecoveryHeaderMagic, qdt::GetU32BE(header));
    EXPECT_EQ(0x3F291D15u, qdt::GetU32BE(header + kRecoveryHeaderVersionOffset));
    // The whole header, as the loader writes it: the image's length and a zero end.
    EXPECT_EQ(kRecoveryImageLength, qdt::GetU32BE(header + 24));
    EXPECT_EQ(0u, qdt::GetU32BE(header + kRecoveryHeaderBytes - 4));
    // The identity region starts erased.
    EXPECT_EQ(Bytes(kIdentityRecordBytes, 0xFF),
              ReadFlashBytes(kIdentityRecordAddress, kIdentityRecordBytes));
}

TEST_F(K5IdentityTest, IdentityWrittenToFlashShowsOnlyAfterARestart) {
    uint8_t serialRecord[12];
    qdt::PutU32LE(serialRecord, kIdentityMarker);
    qdt::PutU32LE(serialRecord + 4, 0);
    qdt::PutU32LE(serialRecord + 8, 450012345);
    // Records go in through the station's flash update. The registers below still show the
    // defaults because the record is taken up only at a restart.
    ASSERT_EQ(0, qdt::FlashUpdate(handle, kIdentityKey, kIdentityRecordAddress, sizeof serialRecord,
                                  serialRecord));
    const uint8_t macRecord[8] = {0, 0, 0x5A, 0x1D, 0x40, 0x00, 0x20, 0x07};
    ASSERT_EQ(0, qdt::FlashUpdate(handle, kIdentityKey, kIdentityRecordAddress + kIdentityMacOffset,
                                  sizeof macRecord, macRecord));

    EXPECT_EQ(kDefaultSerialNumber, ReadSerial());
    EXPECT_EQ(kDefaultMacAddress,
              model.With([&](K5Parts& parts) { return parts.identity.ReportedMac(); }));

    RestartAndWait();
    EXPECT_EQ(450012345u, ReadSerial());
    // The record's last byte, 0x07, now ends the reported MAC.
    EXPECT_EQ((Bytes{0, 0, 0x5A, 0x1D, 0x40, 0x00, 0x20, 0x07}), ReadMacBytes());
    EXPECT_EQ(0x5A1D40002007u,
              model.With([&](K5Parts& parts) { return parts.identity.ReportedMac(); }));
}

TEST_F(K5IdentityTest, RestartShowsWhatTheRecordHolds) {
    struct Case {
        const char* what;
        bool storeSerial;
        uint32_t serial;
        bool storeMac;
        uint64_t mac;
        uint32_t wantSerial;
        uint64_t wantMac;
    };
    // The MAC wider than 48 bits is masked when stored, so only its low six bytes come back.
    const Case cases[] = {
        {"erased record", false, 0, false, 0, kDefaultSerialNumber, kDefaultMacAddress},
        {"serial only", true, 450010009, false, 0, 450010009, kDefaultMacAddress},
        {"MAC only", false, 0, true, 0x5A1D40002100, kDefaultSerialNumber, 0x5A1D40002100},
        {"erased serial word", true, kErasedSerialNumber, false, 0, kDefaultSerialNumber,
         kDefaultMacAddress},
        {"MAC wider than 48 bits", false, 0, true, 0x1234567890ABCDEF, kDefaultSerialNumber,
         0x567890ABCDEF},
    };
    // Each case builds a fresh unit on the shared clock, so one case's flash cannot leak into the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        K5Model unit{&env};
        // Serial 1 and MAC 2 are preset so that a restart that loads the defaults can be told
        // apart from one that loads nothing.
        unit.With([&](K5Parts& parts) {
            parts.identity.SetReportedSerial(1);
            parts.identity.SetReportedMac(2);
        });
        if (c.storeSerial)
            unit.With([&](K5Parts& parts) { parts.identity.StoreSerialRecord(c.serial); });
        if (c.storeMac) unit.With([&](K5Parts& parts) { parts.identity.StoreMacRecord(c.mac); });
        // Storing the records alone leaves the reported serial unchanged.
        EXPECT_EQ(1u, unit.With([&](K5Parts& parts) { return parts.identity.ReportedSerial(); }));
        ModelTransport unitTransport(&unit);
        int32_t unitHandle = 0;
        ASSERT_EQ(0, qdm::OpenTransport(&unitTransport, &unitHandle));
        // The restart has zero downtime, and the serial is read straight after it through the
        // handle opened before.
        unit.Restart(0);
        double value = 0;
        EXPECT_EQ(0, QDM_eReadAddress(unitHandle, kSerialNumberRegister, QDM_UINT32, &value));
        EXPECT_EQ(c.wantSerial, static_cast<uint32_t>(value));
        EXPECT_EQ(c.wantMac,
                  unit.With([&](K5Parts& parts) { return parts.identity.ReportedMac(); }));
        // Closed before the case's unit and transport go out of scope at the end of the loop body.
        QDM_Close(unitHandle);
    }
}

TEST_F(K5IdentityTest, SerialRecordWithoutItsMarkerIsNotTakenUp) {
    uint8_t record[12];
    // A zero marker word makes the serial invalid even though the serial field itself is set.
    qdt::PutU32LE(record, 0);  // no marker
    qdt::PutU32LE(record + 4, 0);
    qdt::PutU32LE(record + 8, 450012345);
    // Written straight into the model's flash, without the station's region key.
    model.WriteFlash(kIdentityRecordAddress, record, sizeof record);
    RestartAndWait();
    EXPECT_EQ(kDefaultSerialNumber, ReadSerial());
}

TEST_F(K5IdentityTest, StoredRecordsHaveTheStationsLayout) {
    model.With([&](K5Parts& parts) {
        parts.identity.StoreSerialRecord(0x1AD29B92);
        parts.identity.StoreMacRecord(0x123456789ABC);
    });
    // The marker, a zero word and the serial are each little-endian, so the serial's bytes come
    // out reversed: 92 9B D2 1A.
    EXPECT_EQ((Bytes{0x08, 0xBE, 0xE1, 0x7D, 0, 0, 0, 0, 0x92, 0x9B, 0xD2, 0x1A}),
              ReadFlashBytes(kIdentityRecordAddress, 12));
    // Two zero bytes, then the MAC most significant byte first.
    EXPECT_EQ((Bytes{0, 0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}),
              ReadFlashBytes(kIdentityRecordAddress + kIdentityMacOffset, 8));
}

TEST_F(K5IdentityTest, BadTestPageReadsErasedAfterProgramming) {
    Bytes pattern(32);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i);
    model.With([&](K5Parts& parts) { parts.identity.SetBadFlashTestPage(true); });
    ASSERT_EQ(0, qdt::FlashErase(handle, kWebPagesKey, kFlashTestPage));
    // Programming reports success, yet the page reads back erased; only the read-back shows the
    // fault.
    EXPECT_EQ(0, qdt::FlashWrite(handle, kWebPagesKey, kFlashTestPage, 32, pattern.data()));
    EXPECT_EQ(Bytes(32, 0xFF), ReadFlashBytes(kFlashTestPage, 32));
    // Other pages of the region program normally.
    const uint32_t neighbour = kFlashTestPage - kFlashPageSize;
    ASSERT_EQ(0, qdt::FlashErase(handle, kWebPagesKey, neighbour));
    EXPECT_EQ(0, qdt::FlashWrite(handle, kWebPagesKey, neighbour, 32, pattern.data()));
    EXPECT_EQ(pattern, ReadFlashBytes(neighbour, 32));

    model.With([&](K5Parts& parts) { parts.identity.SetBadFlashTestPage(false); });
    // There is no erase before this write. The bad-page write left the page erased, so programming
    // works once the fault is cleared.
    EXPECT_EQ(0, qdt::FlashWrite(handle, kWebPagesKey, kFlashTestPage, 32, pattern.data()));
    EXPECT_EQ(pattern, ReadFlashBytes(kFlashTestPage, 32));
}

TEST_F(K5IdentityTest, ScenarioSettersShowInTheIdentificationRegisters) {
    model.With([&](K5Parts& parts) {
        parts.identity.SetProductId(5.1f);
        parts.identity.SetEdition(true, false);
        parts.identity.SetHardwareVersion(1.5f);
        parts.identity.SetFirmwareVersion(1.0216f);
        parts.identity.SetBootloaderVersion(0.9499f);
        parts.identity.SetFlashChip(74, kFlashFlagUnknownChip);
        parts.identity.SetRecoveryVersion(0.5f);
    });

    qdt::FeedbackFrame frames[7];
    const int32_t addresses[] = {60000, 60010, 60002, 60004, 60006, 60040, 60100};
    // Seven two-register reads go in one transaction, in an order unlike the register addresses.
    // Floats are read as u32 and converted from their bits.
    for (int i = 0; i < 7; ++i) qdt::InitReadFrame(&frames[i], addresses[i], 2, qdt::kFrameU32);
    ASSERT_EQ(0, qdt::FeedbackTransaction(handle, 7, frames));
    EXPECT_EQ(5.1f, qdt::FloatFromBits(frames[0].asU32[0]));
    // Only the Max bit is set: no card is inserted, so the SD bit stays clear.
    EXPECT_EQ(kHardwareIdMaxFlag, frames[1].asU32[0]);
    EXPECT_EQ(1.5f, qdt::FloatFromBits(frames[2].asU32[0]));
    EXPECT_EQ(1.0216f, qdt::FloatFromBits(frames[3].asU32[0]));
    EXPECT_EQ(0.9499f, qdt::FloatFromBits(frames[4].asU32[0]));
    EXPECT_EQ(74u, frames[5].asU32[0]);
    EXPECT_EQ(kFlashFlagUnknownChip, frames[6].asU32[0]);
    // 0.5 in single precision is 0x3F000000, stored big-endian.
    EXPECT_EQ((Bytes{0x3F, 0x00, 0x00, 0x00}),
              ReadFlashBytes(kRecoveryHeaderAddress + kRecoveryHeaderVersionOffset, 4));

    model.With([&](K5Parts& parts) { parts.identity.SetEdition(false, true); });
    uint32_t flags = 0;
    // Reads the stored register straight from the model, not through the station.
    model.GetU32(60010, &flags);
    EXPECT_EQ(kHardwareIdWiFiFlag, flags);
}

TEST_F(K5IdentityTest, StartupRegistersTakeTheStationsWrites) {
    // Each write to these start-up registers must succeed; only 48005 is read back, directly from
    // the model.
    EXPECT_EQ(0, qdt::WriteU32(handle, 4990, 0));
    EXPECT_EQ(0, qdt::WriteU16(handle, 48005, 1));
    EXPECT_EQ(0, qdt::WriteU16(handle, 48003, 1));
    EXPECT_EQ(0, qdt::WriteU16(handle, 48004, 0));
    EXPECT_EQ(0, qdt::WriteU16(handle, 43990, 1));
    EXPECT_EQ(0, qdt::WriteF32(handle, 30014, 0.0f));
    uint16_t value = 0;
    model.GetU16(48005, &value);
    EXPECT_EQ(1, value);
}

}  // namespace
}  // namespace sim
