/*
 * Drives ModelTransport against a K5Model. One table-driven test checks each device action and the
 * capacity boundary. The other checks that the context reaches the model and that bad arguments
 * are refused before the model sees them.
 */
#include "sim/model_transport.h"

#include <gtest/gtest.h>

#include "dravlekm/QDM.h"
#include "sim/adu_test_util.h"
#include "sim/k5_model.h"

namespace sim {
namespace {

using namespace testing_util;

// With a fresh model, setting noReplyAt or dropConnectionAt to 1 makes the very first exchange go
// unanswered or drop, as the table's expected codes show.
K5Faults NoReplyNext() {
    K5Faults f;
    f.noReplyAt = 1;
    return f;
}

K5Faults DropNext() {
    K5Faults f;
    f.dropConnectionAt = 1;
    return f;
}

TEST(ModelTransportTest, MapsEachDeviceActionToALibraryCode) {
    const Bytes request = Adu({kFunctionReadHolding, 0xEA, 0x60, 0x00, 0x02}, 0x0A0B);
    struct Case {
        const char* what;
        K5Faults faults;
        size_t capacity;
        int32_t result;
        size_t replyLength;
    } cases[] = {
        {"reply", K5Faults{}, kMaxAduBytes, 0, 13},
        {"reply exactly fits", K5Faults{}, 13, 0, 13},
        {"no reply", NoReplyNext(), kMaxAduBytes, QDM_REPLY_TIMEOUT, 0},
        {"dropped", DropNext(), kMaxAduBytes, QDM_CONNECTION_LOST, 0},
        {"reply too long", K5Faults{}, 12, QDM_REPLY_TOO_LONG, 0},
    };
    for (const Case& c : cases) {
        K5Model model{qdt::SystemEnv()};
        model.SetFaults(c.faults);
        ModelTransport transport(&model);
        // Filling with 0xEE and setting length to 99 exposes what Exchange writes: the length must
        // be reset even on failure, and byte 0 must stay 0xEE when nothing is copied.
        Bytes reply(kMaxAduBytes, 0xEE);
        size_t length = 99;
        EXPECT_EQ(c.result, transport.Exchange(request.data(), request.size(), reply.data(),
                                               c.capacity, &length))
            << c.what;
        EXPECT_EQ(c.replyLength, length) << c.what;
        if (c.result == 0) {
            // The 13 bytes start with the request's transaction id 0x0A0B. The "reply exactly
            // fits" case (capacity 13) and the "reply too long" case (capacity 12) bracket this
            // length.
            EXPECT_EQ((Bytes{0x0A, 0x0B, 0x00, 0x00, 0x00, 0x07, 0x00, 0x03, 0x04, 0x40, 0xA0, 0x00,
                             0x00}),
                      Bytes(reply.begin(), reply.begin() + 13))
                << c.what;
        } else {
            EXPECT_EQ(0xEE, reply[0]) << c.what;  // nothing copied
        }
    }
}

TEST(ModelTransportTest, PassesItsContextAndRefusesBadArguments) {
    K5Model model{qdt::SystemEnv()};
    RequestContext context;
    context.interfaceTag = 1;
    ModelTransport transport(&model, context);
    const Bytes request = Adu({kFunctionReadHolding, 0x07, 0xD5, 0x00, 0x01});
    uint8_t reply[kMaxAduBytes];
    size_t length = 0;
    ASSERT_EQ(0, transport.Exchange(request.data(), request.size(), reply, sizeof reply, &length));
    // The model records the context of its last request, so interfaceTag 1 shows the constructor's
    // context was passed through.
    EXPECT_EQ(1, model.LastRequestContext().interfaceTag);
    EXPECT_EQ(QDM_INVALID_PARAMETER,
              transport.Exchange(nullptr, request.size(), reply, sizeof reply, &length));
    EXPECT_EQ(QDM_INVALID_PARAMETER,
              transport.Exchange(request.data(), request.size(), nullptr, sizeof reply, &length));
    const Bytes huge(kMaxAduBytes + 1, 0);
    EXPECT_EQ(QDM_REQUEST_TOO_LONG,
              transport.Exchange(huge.data(), huge.size(), reply, sizeof reply, &length));
    // Only the first, valid exchange reached the model; the null pointers and the kMaxAduBytes + 1
    // request were refused before HandleAdu.
    EXPECT_EQ(1u, model.Counters().transactions);
}

}  // namespace
}  // namespace sim
