// Network opens through the library's transport factory: each address lands on
// the transport the factory makes for it, which may refuse it; an address may
// carry trailing white space; a bad identifier never reaches the factory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dravlekm/QDM.h"
#include "dravlekm/library_test_util.h"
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
    qdm_test::LentTransports lent;
    qdm_test::ScopedLibrary library{qdm_test::LendingOptions(&lent)};
};

TEST_F(TcpTestTransportTest, EachAddressLandsOnItsTransportOthersFindNothing) {
    ASSERT_TRUE(lent.Lend("192.168.1.50", &ethernet));
    ASSERT_TRUE(lent.Lend("192.168.1.51", &wifi));
    int32_t result = 0;
    EXPECT_EQ(11.0, OpenAndRead("192.168.1.50", &result));
    EXPECT_EQ(12.0, OpenAndRead("192.168.1.51", &result));
    // An address taken from a settings line keeps its line end.
    EXPECT_EQ(12.0, OpenAndRead("192.168.1.51\r\n", &result));
    EXPECT_EQ(12.0, OpenAndRead("192.168.1.51 \t\n", &result));
    // The factory has nothing there: nothing answers.
    OpenAndRead("192.168.1.52", &result);
    EXPECT_EQ(QDM_DEVICE_NOT_FOUND, result);

    ASSERT_TRUE(lent.Lend("192.168.1.51", nullptr));
    OpenAndRead("192.168.1.51", &result);
    EXPECT_EQ(QDM_DEVICE_NOT_FOUND, result);
    EXPECT_EQ(11.0, OpenAndRead("192.168.1.50", &result));
    // A new transport for the address serves the next open.
    ASSERT_TRUE(lent.Lend("192.168.1.50", &wifi));
    EXPECT_EQ(12.0, OpenAndRead("192.168.1.50", &result));
}

TEST_F(TcpTestTransportTest, TransportRefusingTheConnectionFailsTheOpen) {
    ASSERT_TRUE(lent.Lend("10.0.0.2", &wifi));
    wifi.refusals = 2;
    int32_t result = 0;
    OpenAndRead("10.0.0.2", &result);
    EXPECT_EQ(QDM_DEVICE_NOT_FOUND, result);
    OpenAndRead("10.0.0.2", &result);
    EXPECT_EQ(QDM_DEVICE_NOT_FOUND, result);
    EXPECT_EQ(12.0, OpenAndRead("10.0.0.2", &result));
    EXPECT_EQ(3, wifi.connects);
}

TEST_F(TcpTestTransportTest, BadIdentifiersAreRefusedBeforeTheFactory) {
    ASSERT_TRUE(lent.Lend("10.0.0.2", &wifi));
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
}

}  // namespace
}  // namespace qdm
