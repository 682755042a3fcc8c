// The simulated K5's network side served over real loopback TCP: its Ethernet
// and WiFi addresses with their interface tags, the WiFi address refusing
// connections until the unit associates, and the stream read through the
// library, including a stalled and a dropped stream. Real time, short waits.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "device/registers.h"
#include "dravlekm/QDM.h"
#include "dravlekm/library_timeouts_test_util.h"
#include "sim/k5_model.h"
#include "sim/modbus_server.h"

namespace sim {
namespace {

using Clock = std::chrono::steady_clock;

// Elapsed whole milliseconds on the steady clock, which does not jump with wall-clock changes.
int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class K5NetworkServedTest : public ::testing::Test {
  protected:
    void SetUp() override {
        model.With([&](K5Parts& parts) { parts.identity.SetEdition(true, true); });
        uint16_t usbPort = 0;
        // Port 0 lets the server choose the USB port, which is returned in usbPort.
        ASSERT_EQ(0, server.Listen("127.0.0.1", 0, kInterfaceTagUsb, &usbPort));
        ASSERT_EQ(0, server.Listen("127.0.0.2", 0, kInterfaceTagEthernet, &port));
        // WiFi listens on the port chosen for Ethernet but on another loopback address, so the
        // single QDM_TCP_PORT reaches both interfaces.
        ASSERT_EQ(0, server.Listen("127.0.0.3", port, kInterfaceTagWiFi, nullptr));
        ASSERT_EQ(0, server.Start());
        char text[64];
        // The environment points the library's USB connection type at the loopback listener, so
        // the handle opened below reaches the simulated unit over USB.
        std::snprintf(text, sizeof text, "127.0.0.1:%u", static_cast<unsigned>(usbPort));
        setenv("QDM_USB_ENDPOINT", text, 1);
        std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(port));
        setenv("QDM_TCP_PORT", text, 1);
        qdm_test::SetLibraryTimeoutsMs(500, 0);
        ASSERT_EQ(0, QDM_OpenS("QDM_dtK5", "QDM_ctUSB", "QDM_idANY", &usb));
    }
    void TearDown() override {
        QDM_Close(usb);
        server.Stop();
        qdm_test::SetLibraryTimeoutsMs(0, 0);
        unsetenv("QDM_USB_ENDPOINT");
        unsetenv("QDM_TCP_PORT");
    }

    // Values arrive as doubles through the library; a failed read is recorded as a test failure
    // and returns 0.
    uint32_t ReadU32(int32_t handle, int32_t address) {
        double value = 0;
        EXPECT_EQ(0, QDM_eReadAddress(handle, address, QDM_UINT32, &value));
        return static_cast<uint32_t>(value);
    }

    K5Model model{qdt::SystemEnv()};
    ModbusServer server{&model};
    uint16_t port = 0;
    int32_t usb = 0;
};

TEST_F(K5NetworkServedTest, EachAddressIsItsInterfaceAndWiFiListensOnceAssociated) {
    int32_t ethernet = 0;
    ASSERT_EQ(0, QDM_OpenS("QDM_dtK5", "QDM_ctTCP", "127.0.0.2", &ethernet));
    // The interface register answers by the listener the request came in on, so the same register
    // reads differently over Ethernet and USB.
    EXPECT_EQ(kInterfaceCodeEthernet, ReadU32(ethernet, kInterfaceRegister));
    EXPECT_EQ(kInterfaceCodeUsb, ReadU32(usb, kInterfaceRegister));
    EXPECT_EQ(0x7F000002u, ReadU32(usb, kEthernetAddressRegister));

    int32_t wifi = 0;
    // Before any apply the WiFi status is idle, so the WiFi address refuses the open.
    EXPECT_EQ(QDM_DEVICE_NOT_FOUND, QDM_OpenS("QDM_dtK5", "QDM_ctTCP", "127.0.0.3", &wifi));
    // A zero delay lets the apply below associate at once.
    model.With([&](K5Parts& parts) { parts.network.SetWiFiAssociationDelay(0); });
    ASSERT_EQ(0, qdt::WriteU16(usb, kWiFiDhcpRegister, 1));
    ASSERT_EQ(0, qdt::WriteU32(usb, kWiFiApplyRegister, kWiFiApplyCommand));
    // This first associated read serves the default DHCP address; with one address in the list,
    // later reads serve the same one.
    EXPECT_EQ(0x7F000003u, ReadU32(usb, kWiFiAddressRegister));
    // The server listens again right after the request it served; allow it a moment.
    int32_t result = QDM_DEVICE_NOT_FOUND;
    const Clock::time_point start = Clock::now();
    // Retries every 10 ms for up to 2 s, until the WiFi listener accepts.
    while (result != 0 && MsSince(start) < 2000) {
        result = QDM_OpenS("QDM_dtK5", "QDM_ctTCP", "127.0.0.3", &wifi);
        if (result != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(0, result);
    EXPECT_EQ(kInterfaceCodeWiFi, ReadU32(wifi, kInterfaceRegister));
    QDM_Close(wifi);

    // Switched off, the Ethernet address refuses connections.
    ASSERT_EQ(0, qdt::WriteU16(usb, kEthernetSwitchRegister, 0));
    int32_t refused = 0;
    result = 0;
    const Clock::time_point off = Clock::now();
    // Retries until an open is refused, closing each handle that still got through, within 2 s.
    while (result == 0 && MsSince(off) < 2000) {
        result = QDM_OpenS("QDM_dtK5", "QDM_ctTCP", "127.0.0.2", &refused);
        if (result == 0) {
            QDM_Close(refused);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_EQ(QDM_DEVICE_NOT_FOUND, result);
    QDM_Close(ethernet);
}

TEST_F(K5NetworkServedTest, StreamOverEthernetStallsAndDropsEndInBoundedTime) {
    model.With([&](K5Parts& parts) { parts.jig.SetAttached(true); });
    ASSERT_EQ(0, qdt::WriteU32(usb, kDacCodeBase, 0xC000));
    ASSERT_EQ(0, qdt::WriteU32(usb, kDacCodeBase + 2, 0x2000));
    int32_t ethernet = 0;
    ASSERT_EQ(0, QDM_OpenS("QDM_dtK5", "QDM_ctTCP", "127.0.0.2", &ethernet));
    // Four addresses per scan; a read of 100 scans fills 400 values, so index 397 is the last
    // scan's second address and 399 its fourth.
    const int32_t addresses[] = {0, 2, 4, 30};
    double rate = 1000.0;
    ASSERT_EQ(0, QDM_eStreamStart(ethernet, 100, 4, addresses, &rate));
    static double data[400];
    // Three full blocks must read back the same levels, so the values hold steady over the stream.
    for (int block = 0; block < 3; ++block) {
        ASSERT_EQ(0, QDM_eStreamRead(ethernet, data, nullptr, nullptr)) << block;
        EXPECT_NEAR(3.716, data[0], 0.03);
        EXPECT_NEAR(0.613, data[397], 0.03);
        EXPECT_NEAR(0.0, data[399], 0.01);
    }
    ASSERT_EQ(0, QDM_eStreamStop(ethernet));

    // A shorter stream time-out, for the handle opened next.
    QDM_Close(ethernet);
    qdm_test::SetLibraryTimeoutsMs(500, 300);
    ASSERT_EQ(0, QDM_OpenS("QDM_dtK5", "QDM_ctTCP", "127.0.0.2", &ethernet));
    K5NetworkFaults faults;
    // With 100 scans per read, the first read gets 100 scans and only 50 more follow, so the
    // second read cannot complete and must end with a time-out.
    faults.streamStallAfterScans = 150;
    model.With([&](K5Parts& parts) { parts.network.SetFaults(faults); });
    ASSERT_EQ(0, QDM_eStreamStart(ethernet, 100, 4, addresses, &rate));
    ASSERT_EQ(0, QDM_eStreamRead(ethernet, data, nullptr, nullptr));
    Clock::time_point start = Clock::now();
    EXPECT_EQ(QDM_STREAM_TIMEOUT, QDM_eStreamRead(ethernet, data, nullptr, nullptr));
    // A 5 s bound catches a read that waits far past the shortened time-out.
    EXPECT_LT(MsSince(start), 5000);

    K5Faults drop;
    drop.dropConnectionAt = 1;
    // The connection drops while the stream is still running, so the next read must report the
    // connection as lost.
    model.SetFaults(drop);
    start = Clock::now();
    EXPECT_EQ(QDM_CONNECTION_LOST, QDM_eStreamRead(ethernet, data, nullptr, nullptr));
    EXPECT_LT(MsSince(start), 5000);
    // The handle connects again and stops the stream.
    EXPECT_EQ(0, QDM_eStreamStop(ethernet));
    // The stop reached the unit over the new connection, so its stream is no longer running.
    EXPECT_FALSE(model.With([&](K5Parts& parts) { return parts.stream.Running(); }));
    QDM_Close(ethernet);
}

}  // namespace
}  // namespace sim
