// The simulated K5's network side through its registers and the library: WiFi
// association and addresses, the interface register, Ethernet reconfiguration
// and its faults, and the stream in-process on the fake clock.
#include <gtest/gtest.h>

#include <cstring>

#include "device/feedback.h"
#include "device/registers.h"
#include "dravlekm/QDM.h"
#include "dravlekm/library.h"
#include "dravlekm/library_test_util.h"
#include "dravlekm/transport.h"
#include "platform/fake_env.h"
#include "sim/k5_model.h"
#include "sim/model_transport.h"

namespace sim {
namespace {

constexpr uint32_t kAddress10002 = 0x0A000002;  // 10.0.0.2

// Each test builds its own fake clock, model and USB-side transport; members are constructed in
// declaration order, so env exists before model takes its address, and model before usb does.
class K5NetworkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The edition is set before the handle opens; WiFiFaultsAndAUnitWithoutTheModule shows
        // that clearing the second flag makes the WiFi status read idle.
        model.With([&](K5Parts& parts) { parts.identity.SetEdition(true, true); });
        Open(qdm::kDefaultStreamTimeoutMs);
    }
    void TearDown() override { qdm_test::CloseAndRestore(handle); }
    // Opens handle on the model's USB side with the fake clock and a stream time-out.
    void Open(int32_t streamTimeoutMs) {
        // A failing ASSERT here returns only from Open, not from the SetUp or test that called it.
        ASSERT_EQ(0, qdm_test::OpenWithStreamTimeout(&usb, &env, streamTimeoutMs, &handle));
    }

    // Reads through the library as a double and casts; a failed read records a failure and yields
    // 0. It takes its own handle so that other connections can be read too.
    uint32_t ReadU32(int32_t h, int32_t address) {
        double value = 0;
        EXPECT_EQ(0, QDM_eReadAddress(h, address, QDM_UINT32, &value));
        return static_cast<uint32_t>(value);
    }
    void WriteText(int32_t address, const char* text) {
        qdt::FeedbackFrame frame;
        qdt::InitWriteFrame(&frame, address, kWiFiTextRegisters, qdt::kFrameBytes, 0);
        // Only the characters are copied, not the terminating NUL; the rest of the frame holds
        // whatever InitWriteFrame put there.
        std::memcpy(frame.data, text, std::strlen(text));
        ASSERT_EQ(0, qdt::FeedbackTransaction(handle, 1, &frame));
    }
    // Writes the WiFi settings and applies them, as the station does.
    void ApplyWiFi(const char* ssid, const char* pass, uint16_t dhcp, uint32_t address) {
        // The apply command goes last, after all four settings are in place; one call counts as
        // one SSID write and one apply in the network state.
        WriteText(kWiFiSsidRegister, ssid);
        WriteText(kWiFiPassRegister, pass);
        ASSERT_EQ(0, qdt::WriteU32(handle, kWiFiStaticAddressRegister, address));
        ASSERT_EQ(0, qdt::WriteU16(handle, kWiFiDhcpRegister, dhcp));
        ASSERT_EQ(0, qdt::WriteU32(handle, kWiFiApplyRegister, kWiFiApplyCommand));
    }
    RequestContext Tag(int32_t tag) {
        RequestContext context;
        // Only the interface tag is set; the other request fields keep their defaults.
        context.interfaceTag = tag;
        return context;
    }

    qdt::FakeEnv env;
    K5Model model{&env};
    ModelTransport usb{&model};
    int32_t handle = 0;
};

TEST_F(K5NetworkTest, WiFiAssociatesAfterItsDelayWithTheAccessPointsSettings) {
    model.With([&](K5Parts& parts) {
        parts.network.SetWiFiAccessPoint("QDTestNet", "secret");
        parts.network.SetWiFiAssociationDelay(5000);
    });
    EXPECT_EQ(kWiFiStatusIdle, ReadU32(handle, kWiFiStatusRegister));
    // Texts from a settings line keep their line ends; the unit takes them up to there.
    ApplyWiFi("QDTestNet\n", "secret\n", 0, kAddress10002);
    // Straight after apply the unit is associating, with no address and the WiFi interface down.
    EXPECT_EQ(kWiFiStatusAssociating, ReadU32(handle, kWiFiStatusRegister));
    EXPECT_EQ(0u, ReadU32(handle, kWiFiAddressRegister));
    EXPECT_FALSE(model.InterfaceUp(kInterfaceTagWiFi));
    // With a 5000 ms delay, 4999 ms is still short; the next millisecond reaches the delay exactly
    // and association completes.
    env.Advance(4999);
    EXPECT_EQ(kWiFiStatusAssociating, ReadU32(handle, kWiFiStatusRegister));
    env.Advance(1);
    EXPECT_EQ(kWiFiStatusAssociated, ReadU32(handle, kWiFiStatusRegister));
    EXPECT_TRUE(model.InterfaceUp(kInterfaceTagWiFi));
    // Static address: the one written.
    EXPECT_EQ(kAddress10002, ReadU32(handle, kWiFiAddressRegister));
    const K5NetworkState state = model.With([&](K5Parts& parts) { return parts.network.State(); });
    EXPECT_STREQ("QDTestNet", state.ssid);
    EXPECT_STREQ("secret", state.pass);
    EXPECT_EQ(1, state.ssidWrites);
    EXPECT_EQ(1, state.applies);

    // A wrong pass phrase finds no access point.
    ApplyWiFi("QDTestNet", "wrong", 0, kAddress10002);
    env.Advance(5000);
    EXPECT_EQ(kWiFiStatusNoAccessPoint, ReadU32(handle, kWiFiStatusRegister));
}

TEST_F(K5NetworkTest, WiFiFaultsAndAUnitWithoutTheModule) {
    K5NetworkFaults faults;
    faults.wifiNeverAssociates = true;
    model.With([&](K5Parts& parts) { parts.network.SetFaults(faults); });
    // DHCP is on and no static address is given; with the never-associates fault, an hour of
    // station clock still leaves the unit associating.
    ApplyWiFi("Net", "pass", 1, 0);
    env.Advance(3600 * 1000);
    EXPECT_EQ(kWiFiStatusAssociating, ReadU32(handle, kWiFiStatusRegister));

    // With the fault cleared and no new apply or time step, the earlier apply now reads as
    // associated, but only while the edition includes WiFi.
    model.With([&](K5Parts& parts) { parts.network.SetFaults(K5NetworkFaults{}); });
    model.With([&](K5Parts& parts) { parts.identity.SetEdition(true, false); });
    EXPECT_EQ(kWiFiStatusIdle, ReadU32(handle, kWiFiStatusRegister));
    model.With([&](K5Parts& parts) { parts.identity.SetEdition(true, true); });
    EXPECT_EQ(kWiFiStatusAssociated, ReadU32(handle, kWiFiStatusRegister));

    model.With([&](K5Parts& parts) { parts.network.SetWiFiVersion(3.11f); });
    qdt::FeedbackFrame frame;
    // The version is read as one f32 over two registers and compared exactly against the same
    // float literal.
    qdt::InitReadFrame(&frame, kWiFiVersionRegister, 2, qdt::kFrameF32);
    ASSERT_EQ(0, qdt::FeedbackTransaction(handle, 1, &frame));
    EXPECT_EQ(3.11f, frame.asF32[0]);
}

TEST_F(K5NetworkTest, DhcpHandsOutItsAddressesInTurn) {
    const uint32_t leases[] = {0x0A000007, 0x0A000008};
    model.With([&](K5Parts& parts) {
        // Two leases and no association delay, so the unit is associated as soon as apply is
        // written.
        parts.network.SetWiFiDhcpAddresses(leases, 2);
        parts.network.SetWiFiAssociationDelay(0);
    });
    // With DHCP on, the static address written here is not what the unit reports.
    ApplyWiFi("Net", "pass", 1, kAddress10002);
    // Successive reads give the leases in order; once they run out, the last one keeps being
    // returned.
    EXPECT_EQ(0x0A000007u, ReadU32(handle, kWiFiAddressRegister));
    EXPECT_EQ(0x0A000008u, ReadU32(handle, kWiFiAddressRegister));
    EXPECT_EQ(0x0A000008u, ReadU32(handle, kWiFiAddressRegister));
}

TEST_F(K5NetworkTest, InterfaceRegisterTellsWhereTheRequestCameIn) {
    model.With([&](K5Parts& parts) { parts.network.SetWiFiAssociationDelay(0); });
    // A WiFi-tagged open needs association, as WiFiOpensRefusedForACountOnceAssociated shows, so
    // association is completed first with zero delay.
    ApplyWiFi("Net", "pass", 1, 0);
    struct Case {
        int32_t tag;
        uint32_t code;
    } cases[] = {
        {kInterfaceTagUsb, kInterfaceCodeUsb},
        {kInterfaceTagEthernet, kInterfaceCodeEthernet},
        {kInterfaceTagWiFi, kInterfaceCodeWiFi},
    };
    for (const Case& c : cases) {
        // A fresh transport per tag, so each request carries that tag in its context.
        ModelTransport transport(&model, Tag(c.tag));
        int32_t h = 0;
        ASSERT_EQ(0, qdm::OpenTransport(&transport, &h)) << c.tag;
        EXPECT_EQ(c.code, ReadU32(h, kInterfaceRegister)) << c.tag;
        QDM_Close(h);
    }
}

TEST_F(K5NetworkTest, EthernetReconfigurationAndItsFaults) {
    ModelTransport ethernet(&model, Tag(kInterfaceTagEthernet));
    // The Ethernet address register starts at the default and follows an address set on the model
    // directly, without any reconfiguration.
    EXPECT_EQ(kDefaultEthernetAddress, ReadU32(handle, kEthernetAddressRegister));
    model.With([&](K5Parts& parts) { parts.network.SetEthernetAddress(0xC0A80132); });
    EXPECT_EQ(0xC0A80132u, ReadU32(handle, kEthernetAddressRegister));

    K5NetworkFaults faults;
    faults.ethernetDownUntilReconfigured = true;
    // With this fault, Ethernet opens fail until a full switch-off, settings, switch-on sequence
    // has run.
    model.With([&](K5Parts& parts) { parts.network.SetFaults(faults); });
    int32_t h = 0;
    EXPECT_EQ(QDM_DEVICE_NOT_FOUND, qdm::OpenTransport(&ethernet, &h));
    // Switching on without a switch-off changes nothing.
    ASSERT_EQ(0, qdt::WriteU16(handle, kEthernetSwitchRegister, 1));
    EXPECT_EQ(QDM_DEVICE_NOT_FOUND, qdm::OpenTransport(&ethernet, &h));
    ASSERT_EQ(0, qdt::WriteU16(handle, kEthernetSwitchRegister, 0));
    // One value per Ethernet setting register, written one register at a time; these exact values
    // are later compared with what the model applied.
    const uint16_t settings[] = {1, 2, 1, 2, 0};
    for (int i = 0; i < kEthernetSettingCount; ++i) {
        ASSERT_EQ(0, qdt::WriteU16(handle, kEthernetSettingsRegister + i, settings[i]));
    }
    // Settings alone do not bring the interface up; the switch-on that follows does.
    EXPECT_FALSE(model.InterfaceUp(kInterfaceTagEthernet));
    ASSERT_EQ(0, qdt::WriteU16(handle, kEthernetSwitchRegister, 1));
    ASSERT_EQ(0, qdm::OpenTransport(&ethernet, &h));
    QDM_Close(h);
    K5NetworkState state = model.With([&](K5Parts& parts) { return parts.network.State(); });
    // Exactly one reconfiguration is counted for the off, settings, on sequence; the earlier
    // switch-on without a switch-off did not count.
    EXPECT_EQ(1, state.ethernetReconfigurations);
    EXPECT_EQ(0, std::memcmp(settings, state.appliedEthernetSettings, sizeof settings));

    faults = K5NetworkFaults{};
    faults.ethernetRefuseOpens = 2;
    model.With([&](K5Parts& parts) { parts.network.SetFaults(faults); });
    // A refusal count of 2: the first two opens fail and the third succeeds.
    EXPECT_EQ(QDM_DEVICE_NOT_FOUND, qdm::OpenTransport(&ethernet, &h));
    EXPECT_EQ(QDM_DEVICE_NOT_FOUND, qdm::OpenTransport(&ethernet, &h));
    ASSERT_EQ(0, qdm::OpenTransport(&ethernet, &h));
    QDM_Close(h);

    faults = K5NetworkFaults{};
    faults.ethernetUnreachable = true;
    model.With([&](K5Parts& parts) { parts.network.SetFaults(faults); });
    // Unlike the first fault, a switch-off and switch-on here does not make Ethernet reachable.
    ASSERT_EQ(0, qdt::WriteU16(handle, kEthernetSwitchRegister, 0));
    ASSERT_EQ(0, qdt::WriteU16(handle, kEthernetSwitchRegister, 1));
    EXPECT_EQ(QDM_DEVICE_NOT_FOUND, qdm::OpenTransport(&ethernet, &h));
    // USB opens are never refused.
    EXPECT_EQ(0, qdm::OpenTransport(&usb, &h));
    QDM_Close(h);
}

TEST_F(K5NetworkTest, WiFiOpensRefusedForACountOnceAssociated) {
    ModelTransport wifi(&model, Tag(kInterfaceTagWiFi));
    int32_t h = 0;
    EXPECT_EQ(QDM_DEVICE_NOT_FOUND, qdm::OpenTransport(&wifi, &h));  // not associated
    model.With([&](K5Parts& parts) { parts.network.SetWiFiAssociationDelay(0); });
    ApplyWiFi("Net", "pass", 1, 0);
    K5NetworkFaults faults;
    faults.wifiRefuseOpens = 3;
    model.With([&](K5Parts& parts) { parts.network.SetFaults(faults); });
    // Three opens use up the three refusals; the fourth open succeeds.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(QDM_DEVICE_NOT_FOUND, qdm::OpenTransport(&wifi, &h));
    ASSERT_EQ(0, qdm::OpenTransport(&wifi, &h));
    QDM_Close(h);
    // Every attempt is counted: one before association, three refused and one accepted make 5.
    EXPECT_EQ(5, model.With([&](K5Parts& parts) { return parts.network.State(); }).wifiOpens);
}

// The stream of the station's check: inputs 0, 1, 2 and 15 with the DAC
// loop-back levels on a jig.
class K5StreamTest : public K5NetworkTest {
  protected:
    // The jig and the two DAC codes set the loop-back levels that inputs 0 and 1 read in the
    // stream tests.
    void SetUp() override {
        K5NetworkTest::SetUp();
        model.With([&](K5Parts& parts) { parts.jig.SetAttached(true); });
        ASSERT_EQ(0, qdt::WriteU32(handle, kDacCodeBase, 0xC000));
        ASSERT_EQ(0, qdt::WriteU32(handle, kDacCodeBase + 2, 0x2000));
    }
    int32_t Start(double* rate) {
        // The device takes address/2 as the input, so addresses 0, 2, 4 and 30 are inputs 0, 1, 2
        // and 15; 100 scans per read over 4 addresses fill data exactly.
        const int32_t addresses[] = {0, 2, 4, 30};
        return QDM_eStreamStart(handle, 100, 4, addresses, rate);
    }

    // 400 values are 100 scans of 4 values each, stored scan by scan, so value k of scan s is at
    // 4*s+k.
    double data[400];
};

TEST_F(K5StreamTest, ScansCarryTheInputLevelsAtTheRequestedRate) {
    double rate = 1000.0;
    ASSERT_EQ(0, Start(&rate));
    // 1000 Hz is exactly 1000 clock ticks, so the requested rate comes back unchanged.
    EXPECT_EQ(1000.0, rate);
    EXPECT_TRUE(model.With([&](K5Parts& parts) { return parts.stream.Running(); }));
    // The levels the unit measures on its inputs, within the converter's noise.
    const double input0 =
        model.With([&](K5Parts& parts) { return parts.calibration.ObservedVolts(0); });
    const double input1 =
        model.With([&](K5Parts& parts) { return parts.calibration.ObservedVolts(1); });
    EXPECT_NEAR(3.716, input0, 0.03);
    EXPECT_NEAR(0.613, input1, 0.03);
    for (int block = 0; block < 3; ++block) {
        int32_t deviceBacklog = -1;
        int32_t libraryBacklog = -1;
        ASSERT_EQ(0, QDM_eStreamRead(handle, data, &deviceBacklog, &libraryBacklog));
        // Steps of 33 check scans 0, 33, 66 and 99 of each block.
        for (int scan = 0; scan < 100; scan += 33) {
            EXPECT_NEAR(input0, data[4 * scan], 0.005) << block << " " << scan;
            EXPECT_NEAR(input1, data[4 * scan + 1], 0.005);
            // Only inputs 0 and 1 are given DAC levels in SetUp; inputs 2 and 15 are expected to
            // read near zero.
            EXPECT_NEAR(0.0, data[4 * scan + 2], 0.01);
            EXPECT_NEAR(0.0, data[4 * scan + 3], 0.01);
        }
    }
    // Three blocks of 100 scans at 1000 Hz take 300 ms of the station clock.
    EXPECT_EQ(300, env.nowNanos / 1000000);
    EXPECT_EQ(0, QDM_eStreamStop(handle));
    EXPECT_FALSE(model.With([&](K5Parts& parts) { return parts.stream.Running(); }));

    // The device times its scans by whole microseconds.
    rate = 3000.0;
    ASSERT_EQ(0, Start(&rate));
    // 1e6/3000 is 333.33 ticks, rounded to 333, so the rate in use is 1e6/333, about 3003.003 Hz.
    EXPECT_NEAR(1e6 / 333.0, rate, 1e-2);
}

TEST_F(K5StreamTest, BadValueOnAChosenInput) {
    K5NetworkFaults faults;
    // Input 1, address 2 in the scan list, reads the fault's 0.59 V in place of its measured
    // level.
    faults.streamBadInput = 1;
    faults.streamBadVolts = 0.59;
    model.With([&](K5Parts& parts) { parts.network.SetFaults(faults); });
    double rate = 1000.0;
    ASSERT_EQ(0, Start(&rate));
    ASSERT_EQ(0, QDM_eStreamRead(handle, data, nullptr, nullptr));
    // The device sends f32 values, so comparing after a cast to float is exact.
    EXPECT_EQ(0.59f, static_cast<float>(data[1]));
    EXPECT_NEAR(3.716, data[0], 0.03);
}

TEST_F(K5StreamTest, StalledOverflowedAndRestartedStreamsEndInError) {
    QDM_Close(handle);
    // Reopened with a 1000 ms stream time-out, which bounds how long the stalled read below waits.
    Open(1000);
    K5NetworkFaults faults;
    // The device stops producing after 150 scans: the first block of 100 is read, and the second
    // finds only 50 and times out.
    faults.streamStallAfterScans = 150;
    model.With([&](K5Parts& parts) { parts.network.SetFaults(faults); });
    double rate = 1000.0;
    ASSERT_EQ(0, Start(&rate));
    ASSERT_EQ(0, QDM_eStreamRead(handle, data, nullptr, nullptr));
    const int64_t before = env.nowNanos;
    EXPECT_EQ(QDM_STREAM_TIMEOUT, QDM_eStreamRead(handle, data, nullptr, nullptr));
    // At most 1200 ms of station clock pass before the time-out is reported.
    EXPECT_LE((env.nowNanos - before) / 1000000, 100 + 1000 + 100);
    // Still running on the device: a second start is refused as running already.
    EXPECT_EQ(QDM_STREAM_ALREADY_RUNNING, Start(&rate));

    // The stall fault is cleared before the stop so that the next start streams normally.
    model.With([&](K5Parts& parts) { parts.network.SetFaults(K5NetworkFaults{}); });
    ASSERT_EQ(0, QDM_eStreamStop(handle));
    ASSERT_EQ(0, Start(&rate));
    // At 1000 Hz this is one scan more than the device buffer holds, so the buffer overflows and
    // the device stops the stream.
    env.Advance(kStreamBufferScans + 1);  // one scan a millisecond, nobody reading
    EXPECT_EQ(QDM_STREAM_OVERFLOW, QDM_eStreamRead(handle, data, nullptr, nullptr));
    EXPECT_FALSE(model.With([&](K5Parts& parts) { return parts.stream.Running(); }));

    ASSERT_EQ(0, Start(&rate));
    // A restart stops the stream and writes its enable register off, so the next read reports the
    // stream stopped.
    model.Restart(0);
    EXPECT_EQ(QDM_STREAM_STOPPED, QDM_eStreamRead(handle, data, nullptr, nullptr));
}

TEST_F(K5StreamTest, DeviceRefusesSettingsItCannotStream) {
    const int32_t notAnInput[] = {0, 1000};
    const int32_t pastTheInputs[] = {32};
    double rate = 1000.0;
    EXPECT_EQ(qdm::kStreamDeviceBadSettings, QDM_eStreamStart(handle, 10, 2, notAnInput, &rate));
    EXPECT_EQ(qdm::kStreamDeviceBadSettings, QDM_eStreamStart(handle, 10, 1, pastTheInputs, &rate));
    rate = 200000.0;
    EXPECT_EQ(qdm::kStreamDeviceBadSettings, Start(&rate));
    EXPECT_FALSE(model.With([&](K5Parts& parts) { return parts.stream.Running(); }));
    // Refused starts leave the start count at zero, because only a successful start adds to it.
    EXPECT_EQ(0, model.With([&](K5Parts& parts) { return parts.stream.Starts(); }));
}

}  // namespace
}  // namespace sim
