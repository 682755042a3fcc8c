// The TCP test seam: opens of registered addresses land on their in-process
// transports, which may refuse them; other addresses are refused without any
// network traffic; an address may carry trailing white space.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dravlekm/QDM.h"
#include "dravlekm/transport.h"

namespace qdm {
namespace {

// Answers every function-3 read of two registers with the value given; refuses
// the first refusals connections.
class AddressTransport : public Transport {
  public:
    explicit AddressTransport(uint8_t value) : value_(value) {}
    int32_t Connect() override {
        ++connects;
        if (refusals > 0) {
            --refusals;
            return QDM_DEVICE_NOT_FOUND;
        }
        return QDM_NOERROR;
    }
    int32_t Exchange(const uint8_t* request, size_t length, uint8_t* reply, size_t capacity,
                     size_t* replyLength) override {
        const uint8_t answer[] = {0, 0, 0, 0, 0, 7, 0, 3, 4, 0, 0, 0, value_};
        if (length < 8 || capacity < sizeof answer) return QDM_INVALID_PARAMETER;
        std::memcpy(reply, answer, sizeof answer);
        std::memcpy(reply, request, 2);
        reply[6] = request[6];
        *replyLength = sizeof answer;
        return QDM_NOERROR;
    }
    int refusals = 0;
    int connects = 0;

  private:
    uint8_t value_;
};

class TcpTestTransportTest : public ::testing::Test {
  protected:
    void TearDown() override { ClearTcpTransportsForTest(); }

    // Opens identifier over TCP and reads the transport's value; -1 when the open fails.
    double OpenAndRead(const char* identifier, int32_t* result) {
        int32_t handle = -1;
        *result = QDM_OpenS("QDM_dtK5", "QDM_ctTCP", identifier, &handle);
        if (*result != QDM_NOERROR) {
            EXPECT_EQ(0, handle);
            return -1;
        }
        double value = 0;
        EXPECT_EQ(QDM_NOERROR, QDM_eReadAddress(handle, 49600, QDM_UINT32, &value));
        QDM_Close(handle);
        return value;
    }

    AddressTransport ethernet{11};
    AddressTransport wifi{12};
};

TEST_F(TcpTestTransportTest, EachAddressLandsOnItsTransportOthersFindNothing) {
    ASSERT_EQ(QDM_NOERROR, SetTcpTransportForTest("192.168.1.50", &ethernet));
    ASSERT_EQ(QDM_NOERROR, SetTcpTransportForTest("192.168.1.51", &wifi));
    int32_t result = 0;
    EXPECT_EQ(11.0, OpenAndRead("192.168.1.50", &result));
    EXPECT_EQ(12.0, OpenAndRead("192.168.1.51", &result));
    // An address taken from a settings line keeps its line end.
    EXPECT_EQ(12.0, OpenAndRead("192.168.1.51\r\n", &result));
    EXPECT_EQ(12.0, OpenAndRead("192.168.1.51 \t\n", &result));
    // Nothing registered there: nothing answers, and no socket is tried.
    OpenAndRead("192.168.1.52", &result);
    EXPECT_EQ(QDM_DEVICE_NOT_FOUND, result);

    ASSERT_EQ(QDM_NOERROR, SetTcpTransportForTest("192.168.1.51", nullptr));
    OpenAndRead("192.168.1.51", &result);
    EXPECT_EQ(QDM_DEVICE_NOT_FOUND, result);
    EXPECT_EQ(11.0, OpenAndRead("192.168.1.50", &result));
    // Registering again replaces the transport.
    ASSERT_EQ(QDM_NOERROR, SetTcpTransportForTest("192.168.1.50", &wifi));
    EXPECT_EQ(12.0, OpenAndRead("192.168.1.50", &result));
}

TEST_F(TcpTestTransportTest, TransportRefusingTheConnectionFailsTheOpen) {
    ASSERT_EQ(QDM_NOERROR, SetTcpTransportForTest("10.0.0.2", &wifi));
    wifi.refusals = 2;
    int32_t result = 0;
    OpenAndRead("10.0.0.2", &result);
    EXPECT_EQ(QDM_DEVICE_NOT_FOUND, result);
    OpenAndRead("10.0.0.2", &result);
    EXPECT_EQ(QDM_DEVICE_NOT_FOUND, result);
    EXPECT_EQ(12.0, OpenAndRead("10.0.0.2", &result));
    EXPECT_EQ(3, wifi.connects);
}

TEST_F(TcpTestTransportTest, BadIdentifiersAndRegistrationsAreRefused) {
    ASSERT_EQ(QDM_NOERROR, SetTcpTransportForTest("10.0.0.2", &wifi));
    const char* bad[] = {"10.0.0.2x",
                         "10.0.0.2 x",
                         " 10.0.0.2",
                         "10.0.0",
                         "",
                         "\n",
                         "10.0.0.2                                                            "};
    for (const char* identifier : bad) {
        int32_t result = 0;
        OpenAndRead(identifier, &result);
        EXPECT_EQ(QDM_INVALID_PARAMETER, result) << '"' << identifier << '"';
    }
    EXPECT_EQ(0, wifi.connects);

    EXPECT_EQ(QDM_INVALID_PARAMETER, SetTcpTransportForTest("10.0.0", &wifi));
    EXPECT_EQ(QDM_INVALID_PARAMETER, SetTcpTransportForTest(nullptr, &wifi));
    ClearTcpTransportsForTest();
    for (int i = 0; i < kMaxTcpTestTransports; ++i) {
        const std::string address = "10.0.1." + std::to_string(i);
        EXPECT_EQ(QDM_NOERROR, SetTcpTransportForTest(address.c_str(), &wifi));
    }
    EXPECT_EQ(QDM_INVALID_PARAMETER, SetTcpTransportForTest("10.0.2.1", &wifi));
    // Re-registering a present address still works when the table is full.
    EXPECT_EQ(QDM_NOERROR, SetTcpTransportForTest("10.0.1.0", &ethernet));
}

}  // namespace
}  // namespace qdm
