// Modbus/TCP transport: one socket of the platform's socket layer to a device
// endpoint, one whole request and one whole reply per exchange, each within the
// reply time-out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dravlekm/qdm_internal.h"
#include "dravlekm/transport.h"
#include "platform/socket.h"

namespace qdm {

// Port of a device reached with "QDM_ctTCP" when QDM_TCP_PORT does not name another.
constexpr uint16_t kModbusTcpPort = 502;

// Parses a decimal port 1..65535 (the whole text). Returns false for anything else.
bool ParsePort(const char* text, uint16_t* port);
// Parses "host:port" where host is dotted IPv4 or "localhost".
bool ParseEndpoint(const char* text, qdt::SocketAddress* endpoint);

class TcpTransport : public Transport {
  public:
    // Connects through sockets (which must outlive the transport) with the
    // settings' connect and reply time-outs.
    TcpTransport(qdt::SocketLayer* sockets, const qdt::SocketAddress& endpoint,
                 const ConnectionSettings& settings = ConnectionSettings{});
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

    qdt::SocketLayer* sockets_;
    qdt::SocketAddress endpoint_;
    ConnectionSettings settings_;
    qdt::SocketHandle sock_ = qdt::kInvalidSocket;
};

}  // namespace qdm
