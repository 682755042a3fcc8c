// The run's connection to the test server: the socket, and where and how long
// the client connects and waits. It is a plain record held by the test
// context; the protocol over it is in station/server.h.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace qdt {

// sock of a link that holds no socket.
constexpr int32_t kNoServerSocket = -1;
constexpr int kServerAddressSize = 64;

// A zeroed link holds no socket: a context that was only cleared has no
// connection, and nothing is ever sent on socket 0.
struct ServerLink {
    const Platform* platform;          // its sockets and the socket layer start-up
    bool hasSocket;                    // sock is the link's own socket
    int32_t sock;                      // kNoServerSocket while it holds none
    char address[kServerAddressSize];  // dotted IPv4; empty: the build's address
    uint16_t port;                     // 0: the station's port, 5001
    int32_t connectTimeoutMs;          // 0 or less: the station's connect limit
    int32_t replyTimeoutMs;            // 0 or less: the station's reply limit
};

// A link that is not connected, to the build's server with the station's
// limits, over platform's sockets.
inline ServerLink UnconnectedServerLink(const Platform* platform) {
    ServerLink link{};
    link.platform = platform;
    link.sock = kNoServerSocket;
    return link;
}

}  // namespace qdt
