// The library over in-process transports: the handle table, transaction ids,
// reply validation above the transport, and the feedback packet's limits.
#include "dravlekm/QDM.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dravlekm/byte_order.h"
#include "dravlekm/qdm_internal.h"
#include "dravlekm/scripted_peer_test_util.h"
#include "dravlekm/transport.h"

namespace qdm_test {
namespace {

using Bytes = std::vector<uint8_t>;

// Records every request and answers through a function of the request.
class FakeTransport : public qdm::Transport {
  public:
    // Default: a well-formed reply echoing the header with the function code only.
    std::function<int32_t(const Bytes& request, Bytes* reply)> answer = [](const Bytes& request,
                                                                           Bytes* reply) {
        *reply = Bytes(request.begin(), request.begin() + 8);
        // The MBAP length counts the unit id and function code, 2 bytes, which matches the 8-byte
        // reply: 8 - 6 = 2.
        qdm::PutU16BE(&(*reply)[4], 2);
        return 0;
    };
    // Reported reply length beyond what was written (a faulty transport).
    size_t extraLength = 0;

    // The request is stored before answer runs, so tests can see what was sent even when answer
    // fails. A non-zero result from answer is returned at once, and reply and replyLength are left
    // untouched.
    int32_t Exchange(const uint8_t* request, size_t length, uint8_t* reply, size_t capacity,
                     size_t* replyLength) override {
        requests.emplace_back(request, request + length);
        Bytes bytes;
        int32_t result = answer(requests.back(), &bytes);
        if (result != 0) return result;
        // A reply larger than the caller's buffer is refused, not cut short, so nothing is written
        // past capacity.
        if (bytes.size() > capacity) return QDM_REPLY_TOO_LONG;
        std::memcpy(reply, bytes.data(), bytes.size());
        *replyLength = bytes.size() + extraLength;
        return 0;
    }

    // Every request handed to Exchange, in order, including those whose answer failed.
    std::vector<Bytes> requests;
};

// A function-76 packet of the given total length (MBAP length = total - 6).
void FillPacket(uint8_t* packet, size_t total) {
    // The whole buffer is zeroed, so the transaction id, protocol id, unit and every byte past
    // total are 0. For example, total 8 gives a length field of 2 and no data after the function
    // code.
    std::memset(packet, 0, QDM_MBFB_PACKET_SIZE);
    qdm::PutU16BE(packet + 4, static_cast<uint16_t>(total - 6));
    packet[7] = 76;
}

// Fills all kMaxHandles slots through the in-process transport and expects each open to succeed
// with a positive handle.
TEST(InProcessLibrary, HandleTableIsBoundedAndClosedHandlesAreInvalid) {
    FakeTransport transport;
    std::vector<int32_t> handles;
    for (int i = 0; i < qdm::kMaxHandles; ++i) {
        int32_t handle = 0;
        ASSERT_EQ(QDM_NOERROR, qdm::OpenTransport(&transport, &handle)) << i;
        EXPECT_GT(handle, 0);
        handles.push_back(handle);
    }
    // Starts non-zero so the next check proves that a refused open writes 0 to the handle.
    int32_t extra = 55;
    EXPECT_EQ(QDM_TOO_MANY_HANDLES, qdm::OpenTransport(&transport, &extra));
    EXPECT_EQ(0, extra);
    // A full table also refuses QDM_OpenS, so it shares the same limit.
    EXPECT_EQ(QDM_TOO_MANY_HANDLES, QDM_OpenS("QDM_dtK5", "QDM_ctTCP", "127.0.0.1", &extra));

    // A freed slot takes a new handle; the closed one stays invalid.
    const int32_t closed = handles[3];
    ASSERT_EQ(QDM_NOERROR, QDM_Close(closed));
    EXPECT_EQ(QDM_INVALID_HANDLE, QDM_Close(closed));
    // The freed slot is reused, but the new handle must differ from the closed one, so a stale
    // handle can never reach a new connection.
    ASSERT_EQ(QDM_NOERROR, qdm::OpenTransport(&transport, &handles[3]));
    EXPECT_NE(closed, handles[3]);
    for (int32_t handle : handles) EXPECT_EQ(QDM_NOERROR, QDM_Close(handle));

    uint8_t packet[QDM_MBFB_PACKET_SIZE];
    FillPacket(packet, 8);
    double value = 0;
    const char* names[] = {"PRODUCT_ID"};
    int32_t error = 0;
    // A closed handle, zero, a negative number and a number never issued must each be rejected by
    // every call. QDM_MBFBComm must also copy the code into its error out-parameter.
    for (int32_t handle : {closed, 0, -1, 12345}) {
        SCOPED_TRACE(handle);
        EXPECT_EQ(QDM_INVALID_HANDLE, QDM_Close(handle));
        EXPECT_EQ(QDM_INVALID_HANDLE, QDM_MBFBComm(handle, 0, packet, &error));
        EXPECT_EQ(QDM_INVALID_HANDLE, error);
        EXPECT_EQ(QDM_INVALID_HANDLE, QDM_eReadAddress(handle, 1, QDM_UINT16, &value));
        EXPECT_EQ(QDM_INVALID_HANDLE, QDM_eWriteAddress(handle, 1, QDM_UINT16, 1));
        EXPECT_EQ(QDM_INVALID_HANDLE, QDM_eReadName(handle, "PRODUCT_ID", &value));
        EXPECT_EQ(QDM_INVALID_HANDLE, QDM_eWriteName(handle, "DAC0", 1));
        EXPECT_EQ(QDM_INVALID_HANDLE, QDM_eReadNames(handle, 1, names, &value, &error));
        EXPECT_EQ(QDM_INVALID_HANDLE, QDM_eStreamStart(handle, 1, 0, nullptr, &value));
        EXPECT_EQ(QDM_INVALID_HANDLE, QDM_eStreamRead(handle, &value, &error, &error));
        EXPECT_EQ(QDM_INVALID_HANDLE, QDM_eStreamStop(handle));
    }
    // None of the rejected calls may reach the transport.
    EXPECT_TRUE(transport.requests.empty());
    EXPECT_EQ(QDM_INVALID_PARAMETER, qdm::OpenTransport(nullptr, &extra));
}

// Transaction ids are counted per handle and start at 1. FillPacket writes 0 there, so the library
// must stamp its own id. Three requests on a carry 1, 2 and 3, while b's first request still
// carries 1.
TEST(InProcessLibrary, EachHandleStampsItsOwnTransactionIds) {
    FakeTransport first;
    FakeTransport second;
    int32_t a = 0;
    int32_t b = 0;
    ASSERT_EQ(QDM_NOERROR, qdm::OpenTransport(&first, &a));
    ASSERT_EQ(QDM_NOERROR, qdm::OpenTransport(&second, &b));
    uint8_t packet[QDM_MBFB_PACKET_SIZE];
    for (int i = 0; i < 3; ++i) {
        FillPacket(packet, 8);
        ASSERT_EQ(QDM_NOERROR, QDM_MBFBComm(a, 0, packet, nullptr));
    }
    FillPacket(packet, 8);
    ASSERT_EQ(QDM_NOERROR, QDM_MBFBComm(b, 0, packet, nullptr));
    ASSERT_EQ(3u, first.requests.size());
    // The transaction id is the big-endian u16 at offset 0 of each request.
    for (uint16_t i = 0; i < 3; ++i) EXPECT_EQ(i + 1, qdm::GetU16BE(first.requests[i].data()));
    EXPECT_EQ(1, qdm::GetU16BE(second.requests[0].data()));
    QDM_Close(a);
    QDM_Close(b);
}

// The unit id comes from QDM_UNIT_ID when the handle is opened. Unset or empty gives 0, and
// decimal 1 and 255 pass through. 256, a sign, trailing characters or a leading space make the
// open fail with QDM_INVALID_PARAMETER.
TEST(InProcessLibrary, UnitIdFromTheEnvironmentGoesOnEveryRequest) {
    struct Case {
        const char* value;  // QDM_UNIT_ID; nullptr: unset
        int32_t open;
        uint8_t registerUnit;  // by-address requests
        uint8_t feedbackUnit;  // QDM_MBFBComm with unit 0
    };
    const Case cases[] = {
        {nullptr, QDM_NOERROR, 0, 0},
        {"", QDM_NOERROR, 0, 0},
        {"1", QDM_NOERROR, 1, 1},
        {"255", QDM_NOERROR, 255, 255},
        {"256", QDM_INVALID_PARAMETER, 0, 0},
        {"-1", QDM_INVALID_PARAMETER, 0, 0},
        {"1x", QDM_INVALID_PARAMETER, 0, 0},
        {" 1", QDM_INVALID_PARAMETER, 0, 0},
    };
    for (const Case& c : cases) {
        const std::string label = c.value != nullptr ? c.value : "unset";
        ScopedEnvVar unit("QDM_UNIT_ID", c.value);
        FakeTransport transport;
        // A function-3 reply gets byte count 2 and the value 0x0007, and its length field becomes
        // 11 - 6 = 5.
        transport.answer = [](const Bytes& request, Bytes* reply) {
            // Function 3 of one u16: byte count 2 and a value; others echo the header.
            *reply = Bytes(request.begin(), request.begin() + 8);
            if (request[7] == 3) {
                reply->insert(reply->end(), {2, 0, 7});
            }
            qdm::PutU16BE(&(*reply)[4], static_cast<uint16_t>(reply->size() - 6));
            return 0;
        };
        int32_t handle = 0;
        ASSERT_EQ(c.open, qdm::OpenTransport(&transport, &handle)) << label;
        // A refused open issues no handle, so there is nothing to exercise or close.
        if (c.open != QDM_NOERROR) continue;
        double value = 0;
        // The one register value in the reply, 7, must come back as 7.0.
        EXPECT_EQ(QDM_NOERROR, QDM_eReadAddress(handle, 100, 0, &value)) << label;
        EXPECT_EQ(7.0, value) << label;
        uint8_t packet[QDM_MBFB_PACKET_SIZE];
        FillPacket(packet, 8);
        // Unit 0 passed to QDM_MBFBComm is replaced by the environment's unit id; byte 6 of each
        // request is checked below.
        EXPECT_EQ(QDM_NOERROR, QDM_MBFBComm(handle, 0, packet, nullptr)) << label;
        ASSERT_EQ(2u, transport.requests.size()) << label;
        EXPECT_EQ(c.registerUnit, transport.requests[0][6]) << label;
        EXPECT_EQ(c.feedbackUnit, transport.requests[1][6]) << label;
        QDM_Close(handle);
    }
}

// Each case damages one part of an otherwise correct echoed reply, and the library itself must
// reject it, whatever the transport returned.
TEST(InProcessLibrary, RepliesAreCheckedAboveTheTransport) {
    struct Case {
        const char* what;
        std::function<void(Bytes*)> spoil;  // applied to a good reply
        size_t extraLength;
        int32_t expected;
    };
    const Case cases[] = {
        {"good", [](Bytes*) {}, 0, QDM_NOERROR},
        {"transaction id", [](Bytes* r) { (*r)[1] ^= 1; }, 0, QDM_MALFORMED_REPLY},
        {"protocol id", [](Bytes* r) { (*r)[3] = 1; }, 0, QDM_MALFORMED_REPLY},
        {"length field", [](Bytes* r) { (*r)[5] += 1; }, 0, QDM_MALFORMED_REPLY},
        {"unit", [](Bytes* r) { (*r)[6] = 9; }, 0, QDM_MALFORMED_REPLY},
        {"function", [](Bytes* r) { (*r)[7] = 3; }, 0, QDM_MALFORMED_REPLY},
        {"short", [](Bytes* r) { r->resize(7); }, 0, QDM_MALFORMED_REPLY},
        {"extended exception",
         [](Bytes* r) {
             // Keeps the 8-byte header, replaces the function code with 0xCC and appends three
             // bytes; the test expects this reply to map to QDM_FLASH_BUSY_RETRY.
             r->resize(8);
             (*r)[7] = 0xCC;
             r->insert(r->end(), {0x04, 0x09, 0x36});
             // Length 5 counts the unit, the 0xCC byte and the three bytes after it.
             qdm::PutU16BE(&(*r)[4], 5);
         },
         0, QDM_FLASH_BUSY_RETRY},
        {"length past the buffer", [](Bytes*) {}, QDM_MBFB_PACKET_SIZE, QDM_REPLY_TOO_LONG},
    };
    for (const Case& c : cases) {
        FakeTransport transport;
        transport.extraLength = c.extraLength;
        // Echoes the request as the good reply, recomputes its length, then applies the case's
        // damage. c is captured by reference, which holds because the handle is closed within the
        // same iteration.
        transport.answer = [&c](const Bytes& request, Bytes* reply) {
            *reply = request;
            qdm::PutU16BE(&(*reply)[4], static_cast<uint16_t>(reply->size() - 6));
            c.spoil(reply);
            return 0;
        };
        int32_t handle = 0;
        ASSERT_EQ(QDM_NOERROR, qdm::OpenTransport(&transport, &handle));
        uint8_t packet[QDM_MBFB_PACKET_SIZE];
        // A 12-byte request leaves four zero data bytes after the function code, so the echo is
        // longer than the bare header.
        FillPacket(packet, 12);
        // Starts at -1 so the check below proves that QDM_MBFBComm writes error in every case,
        // success included.
        int32_t error = -1;
        EXPECT_EQ(c.expected, QDM_MBFBComm(handle, 0, packet, &error)) << c.what;
        EXPECT_EQ(c.expected, error) << c.what;
        QDM_Close(handle);
    }
}

TEST(InProcessLibrary, TransportErrorsPassThroughUnchanged) {
    FakeTransport transport;
    // The transport fails every exchange with a time-out.
    transport.answer = [](const Bytes&, Bytes*) { return QDM_REPLY_TIMEOUT; };
    int32_t handle = 0;
    ASSERT_EQ(QDM_NOERROR, qdm::OpenTransport(&transport, &handle));
    uint8_t packet[QDM_MBFB_PACKET_SIZE];
    FillPacket(packet, 12);
    packet[8] = 0x42;
    EXPECT_EQ(QDM_REPLY_TIMEOUT, QDM_MBFBComm(handle, 0, packet, nullptr));
    // When the exchange fails, the caller's packet must not be overwritten, so the 0x42 written
    // before the call survives.
    EXPECT_EQ(0x42, packet[8]);
    double value = 0;
    // Named reads pass the transport's code through unchanged as well.
    EXPECT_EQ(QDM_REPLY_TIMEOUT, QDM_eReadName(handle, "PRODUCT_ID", &value));
    QDM_Close(handle);
}

// Length checks run before the transport. A total past the buffer, up to the 16-bit maximum of 6 +
// 65535, is too long. Totals 7 and 6 announce lengths of 1 and 0, which leave no function code,
// and are invalid.
TEST(InProcessLibrary, FeedbackPacketLimits) {
    FakeTransport transport;
    int32_t handle = 0;
    ASSERT_EQ(QDM_NOERROR, qdm::OpenTransport(&transport, &handle));
    uint8_t packet[QDM_MBFB_PACKET_SIZE];
    struct Case {
        size_t total;  // request length the MBAP length field announces
        int32_t expected;
    };
    const Case cases[] = {
        {QDM_MBFB_PACKET_SIZE + 1, QDM_REQUEST_TOO_LONG},
        {6 + 65535, QDM_REQUEST_TOO_LONG},
        {7, QDM_INVALID_PARAMETER},
        {6, QDM_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        FillPacket(packet, c.total);
        int32_t error = 0;
        EXPECT_EQ(c.expected, QDM_MBFBComm(handle, 0, packet, &error)) << c.total;
        EXPECT_EQ(c.expected, error);
    }
    // No rejected packet may reach the transport.
    EXPECT_TRUE(transport.requests.empty());
    EXPECT_EQ(QDM_INVALID_PARAMETER, QDM_MBFBComm(handle, 0, nullptr, nullptr));
    // A request filling the whole buffer goes out whole, with the unit id given.
    FillPacket(packet, QDM_MBFB_PACKET_SIZE);
    packet[QDM_MBFB_PACKET_SIZE - 1] = 0x99;
    ASSERT_EQ(QDM_NOERROR, QDM_MBFBComm(handle, 5, packet, nullptr));
    ASSERT_EQ(1u, transport.requests.size());
    EXPECT_EQ(static_cast<size_t>(QDM_MBFB_PACKET_SIZE), transport.requests[0].size());
    EXPECT_EQ(5, transport.requests[0][6]);
    EXPECT_EQ(0x99, transport.requests[0].back());
    QDM_Close(handle);
}

TEST(InProcessLibrary, StreamReadNeedsAStartAndVersionIsReported) {
    FakeTransport transport;
    int32_t handle = 0;
    ASSERT_EQ(QDM_NOERROR, qdm::OpenTransport(&transport, &handle));
    double data[4];
    int32_t backlog = 0;
    // Reading a stream that was never started fails with QDM_STREAM_NOT_RUNNING and sends nothing.
    EXPECT_EQ(QDM_STREAM_NOT_RUNNING, QDM_eStreamRead(handle, data, &backlog, &backlog));
    EXPECT_TRUE(transport.requests.empty());
    QDM_Close(handle);

    double version = 0;
    ASSERT_EQ(QDM_NOERROR, QDM_ReadLibraryConfigS("QDM_LIBRARY_VERSION", &version));
    // An exact comparison holds because both sides are the same double literal.
    EXPECT_EQ(1.01, version);
    // Names other than QDM_LIBRARY_VERSION, and null arguments, are rejected.
    EXPECT_EQ(QDM_INVALID_PARAMETER, QDM_ReadLibraryConfigS("QDM_SERIAL", &version));
    EXPECT_EQ(QDM_INVALID_PARAMETER, QDM_ReadLibraryConfigS(nullptr, &version));
    EXPECT_EQ(QDM_INVALID_PARAMETER, QDM_ReadLibraryConfigS("QDM_LIBRARY_VERSION", nullptr));
}

}  // namespace
}  // namespace qdm_test
