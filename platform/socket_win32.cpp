// Windows sockets 2.2: non-blocking TCP sockets whose waits are bounded by
// select. Error numbers are WSAGetLastError's. Each socket holds a start-up
// of Windows sockets from its open to its close, so that the device library
// works whether or not the station has started them, and the station's own
// start-up and clean-up stay one pair.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <climits>

#include "platform/deadline.h"
#include "platform/socket.h"

namespace qdt {

namespace {

// Waits until the socket is readable (or, with write set, writable) or has an
// error, or the deadline passes. 1 ready, 0 on time-out, -1 when select fails.
int WaitFor(SOCKET sock, bool write, Deadline deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now())
            .count();
    timeval wait;
    wait.tv_sec = left > 0 ? static_cast<long>(left / 1000000) : 0;
    wait.tv_usec = left > 0 ? static_cast<long>(left % 1000000) : 0;
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(sock, &ready);
    FD_SET(sock, &failed);
    const int n = select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &wait);
    if (n == SOCKET_ERROR) return -1;
    return n > 0 ? 1 : 0;
}

SOCKET Raw(SocketHandle sock) {
    return static_cast<SOCKET>(static_cast<uintptr_t>(static_cast<uint32_t>(sock)));
}

class Win32SocketLayer : public SocketLayer {
  public:
    int32_t Open(SocketHandle* sock) override {
        *sock = kInvalidSocket;
        WSADATA data;
        const int started = WSAStartup(MAKEWORD(2, 2), &data);
        if (started != 0) return started;
        const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        int error = s == INVALID_SOCKET ? WSAGetLastError() : 0;
        // The station's socket handle is 32 bits wide; Windows keeps socket
        // handles within that range, but a handle beyond it is refused, not cut.
        if (error == 0 && static_cast<uint64_t>(s) > static_cast<uint64_t>(INT32_MAX)) {
            error = WSAEMFILE;
        }
        u_long nonBlocking = 1;
        if (error == 0 && ioctlsocket(s, FIONBIO, &nonBlocking) != 0) error = WSAGetLastError();
        if (error != 0) {
            if (s != INVALID_SOCKET) closesocket(s);
            WSACleanup();
            return error;
        }
        BOOL noDelay = TRUE;
        // Requests and replies are small and strictly alternate: send each at once.
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                   sizeof noDelay);
        *sock = static_cast<SocketHandle>(s);
        return 0;
    }

    int32_t Connect(SocketHandle sock, const SocketAddress& to, int32_t timeoutMs) override {
        sockaddr_in endpoint{};
        endpoint.sin_family = AF_INET;
        endpoint.sin_addr.s_addr = htonl(to.ipv4);
        endpoint.sin_port = htons(to.port);
        const Deadline deadline = DeadlineAfterMs(timeoutMs);
        if (connect(Raw(sock), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) ==
            0) {
            return 0;
        }
        const int error = WSAGetLastError();
        if (error != WSAEWOULDBLOCK) return error;
        const int ready = WaitFor(Raw(sock), true, deadline);
        if (ready < 0) return WSAGetLastError();
        if (ready == 0) return kSocketTimedOut;
        int result = 0;
        int size = sizeof result;
        if (getsockopt(Raw(sock), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&result), &size) !=
            0) {
            return WSAGetLastError();
        }
        return result;
    }

    int32_t Send(SocketHandle sock, const void* data, size_t length, int32_t timeoutMs,
                 size_t* sent) override {
        *sent = 0;
        const Deadline deadline = DeadlineAfterMs(timeoutMs);
        const char* bytes = static_cast<const char*>(data);
        while (*sent < length) {
            const size_t left = length - *sent;
            const int chunk = left > 65536 ? 65536 : static_cast<int>(left);
            const int n = send(Raw(sock), bytes + *sent, chunk, 0);
            if (n > 0) {
                *sent += static_cast<size_t>(n);
                continue;
            }
            const int error = WSAGetLastError();
            if (n == SOCKET_ERROR && error != WSAEWOULDBLOCK) return error;
            const int ready = WaitFor(Raw(sock), true, deadline);
            if (ready < 0) return WSAGetLastError();
            if (ready == 0) return kSocketTimedOut;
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
        return WaitFor(Raw(sock), false, SteadyClock::now()) != 0;
    }

    void Close(SocketHandle sock) override {
        if (sock == kInvalidSocket) return;
        closesocket(Raw(sock));
        WSACleanup();
    }

  private:
    static int32_t ReceiveWith(SocketHandle sock, void* buffer, size_t capacity, int32_t timeoutMs,
                               int flags, size_t* got) {
        *got = 0;
        const Deadline deadline = DeadlineAfterMs(timeoutMs);
        const int chunk = capacity > 65536 ? 65536 : static_cast<int>(capacity);
        for (;;) {
            const int n = recv(Raw(sock), static_cast<char*>(buffer), chunk, flags);
            if (n >= 0) {
                *got = static_cast<size_t>(n);
                return 0;
            }
            const int error = WSAGetLastError();
            if (error != WSAEWOULDBLOCK) return error;
            const int ready = WaitFor(Raw(sock), false, deadline);
            if (ready < 0) return WSAGetLastError();
            if (ready == 0) return kSocketTimedOut;
        }
    }
};

}  // namespace

SocketLayer* SystemSocketLayer() {
    // Never destroyed: the device library's handles still open at exit close
    // their sockets from its own clean-up, after function-local statics are gone.
    static Win32SocketLayer* const layer = new Win32SocketLayer;
    return layer;
}

}  // namespace qdt
