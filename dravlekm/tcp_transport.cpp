/*
 * Carries request and reply exchanges for one endpoint over a socket layer, and parses "host:port"
 * text into that endpoint. Before each exchange it connects if needed and reconnects if the idle
 * socket has become readable. It sends the request, then reads the reply's prefix and the rest
 * under one deadline set from the reply time-out. It checks the transaction id, protocol id and
 * length against the request. Any failure, or bytes arriving after the reply, drops the socket, so
 * the next Exchange starts on a fresh connection.
 */
#include "dravlekm/tcp_transport.h"

#include <cstring>

#include "dravlekm/QDM.h"
#include "dravlekm/byte_order.h"
#include "dravlekm/mbap.h"
#include "dravlekm/qdm_internal.h"
#include "platform/deadline.h"

namespace qdm {
namespace {

using qdt::Deadline;
using qdt::RemainingMs;
using qdt::SocketHandle;

// A connected socket, or kInvalidSocket.
SocketHandle ConnectWithTimeout(qdt::SocketLayer* layer, const qdt::SocketAddress& endpoint,
                                int32_t timeoutMs) {
    SocketHandle sock = qdt::kInvalidSocket;
    if (layer->Open(&sock) != 0) return qdt::kInvalidSocket;
    // A failed connect closes the opened socket, so the caller gets kInvalidSocket and has no
    // handle left to release.
    if (layer->Connect(sock, endpoint, timeoutMs) != 0) {
        layer->Close(sock);
        return qdt::kInvalidSocket;
    }
    return sock;
}

int32_t SendAll(qdt::SocketLayer* layer, SocketHandle sock, const uint8_t* data, size_t length,
                Deadline deadline) {
    size_t sent = 0;
    // Only one Send call is made, so a short count fails the send just as an error does.
    const int32_t error = layer->Send(sock, data, length, RemainingMs(deadline), &sent);
    return error == 0 && sent == length ? QDM_NOERROR : QDM_SEND_FAILED;
}

// Receives what has arrived, at most capacity bytes, waiting up to the
// deadline for the first: *received > 0, or an error.
int32_t ReceiveSome(qdt::SocketLayer* layer, SocketHandle sock, uint8_t* data, size_t capacity,
                    Deadline deadline, size_t* received) {
    const int32_t error = layer->Receive(sock, data, capacity, RemainingMs(deadline), received);
    if (error == qdt::kSocketTimedOut) return QDM_REPLY_TIMEOUT;
    // No error but zero bytes means the peer closed the connection, so it is reported the same way
    // as a socket error.
    if (error != 0 || *received == 0) return QDM_CONNECTION_LOST;
    return QDM_NOERROR;
}

int32_t ReceiveExactly(qdt::SocketLayer* layer, SocketHandle sock, uint8_t* data, size_t length,
                       Deadline deadline) {
    size_t received = 0;
    // Every pass gives ReceiveSome the same deadline, so the whole read is bounded by it however
    // the bytes are split.
    while (received < length) {
        size_t got = 0;
        const int32_t result =
            ReceiveSome(layer, sock, data + received, length - received, deadline, &got);
        if (result != QDM_NOERROR) return result;
        received += got;
    }
    return QDM_NOERROR;
}

}  // namespace

bool ParsePort(const char* text, uint16_t* port) {
    if (text == nullptr || *text == '\0') return false;
    uint32_t value = 0;
    // The check after each digit keeps value no larger than 65535 * 10 + 9, so it can never
    // overflow; for example, "65536" is refused at its last digit, and "0502" gives 502.
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<uint32_t>(*p - '0');
        if (value > 65535) return false;
    }
    // Zero is refused, so "0" and "000" both fail; *port is written only when parsing succeeds.
    if (value == 0) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

bool ParseEndpoint(const char* text, qdt::SocketAddress* endpoint) {
    if (text == nullptr) return false;
    const char* colon = std::strrchr(text, ':');
    if (colon == nullptr) return false;
    char host[64];
    size_t hostLength = static_cast<size_t>(colon - text);
    if (hostLength == 0 || hostLength >= sizeof host) return false;
    std::memcpy(host, text, hostLength);
    host[hostLength] = '\0';
    qdt::SocketAddress result{0, 0};
    // Only the literal "localhost" is taken as a name; any other host must parse as IPv4. On any
    // failure *endpoint is left as it was.
    if (std::strcmp(host, "localhost") == 0) {
        result.ipv4 = qdt::kLoopbackIpv4;
    } else if (!qdt::ParseIpv4(host, &result.ipv4)) {
        return false;
    }
    if (!ParsePort(colon + 1, &result.port)) return false;
    *endpoint = result;
    return true;
}

TcpTransport::TcpTransport(qdt::SocketLayer* sockets, const qdt::SocketAddress& endpoint,
                           const ConnectionSettings& settings)
    : sockets_(sockets), endpoint_(endpoint), settings_(settings) {}

TcpTransport::~TcpTransport() {
    Disconnect();
}

int32_t TcpTransport::Connect() {
    // Closing first means a reconnect never leaves the previous socket open.
    Disconnect();
    sock_ = ConnectWithTimeout(sockets_, endpoint_, settings_.connectTimeoutMs);
    return sock_ == qdt::kInvalidSocket ? QDM_DEVICE_NOT_FOUND : QDM_NOERROR;
}

void TcpTransport::Disconnect() {
    if (sock_ != qdt::kInvalidSocket) sockets_->Close(sock_);
    sock_ = qdt::kInvalidSocket;
}

int32_t TcpTransport::EnsureConnected() {
    if (sock_ != qdt::kInvalidSocket) {
        // Between exchanges nothing may be waiting: readable means the peer has
        // closed (or reset) the connection, or sent bytes nobody asked for.
        if (!sockets_->ReadableNow(sock_)) return QDM_NOERROR;
        Disconnect();
    }
    // A socket that was never opened is connected here too; a failed reconnect is reported as a
    // lost connection rather than as device not found.
    return Connect() == QDM_NOERROR ? QDM_NOERROR : QDM_CONNECTION_LOST;
}

int32_t TcpTransport::Exchange(const uint8_t* request, size_t length, uint8_t* reply,
                               size_t capacity, size_t* replyLength) {
    if (request == nullptr || reply == nullptr || replyLength == nullptr || length < kMinAduSize) {
        return QDM_INVALID_PARAMETER;
    }
    int32_t result = EnsureConnected();
    if (result != QDM_NOERROR) return result;

    // One deadline covers the send and every receive, so a reply that trickles in cannot stretch
    // the wait past the reply time-out.
    const Deadline deadline = qdt::DeadlineAfterMs(settings_.replyTimeoutMs);
    result = SendAll(sockets_, sock_, request, length, deadline);
    // Read what has come straight into the caller's buffer: a small reply
    // arrives whole, and often before the first read asks for it.
    size_t got = 0;
    if (result == QDM_NOERROR)
        result = ReceiveSome(sockets_, sock_, reply, capacity, deadline, &got);
    // The reply length is only known once the whole prefix is in, so a short first read is topped
    // up to exactly the prefix size; a buffer smaller than the prefix cannot hold it at all.
    if (result == QDM_NOERROR && got < kMbapPrefixSize) {
        if (capacity < kMbapPrefixSize) {
            result = QDM_REPLY_TOO_LONG;
        } else {
            result = ReceiveExactly(sockets_, sock_, reply + got, kMbapPrefixSize - got, deadline);
            got = kMbapPrefixSize;
        }
    }
    bool unasked = false;
    if (result == QDM_NOERROR) {
        // Only the prefix is needed here; AduLength reads the total reply size from it.
        const size_t total = AduLength(reply);
        if (GetU16BE(reply + kMbapTransactionOffset) !=
                GetU16BE(request + kMbapTransactionOffset) ||
            GetU16BE(reply + kMbapProtocolOffset) != kModbusProtocolId || total < kMinAduSize) {
            result = QDM_MALFORMED_REPLY;
        } else if (total > capacity) {
            // The rest of this reply goes with the connection.
            result = QDM_REPLY_TOO_LONG;
        } else {
            // Only the part not already taken by the first read is fetched, straight after it in
            // the buffer.
            if (got < total)
                result = ReceiveExactly(sockets_, sock_, reply + got, total - got, deadline);
            if (result == QDM_NOERROR) *replyLength = total;
            // Bytes after the reply were sent without a request.
            unasked = got > total;
        }
    }
    // Dropping the socket on any error or on extra bytes keeps leftovers of this reply from being
    // read as the next exchange's reply; EnsureConnected reconnects next time.
    if (result != QDM_NOERROR || unasked) Disconnect();
    return result;
}

}  // namespace qdm
