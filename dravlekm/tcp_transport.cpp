#include "dravlekm/tcp_transport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "dravlekm/QDM.h"
#include "dravlekm/byte_order.h"
#include "dravlekm/mbap.h"
#include "dravlekm/qdm_internal.h"

namespace qdm {
namespace {

std::atomic<int32_t> replyTimeoutMs{kDefaultReplyTimeoutMs};
std::atomic<int32_t> connectTimeoutMs{kDefaultConnectTimeoutMs};

using Clock = std::chrono::steady_clock;

// The first read of a reply takes at most this much; longer replies (flash
// pages) are read on from there.
constexpr size_t kFirstReadSize = 512;

// Milliseconds left until deadline, rounded up so that poll never wakes early; 0 when past.
int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    return static_cast<int>((left.count() + 999) / 1000);
}

// Waits until fd is ready for events or the deadline passes. Returns the
// revents (0 on time-out), or -1 when poll fails.
int WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, RemainingMs(deadline));
        if (n > 0) return p.revents;
        if (n == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// A non-blocking, connected socket with Nagle's algorithm off, or -1.
int ConnectWithTimeout(const sockaddr_in& endpoint, int32_t timeoutMs) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Requests and replies are small and strictly alternate: send each at once.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint);
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
        close(fd);
        return -1;
    }
    if (rc != 0) {
        int revents = WaitFor(fd, POLLOUT, deadline);
        int error = 0;
        socklen_t size = sizeof error;
        if (revents <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 ||
            error != 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

int32_t SendAll(int fd, const uint8_t* data, size_t length, Clock::time_point deadline) {
    size_t sent = 0;
    while (sent < length) {
        ssize_t n = send(fd, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int revents = WaitFor(fd, POLLOUT, deadline);
            if (revents <= 0 || (revents & (POLLERR | POLLHUP)) != 0) return QDM_SEND_FAILED;
            continue;
        }
        return QDM_SEND_FAILED;
    }
    return QDM_NOERROR;
}

// Reads exactly length bytes. Each read waits for readiness first, so that the
// whole reply stays within the deadline although the socket blocks.
int32_t ReceiveExactly(int fd, uint8_t* data, size_t length, Clock::time_point deadline) {
    size_t received = 0;
    while (received < length) {
        int revents = WaitFor(fd, POLLIN, deadline);
        if (revents < 0) return QDM_CONNECTION_LOST;
        if (revents == 0) return QDM_REPLY_TIMEOUT;
        // POLLHUP or POLLERR: the recv reports end of stream or the error.
        ssize_t n = recv(fd, data + received, length - received, MSG_DONTWAIT);
        if (n > 0) {
            received += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return QDM_CONNECTION_LOST;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return QDM_CONNECTION_LOST;
    }
    return QDM_NOERROR;
}

// The first bytes of a reply: one read that blocks until bytes arrive, bounded
// by the socket's receive time-out (the reply time-out), and takes what has
// arrived, at most capacity bytes: *received > 0, or an error. Without a
// receive time-out on the socket (bounded false) it polls up to the deadline first.
int32_t ReceiveFirst(int fd, uint8_t* data, size_t capacity, bool bounded,
                     Clock::time_point deadline, size_t* received) {
    for (;;) {
        if (!bounded) {
            int revents = WaitFor(fd, POLLIN, deadline);
            if (revents < 0) return QDM_CONNECTION_LOST;
            if (revents == 0) return QDM_REPLY_TIMEOUT;
        }
        ssize_t n = recv(fd, data, capacity, bounded ? 0 : MSG_DONTWAIT);
        if (n > 0) {
            *received = static_cast<size_t>(n);
            return QDM_NOERROR;
        }
        if (n == 0) return QDM_CONNECTION_LOST;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The receive time-out ran out; unbounded, the poll goes on to the deadline.
            if (bounded) return QDM_REPLY_TIMEOUT;
            continue;
        }
        if (errno != EINTR) return QDM_CONNECTION_LOST;
    }
}

}  // namespace

void SetReplyTimeoutMs(int32_t ms) {
    replyTimeoutMs = ms > 0 ? ms : kDefaultReplyTimeoutMs;
}
int32_t ReplyTimeoutMs() {
    return replyTimeoutMs;
}
void SetConnectTimeoutMs(int32_t ms) {
    connectTimeoutMs = ms > 0 ? ms : kDefaultConnectTimeoutMs;
}
int32_t ConnectTimeoutMs() {
    return connectTimeoutMs;
}

bool ParseIpv4(const char* text, in_addr* address) {
    if (text == nullptr) return false;
    // inet_pton accepts exactly four decimal parts of 0..255 for AF_INET.
    return inet_pton(AF_INET, text, address) == 1;
}

bool ParsePort(const char* text, uint16_t* port) {
    if (text == nullptr || *text == '\0') return false;
    uint32_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<uint32_t>(*p - '0');
        if (value > 65535) return false;
    }
    if (value == 0) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

bool ParseEndpoint(const char* text, sockaddr_in* endpoint) {
    if (text == nullptr) return false;
    const char* colon = std::strrchr(text, ':');
    if (colon == nullptr) return false;
    char host[64];
    size_t hostLength = static_cast<size_t>(colon - text);
    if (hostLength == 0 || hostLength >= sizeof host) return false;
    std::memcpy(host, text, hostLength);
    host[hostLength] = '\0';
    sockaddr_in result{};
    result.sin_family = AF_INET;
    if (std::strcmp(host, "localhost") == 0) {
        result.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else if (!ParseIpv4(host, &result.sin_addr)) {
        return false;
    }
    uint16_t port = 0;
    if (!ParsePort(colon + 1, &port)) return false;
    result.sin_port = htons(port);
    *endpoint = result;
    return true;
}

TcpTransport::TcpTransport(const sockaddr_in& endpoint) : endpoint_(endpoint) {}

TcpTransport::~TcpTransport() {
    Disconnect();
}

int32_t TcpTransport::Connect() {
    Disconnect();
    fd_ = ConnectWithTimeout(endpoint_, ConnectTimeoutMs());
    if (fd_ < 0) return QDM_DEVICE_NOT_FOUND;
    // Connected: from here reads block, so that the first read of a reply
    // waits for it without a poll of its own; the socket's receive time-out
    // bounds that wait, every other wait is a poll up to the deadline.
    const int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        Disconnect();
        return QDM_DEVICE_NOT_FOUND;
    }
    return QDM_NOERROR;
}

void TcpTransport::Disconnect() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    socketTimeoutMs_ = 0;
}

void TcpTransport::ApplyReplyTimeout() {
    const int32_t ms = ReplyTimeoutMs();
    if (ms == socketTimeoutMs_) return;
    timeval timeout{};
    timeout.tv_sec = ms / 1000;
    timeout.tv_usec = (ms % 1000) * 1000;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0) {
        socketTimeoutMs_ = ms;
    }
}

int32_t TcpTransport::EnsureConnected() {
    if (fd_ >= 0) {
        // Between exchanges nothing may be waiting: readable means the peer has
        // closed (or reset) the connection, or sent bytes nobody asked for.
        pollfd p{fd_, POLLIN, 0};
        int n = poll(&p, 1, 0);
        if (n == 0) return QDM_NOERROR;
        Disconnect();
    }
    return Connect() == QDM_NOERROR ? QDM_NOERROR : QDM_CONNECTION_LOST;
}

int32_t TcpTransport::Exchange(const uint8_t* request, size_t length, uint8_t* reply,
                               size_t capacity, size_t* replyLength) {
    if (request == nullptr || reply == nullptr || replyLength == nullptr || length < kMinAduSize) {
        return QDM_INVALID_PARAMETER;
    }
    int32_t result = EnsureConnected();
    if (result != QDM_NOERROR) return result;

    ApplyReplyTimeout();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ReplyTimeoutMs());
    result = SendAll(fd_, request, length, deadline);
    // A small reply arrives whole: one read takes it with its length prefix.
    uint8_t first[kFirstReadSize];
    size_t got = 0;
    if (result == QDM_NOERROR) {
        result = ReceiveFirst(fd_, first, sizeof first, socketTimeoutMs_ > 0, deadline, &got);
    }
    if (result == QDM_NOERROR && got < kMbapPrefixSize) {
        result = ReceiveExactly(fd_, first + got, kMbapPrefixSize - got, deadline);
        got = kMbapPrefixSize;
    }
    bool unasked = false;
    if (result == QDM_NOERROR) {
        const size_t total = kMbapPrefixSize + GetU16BE(first + kMbapLengthOffset);
        if (GetU16BE(first + kMbapTransactionOffset) !=
                GetU16BE(request + kMbapTransactionOffset) ||
            GetU16BE(first + kMbapProtocolOffset) != kModbusProtocolId || total < kMinAduSize) {
            result = QDM_MALFORMED_REPLY;
        } else if (total > capacity) {
            // Nothing is written to the caller's buffer; the rest of this
            // reply goes with the connection.
            result = QDM_REPLY_TOO_LONG;
        } else {
            const size_t taken = got < total ? got : total;
            std::memcpy(reply, first, taken);
            result = ReceiveExactly(fd_, reply + taken, total - taken, deadline);
            if (result == QDM_NOERROR) *replyLength = total;
            // Bytes after the reply were sent without a request.
            unasked = got > total;
        }
    }
    if (result != QDM_NOERROR || unasked) Disconnect();
    return result;
}

}  // namespace qdm
