// The station's device layer through the library over real loopback TCP against
// the served simulated K5.
#include <gtest/gtest.h>
#include <stdlib.h>
#ifdef QDTEST_DEVICE_LIBRARY_FILE
#include <dlfcn.h>
#endif

#include <cstdio>
#include <vector>

#include "device/feedback.h"
#include "device/flash.h"
#include "dravlekm/QDM.h"
#include "dravlekm/library_timeouts_test_util.h"
#include "sim/k5_model.h"
#include "sim/modbus_server.h"

namespace qdt {
namespace {

// Serves a simulated K5 over loopback TCP for the length of each test, then clears the environment
// and timeout settings the test changed.
class ServedModelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The listening port comes back in port and is formatted both as QDM_TCP_PORT text and as
        // a host:port endpoint for QDM_USB_ENDPOINT.
        ASSERT_EQ(0, server.Listen("127.0.0.1", 0, 0, &port));
        ASSERT_EQ(0, server.Start());
        std::snprintf(portText, sizeof portText, "%u", static_cast<unsigned>(port));
        std::snprintf(endpoint, sizeof endpoint, "127.0.0.1:%u", static_cast<unsigned>(port));
        // TearDown sets these back to 0, 0 so the setting does not outlive the fixture.
        qdm_test::SetLibraryTimeoutsMs(300, 0);
    }
    void TearDown() override {
        server.Stop();
        qdm_test::SetLibraryTimeoutsMs(0, 0);
        // Without this, a later test could open against this test's port after its server has
        // stopped.
        unsetenv("QDM_USB_ENDPOINT");
        unsetenv("QDM_TCP_PORT");
    }

    static int32_t ReadProductId(int32_t handle, float* value) {
        FeedbackFrame frame;
        InitReadFrame(&frame, 60000, 2, kFrameU32);
        int32_t result = FeedbackTransaction(handle, 1, &frame);
        *value = frame.asF32[0];
        return result;
    }

    // The server keeps a pointer to model, so model is declared first: it is built before the
    // server and destroyed after it.
    sim::K5Model model{qdt::SystemEnv()};
    sim::ModbusServer server{&model};
    uint16_t port = 0;
    char portText[16];
    char endpoint[64];
};

TEST_F(ServedModelTest, OpensOverUsbEndpointAndTcp) {
    setenv("QDM_USB_ENDPOINT", endpoint, 1);
    setenv("QDM_TCP_PORT", portText, 1);
    int32_t usb = 0;
    int32_t tcp = 0;
    ASSERT_EQ(0, QDM_OpenS("QDM_dtK5", "QDM_ctUSB", "QDM_idANY", &usb));
    ASSERT_EQ(0, QDM_OpenS("QDM_dtK5", "QDM_ctTCP", "127.0.0.1", &tcp));
    float id = 0;
    EXPECT_EQ(0, ReadProductId(usb, &id));
    EXPECT_EQ(5.0f, id);
    EXPECT_EQ(0, ReadProductId(tcp, &id));
    EXPECT_EQ(5.0f, id);
    QDM_Close(usb);
    QDM_Close(tcp);
}

TEST_F(ServedModelTest, ExceptionFormsMapToTheirCodes) {
    setenv("QDM_USB_ENDPOINT", endpoint, 1);
    int32_t handle = 0;
    ASSERT_EQ(0, QDM_OpenS("QDM_dtK5", "QDM_ctUSB", "QDM_idANY", &handle));
    FeedbackFrame frame;
    // The model answers an unmapped address with Modbus exception 2, which the library reports as
    // its exception base plus 2.
    InitReadFrame(&frame, 41516, 1, kFrameU16);  // nothing mapped at 41516
    EXPECT_EQ(QDM_MODBUS_EXCEPTION_BASE + 2, FeedbackTransaction(handle, 1, &frame));
    std::vector<uint8_t> zeros(32, 0);
    // Writing with kWebPagesKey to that record gives the model's flash-key device error, passed
    // back through FlashWrite unchanged.
    EXPECT_EQ(sim::kDeviceErrorFlashKey,
              FlashWrite(handle, kWebPagesKey, kSerialRecordAddress, 32, zeros.data()));
    QDM_Close(handle);
}

TEST_F(ServedModelTest, PeerGoneMidExchangeThenTheHandleRecovers) {
    setenv("QDM_USB_ENDPOINT", endpoint, 1);
    int32_t handle = 0;
    ASSERT_EQ(0, QDM_OpenS("QDM_dtK5", "QDM_ctUSB", "QDM_idANY", &handle));
    sim::K5Faults faults;
    // The read that meets the fault fails, and the next read on the same handle succeeds, so a
    // dropped peer does not end the handle.
    faults.dropConnectionAt = 1;
    model.SetFaults(faults);
    float id = 0;
    EXPECT_EQ(QDM_CONNECTION_LOST, ReadProductId(handle, &id));
    EXPECT_EQ(0, ReadProductId(handle, &id));
    // Reset so the connection drop is not still scheduled alongside the reply loss.
    faults = sim::K5Faults{};
    faults.noReplyAt = 1;
    model.SetFaults(faults);
    EXPECT_EQ(QDM_REPLY_TIMEOUT, ReadProductId(handle, &id));
    EXPECT_EQ(0, ReadProductId(handle, &id));
    QDM_Close(handle);
}

TEST_F(ServedModelTest, NothingListeningIsDeviceNotFound) {
    server.Stop();
    setenv("QDM_TCP_PORT", portText, 1);
    setenv("QDM_USB_ENDPOINT", endpoint, 1);
    // Preset to a nonzero value to show that a failed open writes 0 into the handle.
    int32_t handle = 7;
    EXPECT_EQ(QDM_DEVICE_NOT_FOUND, QDM_OpenS("QDM_dtK5", "QDM_ctTCP", "127.0.0.1", &handle));
    EXPECT_EQ(0, handle);
    EXPECT_EQ(QDM_DEVICE_NOT_FOUND, QDM_OpenS("QDM_dtK5", "QDM_ctUSB", "QDM_idANY", &handle));
}

#ifdef QDTEST_DEVICE_LIBRARY_FILE
// A build against a named device library: the operations the station calls are
// that shared library's, not a copy linked into the program.
TEST(DeviceLibrarySeamTest, OperationsComeFromTheNamedLibrary) {
    Dl_info info{};
    ASSERT_NE(0, dladdr(reinterpret_cast<void*>(&QDM_MBFBComm), &info));
    // realpath gives canonical paths so symlinks and relative names compare equal; it allocates
    // them with malloc when given no buffer, hence the free calls.
    char* loaded = realpath(info.dli_fname, nullptr);
    char* named = realpath(QDTEST_DEVICE_LIBRARY_FILE, nullptr);
    ASSERT_NE(nullptr, loaded) << info.dli_fname;
    ASSERT_NE(nullptr, named) << QDTEST_DEVICE_LIBRARY_FILE;
    EXPECT_STREQ(named, loaded);
    free(loaded);
    free(named);
}
#endif

}  // namespace
}  // namespace qdt
