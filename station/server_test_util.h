// A simulated test server on an ephemeral loopback port, and links pointed at
// it, for tests of the server client and of the tests that use it.
#pragma once

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/platform.h"
#include "sim/qdts_model.h"
#include "sim/qdts_server.h"
#include "station/server.h"

namespace qdt {

// A link over platform whose socket is released at the end of the test.
struct TestLink : ServerLink {
    explicit TestLink(const Platform* platform) : ServerLink(UnconnectedServerLink(platform)) {}
    ~TestLink() { Disconnect(this); }
    TestLink(const TestLink&) = delete;
    TestLink& operator=(const TestLink&) = delete;
};

class LocalQdts {
  public:
    LocalQdts() : server(&model) {
        EXPECT_EQ(0, server.Listen("127.0.0.1", 0, &port));
        EXPECT_EQ(0, server.Start());
    }
    ~LocalQdts() { server.Stop(); }
    LocalQdts(const LocalQdts&) = delete;
    LocalQdts& operator=(const LocalQdts&) = delete;

    // Points link at this server, not connected (its limits stay).
    void Aim(ServerLink* link) const {
        link->hasSocket = false;
        link->sock = kInvalidSocket;
        CopyText(link->address, "127.0.0.1");
        link->port = port;
    }

    // Connects link with this station's hello; the result of Connect.
    int32_t ConnectLink(ServerLink* link) {
        Aim(link);
        return Connect(link, kStationProgramName, 0.65, kHelloJigCode, kServerPassword);
    }

    sim::QdtsModel model;
    sim::QdtsServer server;
    uint16_t port = 0;
};

}  // namespace qdt
