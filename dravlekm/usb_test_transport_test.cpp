// The library's transport factory: a USB open lands on the transport the
// factory given at initialisation makes, and only while the library has it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dravlekm/QDM.h"
#include "dravlekm/byte_order.h"
#include "dravlekm/library_test_util.h"
#include "dravlekm/transport.h"

namespace qdm {
namespace {

// Answers every function-3 read of two registers with 0x00010002.
class FixedReadTransport : public Transport {
  public:
    // Builds its reply from the fixed answer, then echoes the request's first two bytes (the
    // transaction id) and its unit id byte, so the library's header check accepts it; each call is
    // counted.
    int32_t Exchange(const uint8_t* request, size_t length, uint8_t* reply, size_t capacity,
                     size_t* replyLength) override {
        ++exchanges;
        const uint8_t answer[] = {0, 0, 0, 0, 0, 7, 0, 3, 4, 0, 1, 0, 2};
        // At least 8 request bytes are needed to read request[6], and the capacity check keeps
        // every write inside reply.
        if (length < 8 || capacity < sizeof answer) return QDM_INVALID_PARAMETER;
        std::memcpy(reply, answer, sizeof answer);
        // Must follow the full copy, which would otherwise overwrite the echoed id.
        std::memcpy(reply, request, 2);  // transaction id echoed
        reply[6] = request[6];
        *replyLength = sizeof answer;
        return QDM_NOERROR;
    }
    // Calls so far; the tests expect 1 after one read and 0 when no open was redirected.
    int exchanges = 0;
};

class UsbTestTransportTest : public ::testing::Test {
  protected:
    // The endpoint variable is saved and cleared for the test's length, and TearDown puts it back
    // only if it was set.
    void SetUp() override {
        const char* endpoint = std::getenv("QDM_USB_ENDPOINT");
        hadEndpoint = endpoint != nullptr;
        if (hadEndpoint) savedEndpoint = endpoint;
        unsetenv("QDM_USB_ENDPOINT");
    }
    void TearDown() override {
        if (hadEndpoint) setenv("QDM_USB_ENDPOINT", savedEndpoint.c_str(), 1);
    }

    bool hadEndpoint = false;
    std::string savedEndpoint;
    FixedReadTransport transport;
    qdm_test::LentTransports lent;
};

TEST_F(UsbTestTransportTest, UsbOpenLandsOnTheFactorysTransportWhileTheLibraryHasIt) {
    int32_t handle = -1;
    // With no lending library in place, a USB open fails and leaves the handle at 0.
    EXPECT_EQ(QDM_DEVICE_NOT_FOUND, QDM_OpenS("QDM_dtK5", "QDM_ctUSB", "QDM_idANY", &handle));
    EXPECT_EQ(0, handle);

    {
        lent.usb = &transport;
        // Lending lasts only while this object lives; the same open after the block fails again.
        qdm_test::ScopedLibrary library(qdm_test::LendingOptions(&lent));
        ASSERT_EQ(QDM_NOERROR, QDM_OpenS("QDM_dtK5", "QDM_ctUSB", "QDM_idANY", &handle));
        EXPECT_GT(handle, 0);
        double value = 0;
        EXPECT_EQ(QDM_NOERROR, QDM_eReadAddress(handle, 60000, QDM_UINT32, &value));
        EXPECT_EQ(65538.0, value);
        EXPECT_EQ(1, transport.exchanges);
        EXPECT_EQ(QDM_NOERROR, QDM_Close(handle));
    }

    EXPECT_EQ(QDM_DEVICE_NOT_FOUND, QDM_OpenS("QDM_dtK5", "QDM_ctUSB", "QDM_idANY", &handle));
    EXPECT_EQ(0, handle);
}

TEST_F(UsbTestTransportTest, OtherOpensAreNotRedirected) {
    lent.usb = &transport;
    qdm_test::ScopedLibrary library(qdm_test::LendingOptions(&lent));
    int32_t handle = -1;
    // Only this exact device type, connection type and identifier are redirected; each variation
    // fails without touching the transport.
    EXPECT_EQ(QDM_INVALID_PARAMETER, QDM_OpenS("QDM_dtK5", "QDM_ctUSB", "470012345", &handle));
    EXPECT_EQ(QDM_INVALID_PARAMETER, QDM_OpenS("QDM_dtK6", "QDM_ctUSB", "QDM_idANY", &handle));
    EXPECT_EQ(QDM_INVALID_PARAMETER, QDM_OpenS("QDM_dtK5", "QDM_ctTCP", "QDM_idANY", &handle));
    EXPECT_EQ(0, handle);
    EXPECT_EQ(0, transport.exchanges);
}

}  // namespace
}  // namespace qdm
