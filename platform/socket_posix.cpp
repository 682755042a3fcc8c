// POSIX sockets: TCP sockets whose waits are bounded by poll. Sends and
// receives never block, on sockets opened here (non-blocking) or elsewhere.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/deadline.h"
#include "platform/socket.h"

namespace qdt {

namespace {

// Waits until sock is ready for events or the deadline passes. Returns the
// revents, 0 on time-out, or -1 with errno set when poll fails.
int WaitFor(int sock, short events, Deadline deadline) {
    for (;;) {
        pollfd p{sock, events, 0};
        const int n = poll(&p, 1, RemainingMs(deadline));
        if (n > 0) return p.revents;
        if (n == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

class PosixSocketLayer : public SocketLayer {
  public:
    int32_t Open(SocketHandle* sock) override {
        *sock = kInvalidSocket;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return errno;
        // Requests and replies are small and strictly alternate: send each at once.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        *sock = fd;
        return 0;
    }

    int32_t Connect(SocketHandle sock, const SocketAddress& to, int32_t timeoutMs) override {
        sockaddr_in endpoint{};
        endpoint.sin_family = AF_INET;
        endpoint.sin_addr.s_addr = htonl(to.ipv4);
        endpoint.sin_port = htons(to.port);
        const Deadline deadline = DeadlineAfterMs(timeoutMs);
        int rc;
        do {
            rc = connect(sock, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) return 0;
        if (errno != EINPROGRESS) return errno;
        const int revents = WaitFor(sock, POLLOUT, deadline);
        if (revents < 0) return errno;
        if (revents == 0) return kSocketTimedOut;
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
        return error;
    }

    int32_t Send(SocketHandle sock, const void* data, size_t length, int32_t timeoutMs,
                 size_t* sent) override {
        *sent = 0;
        const Deadline deadline = DeadlineAfterMs(timeoutMs);
        const char* bytes = static_cast<const char*>(data);
        while (*sent < length) {
            const ssize_t n =
                send(sock, bytes + *sent, length - *sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                *sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
            const int revents = WaitFor(sock, POLLOUT, deadline);
            if (revents < 0) return errno;
            if (revents == 0) return kSocketTimedOut;
            // POLLERR or POLLHUP: the next send reports the error.
        }
        return 0;
    }

    int32_t Receive(SocketHandle sock, void* buffer, size_t capacity, int32_t timeoutMs,
                    size_t* got) override {
        return ReceiveWith(sock, buffer, capacity, timeoutMs, 0, got);
    }

    int32_t Peek(SocketHandle sock, void* buffer, size_t capacity, int32_t timeoutMs,
                 size_t* got) override {
        return ReceiveWith(sock, buffer, capacity, timeoutMs, MSG_PEEK, got);
    }

    bool ReadableNow(SocketHandle sock) override {
        pollfd p{sock, POLLIN, 0};
        return poll(&p, 1, 0) != 0;
    }

    void Close(SocketHandle sock) override {
        if (sock >= 0) close(sock);
    }

  private:
    static int32_t ReceiveWith(SocketHandle sock, void* buffer, size_t capacity, int32_t timeoutMs,
                               int flags, size_t* got) {
        *got = 0;
        const Deadline deadline = DeadlineAfterMs(timeoutMs);
        for (;;) {
            const ssize_t n = recv(sock, buffer, capacity, flags | MSG_DONTWAIT);
            if (n >= 0) {
                *got = static_cast<size_t>(n);
                return 0;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
            const int revents = WaitFor(sock, POLLIN, deadline);
            if (revents < 0) return errno;
            if (revents == 0) return kSocketTimedOut;
            // POLLHUP or POLLERR: the next recv reports end of stream or the error.
        }
    }
};

}  // namespace

SocketLayer* SystemSocketLayer() {
    // Never destroyed: the device library's handles still open at exit close
    // their sockets from its own clean-up, after function-local statics are gone.
    static PosixSocketLayer* const layer = new PosixSocketLayer;
    return layer;
}

}  // namespace qdt
