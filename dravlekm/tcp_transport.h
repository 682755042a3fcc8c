// Modbus/TCP transport: one socket to a device endpoint, one whole request and
// one whole reply per exchange, each within the reply time-out.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "dravlekm/transport.h"

namespace qdm {

// Port of a device reached with "QDM_ctTCP" when QDM_TCP_PORT does not name another.
constexpr uint16_t kModbusTcpPort = 502;

// Parses dotted IPv4 text ("a.b.c.d", each 0..255). Returns false for anything else.
bool ParseIpv4(const char* text, in_addr* address);
// Parses a decimal port 1..65535 (the whole text). Returns false for anything else.
bool ParsePort(const char* text, uint16_t* port);
// Parses "host:port" where host is dotted IPv4 or "localhost".
bool ParseEndpoint(const char* text, sockaddr_in* endpoint);

class TcpTransport : public Transport {
  public:
    explicit TcpTransport(const sockaddr_in& endpoint);
    ~TcpTransport() override;
    TcpTransport(const TcpTransport&) = delete;
    TcpTransport& operator=(const TcpTransport&) = delete;

    // Opens the connection. Returns 0, or QDM_DEVICE_NOT_FOUND when nothing
    // accepts a connection there within the connect time-out.
    int32_t Connect() override;

    // Sends the request and reads one whole reply by its MBAP length. The reply
    // must carry the request's transaction id and protocol id 0. After any
    // failure the connection is closed, so that a late or partly read reply can
    // never be taken for the answer to a later request; the next exchange
    // connects again. A connection that the peer has closed while idle (a
    // device restart) is also opened again before sending.
    int32_t Exchange(const uint8_t* request, size_t length, uint8_t* reply, size_t capacity,
                     size_t* replyLength) override;

  private:
    int32_t EnsureConnected();
    void Disconnect();

    // The reply time-out the open socket's receive time-out is set to.
    void ApplyReplyTimeout();

    sockaddr_in endpoint_;
    int fd_ = -1;
    int32_t socketTimeoutMs_ = 0;  // 0: not set on this socket yet
};

}  // namespace qdm
