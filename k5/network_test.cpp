// Network tests against the in-process simulated K5, its Ethernet and WiFi
// interfaces reached through the library's TCP test seam, on the fake clock.
#include "k5/network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/text.h"
#include "device/registers.h"
#include "dravlekm/QDM.h"
#include "dravlekm/transport.h"
#include "k5/test_functions.h"
#include "run/simulated_k5_test_util.h"
#include "station/config.h"

namespace qdt {
namespace {

// Includes the 0x800000 bit that TestEthernet checks, so it takes the interface-register path.
constexpr uint32_t kFunctionalStation = 0x810000;
// Lacks the 0x800000 bit, so TestEthernet runs the stream check instead.
constexpr uint32_t kCalibrationStation = 0x711E1;
// SetUp lends a transport to each address, so opening it reaches the model through that interface.
constexpr const char* kEthernetAddress = "127.0.0.2";
constexpr const char* kWiFiAddress = "127.0.0.3";
constexpr uint32_t kWiFiAddressNumber = 0x7F000003;

// The fake clock counts nanoseconds, while the tests state their waits in milliseconds.
int64_t NowMs(const FakeEnv& env) {
    return env.nowNanos / 1000000;
}

// Counts overlapping matches too, since each search restarts one character after the last match.
int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Requests sent with this context reach the model tagged with the given interface, which the
// interface register then reports.
sim::RequestContext Interface(int32_t tag) {
    sim::RequestContext context;
    context.interfaceTag = tag;
    return context;
}

// Fails the first `failures` exchanges with a reply time-out, then passes
// everything on to the model.
class FlakyTransport : public qdm::Transport {
  public:
    explicit FlakyTransport(qdm::Transport* inner) : inner_(inner) {}
    int32_t Connect() override { return inner_->Connect(); }
    int32_t Exchange(const uint8_t* request, size_t length, uint8_t* reply, size_t capacity,
                     size_t* replyLength) override {
        // Counts every call, the failed ones included, so a test can check how many exchanges a
        // retry loop made.
        ++exchanges;
        if (failures > 0) {
            --failures;
            return QDM_REPLY_TIMEOUT;
        }
        return inner_->Exchange(request, length, reply, capacity, replyLength);
    }
    int failures = 0;
    int exchanges = 0;

  private:
    qdm::Transport* inner_;
};

class NetworkTest : public testing_util::SimulatedK5Test {
  protected:
    void SetUp() override {
        SimulatedK5Test::SetUp();
        SetConfig("SSID", "QDTestNet\n", 0);
        SetConfig("PASS", "qdtest-pass\n", 0);
        SetConfig("Wireless_IP", "127.0.0.3\n", kWiFiAddressNumber);
        SetConfig("Wireless_SubNet", "255.0.0.0\n", 4278190080.0);
        SetConfig("Wireless_Gateway", "127.0.0.1\n", 2130706433.0);
        SetConfig("Wireless_DHCP", "0\n", 0);
        SetConfig("Ethernet_IP", "127.0.0.2\n", 2130706434.0);
        // Ethernet_DHCP at 1 gives DHCP flag 1 in any reconfiguration.
        SetConfig("Ethernet_DHCP", "1\n", 1);
        model.With([&](sim::K5Parts& parts) {
            parts.identity.SetEdition(true, true);
            parts.network.SetWiFiAccessPoint("QDTestNet", "qdtest-pass");
        });
        // After lending, QDM_OpenS on these addresses reaches the model over Ethernet or WiFi. A
        // test can lend another transport at the same address later.
        ASSERT_TRUE(transports.Lend(kEthernetAddress, &ethernet));
        ASSERT_TRUE(transports.Lend(kWiFiAddress, &wifi));
        OpenDevice();
        context.isMax = true;
        // Both flags are on, so TestWiFi runs in full and TestWiFiInstalled fails unless a test
        // clears them.
        context.hasWiFi = true;
    }
    void TearDown() override {
        // Closes what the tests left open. An Ethernet handle that became context.handle is not
        // closed here.
        if (context.wifiHandle > 0) QDM_Close(context.wifiHandle);
        if (context.ethernetHandle > 0 && context.ethernetHandle != context.handle) {
            QDM_Close(context.ethernetHandle);
        }
        SimulatedK5Test::TearDown();
    }

    // Sets the entry as "Read Config File" leaves it (its text keeps the line end).
    void SetConfig(const char* key, const char* text, double number) {
        // Writes into the first slot that is empty or already holds key. Slots fill from the
        // front, so setting a key again replaces its value rather than adding a second entry.
        for (ConfigEntry& entry : context.record.ConfigTable) {
            if (entry.name[0] == '\0' || std::strcmp(entry.name, key) == 0) {
                CopyText(entry.name, key);
                CopyText(entry.text, text);
                entry.number = number;
                return;
            }
        }
        FAIL() << "configuration table full";
    }

    // The DAC codes the DAC Test leaves on the looped-back outputs of a jig.
    void LeaveDacLoopBackLevels() {
        model.With([&](sim::K5Parts& parts) { parts.jig.SetAttached(true); });
        ASSERT_EQ(0, WriteU32(context.handle, 51000, 0xC000));
        ASSERT_EQ(0, WriteU32(context.handle, 51002, 0x2000));
    }

    // The interface the unit sees requests on through the handle in use.
    double InterfaceOfHandle() {
        // The value stays -1 if the read fails, and the EXPECT reports that failure.
        double value = -1;
        EXPECT_EQ(0, QDM_eReadAddress(context.handle, 49600, QDM_UINT32, &value));
        return value;
    }

    // Members are initialised when the fixture is constructed, before SetUp runs, so these
    // transports exist when SetUp lends them.
    sim::ModelTransport ethernet{&model, Interface(sim::kInterfaceTagEthernet)};
    sim::ModelTransport wifi{&model, Interface(sim::kInterfaceTagWiFi)};
};

TEST_F(NetworkTest, WiFiInstalledFailsOnlyAUnitWithAModule) {
    // EL starts at a value neither outcome of the pass sets, which shows that a pass leaves EL
    // alone.
    context.EL = kStatusRunning;
    context.hasWiFi = false;
    EXPECT_EQ(0, TestWiFiInstalled(&context));
    EXPECT_EQ(kStatusRunning, context.EL);
    EXPECT_STREQ("No WiFi module detected.", context.Msg);

    context.hasWiFi = true;
    EXPECT_EQ(1, TestWiFiInstalled(&context));
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("This test program is for units w/o WiFi.", context.Msg);
}

TEST_F(NetworkTest, WiFiIsMaxOnly) {
    context.isMax = false;
    // The counters are cleared after SetUp's own traffic, so zero transactions shows the test
    // returned before sending any request.
    model.ResetCounters();
    TestWiFi(&context);
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("WiFi is Max only.", context.Msg);
    EXPECT_EQ(0u, model.Counters().transactions);
}

TEST_F(NetworkTest, WiFiVersionThreshold) {
    struct Case {
        float version;
        int32_t status;
        const char* msg;
    } cases[] = {
        {3.12f, kStatusPassed, "WiFi Good. Ver: 3.12"},
        {3.11f, kStatusFatal, "WiFi Ver too low: 3.11"},
    };
    for (const Case& c : cases) {
        // 3.12f is about 3.1199998, just above 3.1199, so it passes; 3.11f falls below.
        model.With([&](sim::K5Parts& parts) { parts.network.SetWiFiVersion(c.version); });
        TestWiFi(&context);
        EXPECT_EQ(c.status, context.EL) << c.version;
        EXPECT_STREQ(c.msg, context.Msg);
    }
    // The low version was refused before anything was written to the module.
    EXPECT_EQ(1, model.With([&](sim::K5Parts& parts) { return parts.network.State(); }).ssidWrites);
}

TEST_F(NetworkTest, WiFiAssociatingOnTheThirdPollConnectsAndCloses) {
    // Applied, then 8 s and three 1 s polls.
    model.With([&](sim::K5Parts& parts) { parts.network.SetWiFiAssociationDelay(11000); });
    EXPECT_EQ(0, TestWiFi(&context));
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("WiFi Good. Ver: 3.20", context.Msg);
    // One open pass prints one " ."; the digits mark each stage that was reached.
    EXPECT_EQ("WiFi Step 1 2 3 . 4 5 6 7 8\r\n", env.console);
    const sim::K5NetworkState state =
        model.With([&](sim::K5Parts& parts) { return parts.network.State(); });
    EXPECT_EQ(1, state.ssidWrites);
    EXPECT_EQ(1, state.passWrites);
    EXPECT_EQ(1, state.applies);
    // The texts carry their line ends from the settings; the unit took them up.
    EXPECT_STREQ("QDTestNet", state.ssid);
    EXPECT_FALSE(state.appliedDhcp);
    EXPECT_EQ(kWiFiAddressNumber, state.appliedStaticAddress);
    uint32_t subnet = 0;
    // The subnet register holds the configured 4278190080, which is 0xFF000000.
    model.GetU32(49252, &subnet);
    EXPECT_EQ(0xFF000000u, subnet);
    // Static address: the configured text, opened as it is.
    EXPECT_EQ(1, state.wifiOpens);
    // 8000 + 3 x 1000 polls + 1000 before the open + 100 after the read + 1000 before closing.
    EXPECT_EQ(13100, NowMs(env));
    double value = 0;
    // The handle was closed, so it is no longer valid, and context.handle never left USB.
    EXPECT_EQ(QDM_INVALID_HANDLE, QDM_eReadAddress(context.wifiHandle, 49600, QDM_UINT32, &value));
    EXPECT_EQ(context.usbHandle, context.handle);
}

TEST_F(NetworkTest, WiFiGivesUpAfterFiveAttemptsOfThirtyPolls) {
    sim::K5NetworkFaults faults;
    faults.wifiNeverAssociates = true;
    model.With([&](sim::K5Parts& parts) { parts.network.SetFaults(faults); });
    EXPECT_EQ(1, TestWiFi(&context));
    EXPECT_EQ(kStatusFatal, context.EL);
    // The message reports the last status that was polled.
    EXPECT_STREQ("Failed to Associate: 2901", context.Msg);
    // One " 1" per attempt: all five attempts settled and polled in full.
    EXPECT_EQ("WiFi Step 1 1 1 1 1", env.console);
    EXPECT_EQ(5, model.With([&](sim::K5Parts& parts) { return parts.network.State(); }).applies);
    EXPECT_EQ(5, model.With([&](sim::K5Parts& parts) { return parts.network.State(); }).ssidWrites);
    // Five attempts of an 8 s settle plus 30 polls of 1 s each.
    EXPECT_EQ(5 * (8000 + 30 * 1000), NowMs(env));
}

TEST_F(NetworkTest, WiFiWithDhcpFollowsTheAddressFromPassToPass) {
    SetConfig("Wireless_DHCP", "1\n", 1);
    const uint32_t leases[] = {0x0A000007, kWiFiAddressNumber};  // 10.0.0.7, then 127.0.0.3
    model.With([&](sim::K5Parts& parts) { parts.network.SetWiFiDhcpAddresses(leases, 2); });
    EXPECT_EQ(0, TestWiFi(&context));
    EXPECT_EQ(kStatusPassed, context.EL);
    // Nothing answers at 10.0.0.7 (1227): the second pass reads the new address.
    EXPECT_EQ(2, Count(env.console, " ."));
    EXPECT_TRUE(model.With([&](sim::K5Parts& parts) { return parts.network.State(); }).appliedDhcp);
    EXPECT_EQ(
        kWiFiAddressNumber,
        model.With([&](sim::K5Parts& parts) { return parts.network.State(); }).lastWiFiAddress);
    EXPECT_EQ(1, model.With([&](sim::K5Parts& parts) { return parts.network.State(); }).wifiOpens);
}

TEST_F(NetworkTest, WiFiRetriesRefusedOpensTwentyPasses) {
    // With 19 refusals the twentieth open succeeds, and with 20 the passes run out and not-found
    // is reported. Both cases make 20 opens and print 20 dots.
    struct Case {
        int32_t refusals;
        int32_t status;
        const char* msg;
    } cases[] = {
        {19, kStatusPassed, "WiFi Good. Ver: 3.20"},
        {20, kStatusFatal, "Comm Error: (1227)"},
    };
    for (const Case& c : cases) {
        env.console.clear();
        sim::K5NetworkFaults faults;
        faults.wifiRefuseOpens = c.refusals;
        model.With([&](sim::K5Parts& parts) { parts.network.SetFaults(faults); });
        const int32_t opensBefore =
            model.With([&](sim::K5Parts& parts) { return parts.network.State(); }).wifiOpens;
        TestWiFi(&context);
        EXPECT_EQ(c.status, context.EL) << c.refusals;
        EXPECT_STREQ(c.msg, context.Msg);
        EXPECT_EQ(20,
                  model.With([&](sim::K5Parts& parts) { return parts.network.State(); }).wifiOpens -
                      opensBefore);
        EXPECT_EQ(20, Count(env.console, " ."));
    }
}

TEST_F(NetworkTest, WiFiOpenErrorOtherThanNotFoundEndsAtOnce) {
    // This is no address, so the open fails with an error other than not-found and only one pass
    // is made.
    SetConfig("Wireless_IP", "wireless\n", 0);
    EXPECT_EQ(1, TestWiFi(&context));
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("Comm Error: (1225)", context.Msg);
    EXPECT_EQ(1, Count(env.console, " ."));
}

TEST_F(NetworkTest, WiFiReadsAreTriedTwentyTimes) {
    // Lending again puts the flaky wrapper in place of the WiFi transport at that address.
    FlakyTransport flaky(&wifi);
    ASSERT_TRUE(transports.Lend(kWiFiAddress, &flaky));
    struct Case {
        int failures;
        int32_t status;
        const char* msg;
    } cases[] = {
        {19, kStatusPassed, "WiFi Good. Ver: 3.20"},
        {20, kStatusFatal, "Comm Error: (1231)"},
    };
    for (const Case& c : cases) {
        flaky.failures = c.failures;
        flaky.exchanges = 0;
        TestWiFi(&context);
        EXPECT_EQ(c.status, context.EL) << c.failures;
        EXPECT_STREQ(c.msg, context.Msg);
        // 19 failures need 20 exchanges, and 20 failures stop at the 20-try budget.
        EXPECT_EQ(std::min(c.failures + 1, 20), flaky.exchanges);
    }
}

TEST_F(NetworkTest, WiFiConnectionLandingElsewhereIsNotWiFi) {
    // The address the unit reports for WiFi reaches its Ethernet interface.
    ASSERT_TRUE(transports.Lend(kWiFiAddress, &ethernet));
    EXPECT_EQ(1, TestWiFi(&context));
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("Failed to connect to WiFi. 3.20", context.Msg);
}

TEST_F(NetworkTest, WiFiCommunicationFailuresAreFatal) {
    // Requests in order: version, name, pass phrase, settings batch, first status poll.
    for (int32_t failing : {1, 2, 3, 4, 5}) {
        sim::K5Faults faults;
        faults.noReplyAt = failing;
        model.SetFaults(faults);
        EXPECT_EQ(1, TestWiFi(&context)) << failing;
        EXPECT_EQ(kStatusFatal, context.EL);
        EXPECT_STREQ("Comm Error: (1231)", context.Msg);
    }
}

TEST_F(NetworkTest, EthernetOnTheFunctionalStationVerifiesTheInterface) {
    context.options = kFunctionalStation;
    EXPECT_EQ(0, TestEthernet(&context));
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("Ethernet connection good.", context.Msg);
    // A functional station prints steps 10 and 11 instead of the stream check's 4 to 6.
    EXPECT_EQ("Eth Atempts: 1 IP 127.0.0.2\r\nNew Set: 1 2 3 10 11 ", env.console);
    // Only the 10 s start wait counts: the first attempt opens, so no attempt wait follows.
    EXPECT_EQ(10000, NowMs(env));
    EXPECT_NE(context.usbHandle, context.handle);
    EXPECT_EQ(context.ethernetHandle, context.handle);
    // Every later test talks to the unit over Ethernet.
    EXPECT_EQ(11.0, InterfaceOfHandle());
}

TEST_F(NetworkTest, EthernetConnectionThatIsNotEthernetLeavesUsbInUse) {
    context.options = kFunctionalStation;
    // A transport tagged USB at the Ethernet address: the open succeeds, but the interface
    // register does not read Ethernet.
    sim::ModelTransport usbAgain(&model, Interface(sim::kInterfaceTagUsb));
    ASSERT_TRUE(transports.Lend(kEthernetAddress, &usbAgain));
    EXPECT_EQ(1, TestEthernet(&context));
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("Could not verify connection.", context.Msg);
    EXPECT_EQ(context.usbHandle, context.handle);
    EXPECT_EQ(0, context.ethernetHandle);
}

TEST_F(NetworkTest, EthernetReconfiguresOnEveryFifthFailedAttempt) {
    sim::K5NetworkFaults faults;
    // options is 0, so this is not a functional station and there is no start wait; every open
    // fails.
    faults.ethernetUnreachable = true;
    model.With([&](sim::K5Parts& parts) { parts.network.SetFaults(faults); });
    EXPECT_EQ(1, TestEthernet(&context));
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("Comm Error: (1227)", context.Msg);
    const sim::K5NetworkState state =
        model.With([&](sim::K5Parts& parts) { return parts.network.State(); });
    EXPECT_EQ(20, state.ethernetOpens);
    EXPECT_EQ(4, state.ethernetReconfigurations);
    // DHCP flag 1 from Ethernet_DHCP, followed by the four further values as written.
    const uint16_t expected[] = {1, 2, 1, 2, 0};
    EXPECT_EQ(0, std::memcmp(expected, state.appliedEthernetSettings, sizeof expected));
    // 20 waits of 1 s and four reconfigurations of 1 s + 2 s.
    EXPECT_EQ(20 * 1000 + 4 * 3000, NowMs(env));
    // The loop reaches its twentieth attempt exactly once before it gives up.
    EXPECT_EQ(1, Count(env.console, " 20 IP 127.0.0.2"));
    EXPECT_EQ(context.usbHandle, context.handle);
}

TEST_F(NetworkTest, EthernetComingUpOnlyAfterReconfigurationConnectsOnTheSixthAttempt) {
    context.options = kFunctionalStation;
    sim::K5NetworkFaults faults;
    // The unit becomes reachable only after the reconfiguration on attempt 5, so attempt 6 opens.
    faults.ethernetDownUntilReconfigured = true;
    model.With([&](sim::K5Parts& parts) { parts.network.SetFaults(faults); });
    EXPECT_EQ(0, TestEthernet(&context));
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_EQ(1, model.With([&](sim::K5Parts& parts) { return parts.network.State(); })
                     .ethernetReconfigurations);
    EXPECT_EQ(6,
              model.With([&](sim::K5Parts& parts) { return parts.network.State(); }).ethernetOpens);
    // Attempts 1 to 4 wait 1 s each; the fifth reconfigures (3 s) and waits 1 s.
    EXPECT_EQ(10000 + 5 * 1000 + 3000, NowMs(env));
    EXPECT_EQ(1, Count(env.console, " 6 IP 127.0.0.2\r\nNew Set: "));
}

TEST_F(NetworkTest, EthernetReachableFromTheFifthAttemptNeedsNoReconfiguration) {
    context.options = kFunctionalStation;
    sim::K5NetworkFaults faults;
    // With four refusals, attempt 5 opens before the every-fifth check, so nothing is
    // reconfigured.
    faults.ethernetRefuseOpens = 4;
    model.With([&](sim::K5Parts& parts) { parts.network.SetFaults(faults); });
    EXPECT_EQ(0, TestEthernet(&context));
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_EQ(0, model.With([&](sim::K5Parts& parts) { return parts.network.State(); })
                     .ethernetReconfigurations);
    // The 10 s start wait plus the 1 s waits after attempts 1 to 4.
    EXPECT_EQ(10000 + 4 * 1000, NowMs(env));
}

TEST_F(NetworkTest, EthernetDhcpFlagIsOneOnlyNearOne) {
    context.options = kFunctionalStation;
    // Only values strictly between 0.99 and 1.01 give flag 1; the bounds themselves give 0.
    struct Case {
        double number;
        uint16_t flag;
    } cases[] = {{1.0, 1}, {1.005, 1}, {0.995, 1}, {0.99, 0}, {1.01, 0}, {0.0, 0}, {2.0, 0}};
    for (const Case& c : cases) {
        SetConfig("Ethernet_DHCP", "x\n", c.number);
        sim::K5NetworkFaults faults;
        // Forces a reconfiguration in every case, since that is the only time the flag reaches the
        // unit.
        faults.ethernetDownUntilReconfigured = true;
        model.With([&](sim::K5Parts& parts) { parts.network.SetFaults(faults); });
        TestEthernet(&context);
        EXPECT_EQ(c.flag, model.With([&](sim::K5Parts& parts) { return parts.network.State(); })
                              .appliedEthernetSettings[0])
            << c.number;
        // Goes back to USB so that the next case starts from the handle TestEthernet found.
        QDM_Close(context.ethernetHandle);
        context.handle = context.usbHandle;
        context.ethernetHandle = 0;
    }
}

TEST_F(NetworkTest, EthernetOnTheCalibrationStationPassesTheStreamCheck) {
    context.options = kCalibrationStation;
    LeaveDacLoopBackLevels();
    EXPECT_EQ(0, TestEthernet(&context));
    EXPECT_EQ(kStatusPassed, context.EL);
    // 50 reads × 100 scans.
    EXPECT_STREQ("5000 Stream Scans.", context.Msg);
    // There is no 10 s wait here; S1 to S4 come from StreamCheck.
    EXPECT_EQ("Eth Atempts: 1 IP 127.0.0.2\r\nNew Set: 1 2 3 4 S1 S2 S3 S4 5 6 ", env.console);
    // The check stopped its stream, ran it at 1000 scans per second and left the settling register
    // at 10.
    EXPECT_FALSE(model.With([&](sim::K5Parts& parts) { return parts.stream.Running(); }));
    EXPECT_EQ(1000.0, model.With([&](sim::K5Parts& parts) { return parts.stream.ScanRate(); }));
    EXPECT_EQ(context.ethernetHandle, context.handle);
    EXPECT_EQ(11.0, InterfaceOfHandle());
    float settling = 0;
    model.GetF32(4008, &settling);
    EXPECT_EQ(10.0f, settling);
}

TEST_F(NetworkTest, EthernetStreamCheckFailureIsFatalWithItsText) {
    context.options = kCalibrationStation;
    LeaveDacLoopBackLevels();
    sim::K5NetworkFaults faults;
    faults.streamBadInput = 1;
    // 0.59 on input 1 is below 0.6, so the first block fails with kStreamBadCh0.
    faults.streamBadVolts = 0.59;
    model.With([&](sim::K5Parts& parts) { parts.network.SetFaults(faults); });
    EXPECT_EQ(1, TestEthernet(&context));
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("Bad Value CH0: 0.590000", context.Msg);
    // StreamCheck returned after S1, before it stopped the stream.
    EXPECT_EQ("Eth Atempts: 1 IP 127.0.0.2\r\nNew Set: 1 2 3 4 S1 5 ", env.console);
    // The stream is left running; the station stays on USB.
    EXPECT_TRUE(model.With([&](sim::K5Parts& parts) { return parts.stream.Running(); }));
    EXPECT_EQ(context.usbHandle, context.handle);
    EXPECT_EQ(0, context.ethernetHandle);
}

TEST_F(NetworkTest, EthernetStalledStreamEndsInAFatalCommError) {
    context.options = kCalibrationStation;
    LeaveDacLoopBackLevels();
    sim::K5NetworkFaults faults;
    // A read fails partway through. StreamCheck's text has no parentheses and a trailing space,
    // unlike the "(…)" messages of the other failures.
    faults.streamStallAfterScans = 1234;
    model.With([&](sim::K5Parts& parts) { parts.network.SetFaults(faults); });
    EXPECT_EQ(1, TestEthernet(&context));
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("Comm Error: 1238 ", context.Msg);
    EXPECT_EQ(context.usbHandle, context.handle);
}

TEST_F(NetworkTest, EthernetCommunicationFailuresLeaveUsbInUse) {
    // The address read over USB fails.
    sim::K5Faults faults;
    // The first request is the address read over USB, so nothing is opened.
    faults.noReplyAt = 1;
    model.SetFaults(faults);
    EXPECT_EQ(1, TestEthernet(&context));
    EXPECT_STREQ("Comm Error: (1231)", context.Msg);
    EXPECT_EQ(context.usbHandle, context.handle);

    // The first read over the new connection fails.
    FlakyTransport flaky(&ethernet);
    // The open succeeds, and the dropped exchange is the first read over the new connection, which
    // is then closed.
    flaky.failures = 1;
    ASSERT_TRUE(transports.Lend(kEthernetAddress, &flaky));
    EXPECT_EQ(1, TestEthernet(&context));
    EXPECT_EQ(kStatusFatal, context.EL);
    EXPECT_STREQ("Comm Error: (1231)", context.Msg);
    EXPECT_EQ(context.usbHandle, context.handle);
    EXPECT_EQ(0, context.ethernetHandle);
}

class StreamCheckTest : public NetworkTest {
  protected:
    void SetUp() override {
        NetworkTest::SetUp();
        // Every check here starts from the loop-back levels; the faults then move one input.
        LeaveDacLoopBackLevels();
    }
};

TEST_F(StreamCheckTest, ChecksInput1ThenInput0ThenInput15WithInclusiveBounds) {
    // Each case sets one input to a level. Values just outside the bounds fail with that input's
    // outcome, the bounds themselves pass because Within is inclusive, and input 2 is never
    // checked.
    struct Case {
        int32_t input;
        double volts;
        int32_t outcome;
        const char* text;
    } cases[] = {
        {1, 0.59, kStreamBadCh0, "Bad Value CH0: 0.590000"},
        {1, 0.66, kStreamBadCh0, "Bad Value CH0: 0.660000"},
        {0, 3.69, kStreamBadCh1, "Bad Value CH1: 3.690000"},
        {0, 3.81, kStreamBadCh1, "Bad Value CH1: 3.810000"},
        {15, 0.031, kStreamBadCh3, "Bad Value CH3: 0.031000"},
        {15, -0.031, kStreamBadCh3, "Bad Value CH3: -0.031000"},
        // The bounds themselves, as the unit's single-precision values carry them.
        {1, 0.6, 0, "5000 Stream Scans."},
        {1, 0.65, 0, "5000 Stream Scans."},
        {0, 3.7, 0, "5000 Stream Scans."},
        {0, 3.8, 0, "5000 Stream Scans."},
        {15, 0.03, 0, "5000 Stream Scans."},
        {15, -0.03, 0, "5000 Stream Scans."},
        // Input 2 is streamed but not checked.
        {2, 9.0, 0, "5000 Stream Scans."},
    };
    for (const Case& c : cases) {
        sim::K5NetworkFaults faults;
        faults.streamBadInput = c.input;
        faults.streamBadVolts = c.volts;
        model.With([&](sim::K5Parts& parts) { parts.network.SetFaults(faults); });
        char text[kStreamCheckTextSize] = {};
        EXPECT_EQ(c.outcome, StreamCheck(context.platform->env, context.handle, text))
            << c.input << " " << c.volts;
        EXPECT_STREQ(c.text, text);
    }
}

TEST_F(StreamCheckTest, LevelsOfBothInputsOutOfBoundsNameInput1First) {
    // Both outputs at 0 V.
    ASSERT_EQ(0, WriteU32(context.handle, 51000, 100));
    ASSERT_EQ(0, WriteU32(context.handle, 51002, 100));
    char text[kStreamCheckTextSize] = {};
    // Input 1 is checked first, so it names the outcome when both inputs fail.
    EXPECT_EQ(kStreamBadCh0, StreamCheck(context.platform->env, context.handle, text));
    EXPECT_EQ(0, std::strncmp("Bad Value CH0: ", text, 15)) << text;
}

TEST_F(StreamCheckTest, RunningStreamIsStoppedAndRestartedWithTheCheckSettings) {
    for (int input : {0, 1, 2, 15}) {
        // Gives each input a non-default negative channel and range, so the test can see that the
        // check overwrote them.
        model.SetU16(static_cast<uint16_t>(41000 + input), 5);
        model.SetF32(static_cast<uint16_t>(40000 + 2 * input), 0.09f);
    }
    const int32_t addresses[] = {6};
    double rate = 10.0;
    // A stream is already running at address 6 and 10 Hz, so StreamCheck has to stop it and start
    // its own.
    ASSERT_EQ(0, QDM_eStreamStart(context.handle, 1, 1, addresses, &rate));
    char text[kStreamCheckTextSize] = {};
    EXPECT_EQ(0, StreamCheck(context.platform->env, context.handle, text));
    EXPECT_STREQ("5000 Stream Scans.", text);
    // Two starts: the test's own and the check's.
    EXPECT_EQ(2, model.With([&](sim::K5Parts& parts) { return parts.stream.Starts(); }));
    // Every streamed input was configured: range code 0, measured against ground.
    for (int input : {0, 1, 2, 15}) {
        uint16_t negative = 0;
        model.GetU16(static_cast<uint16_t>(41000 + input), &negative);
        EXPECT_EQ(199, negative) << input;
        float range = 0;
        model.GetF32(static_cast<uint16_t>(40000 + 2 * input), &range);
        EXPECT_EQ(kAnalogRangeValues[0], range) << input;
    }
}

TEST_F(StreamCheckTest, LibraryErrorsAreOutcomeFour) {
    sim::K5Faults faults;
    // Four configurations, the settling write and the stop; then the start's first write.
    faults.noReplyAt = 7;
    model.SetFaults(faults);
    char text[kStreamCheckTextSize] = {};
    EXPECT_EQ(kStreamLibraryError, StreamCheck(context.platform->env, context.handle, text));
    // The failed start gives outcome 4, with the library code in the text.
    EXPECT_STREQ("Comm Error: 1231 ", text);
}

}  // namespace
}  // namespace qdt
