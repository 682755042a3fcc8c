// The socket-layer seam: TCP client sockets with bounded waits. Every wait is
// in real milliseconds (never scaled: a silent peer must not hang the station,
// and a slow one must get its real time). Failures are the platform's own
// socket error numbers (errno values on POSIX, WSA numbers on Windows), so that
// the station's reports show what the platform reports. The station uses its
// Platform's layer and the device library the one it was initialised with;
// tests give them a FakeSocketLayer.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace qdt {

// A socket of the layer: a small non-negative number, kInvalidSocket for none.
using SocketHandle = int32_t;
constexpr SocketHandle kInvalidSocket = -1;

// An IPv4 endpoint, both numbers in host byte order.
struct SocketAddress {
    uint32_t ipv4;
    uint16_t port;
};

constexpr uint32_t kLoopbackIpv4 = 0x7F000001;  // 127.0.0.1

// The error numbers the station and the library name, as this platform numbers them.
#ifdef _WIN32
constexpr int32_t kSocketTimedOut = 10060;           // WSAETIMEDOUT
constexpr int32_t kSocketConnectionReset = 10054;    // WSAECONNRESET
constexpr int32_t kSocketConnectionRefused = 10061;  // WSAECONNREFUSED
constexpr int32_t kSocketNotSocket = 10038;          // WSAENOTSOCK
#else
constexpr int32_t kSocketTimedOut = ETIMEDOUT;
constexpr int32_t kSocketConnectionReset = ECONNRESET;
constexpr int32_t kSocketConnectionRefused = ECONNREFUSED;
constexpr int32_t kSocketNotSocket = ENOTSOCK;
#endif

class SocketLayer {
  public:
    virtual ~SocketLayer();

    // Creates a TCP stream socket (small writes go out at once). 0 and *sock,
    // or the layer's error number (*sock is then kInvalidSocket).
    virtual int32_t Open(SocketHandle* sock) = 0;
    // Connects sock to to, waiting at most timeoutMs. 0, or the error number
    // (kSocketTimedOut when nothing answered in time).
    virtual int32_t Connect(SocketHandle sock, const SocketAddress& to, int32_t timeoutMs) = 0;
    // Sends all length bytes, waiting at most timeoutMs in all for room.
    // 0, or the error number; *sent is how many bytes went out either way.
    virtual int32_t Send(SocketHandle sock, const void* data, size_t length, int32_t timeoutMs,
                         size_t* sent) = 0;
    // Receives at most capacity bytes, waiting at most timeoutMs for the first.
    // 0 with *got > 0; 0 with *got == 0 when the peer has closed the
    // connection; otherwise the error number (kSocketTimedOut when nothing came).
    virtual int32_t Receive(SocketHandle sock, void* buffer, size_t capacity, int32_t timeoutMs,
                            size_t* got) = 0;
    // As Receive, but the bytes stay queued: the next receive gets them again.
    virtual int32_t Peek(SocketHandle sock, void* buffer, size_t capacity, int32_t timeoutMs,
                         size_t* got) = 0;
    // True when a receive would not wait: bytes, the peer's close or an error
    // are waiting (or the socket cannot be asked).
    virtual bool ReadableNow(SocketHandle sock) = 0;
    // Releases the socket.
    virtual void Close(SocketHandle sock) = 0;
};

// The system's socket layer (POSIX or Windows sockets), stateless. The
// station reaches it through its Platform (platform/platform.h).
SocketLayer* SystemSocketLayer();

// Parses dotted IPv4 text: exactly four decimal parts of 0..255, one to three
// digits each, nothing else. The address in host byte order.
bool ParseIpv4(const char* text, uint32_t* address);

}  // namespace qdt
