// A TCP peer on an ephemeral loopback port for tests of the socket layer and
// of its clients, written against the system's own sockets (POSIX or Windows)
// so that the same tests run on both: it accepts one connection, sends,
// receives, closes in order or with a reset.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <string>

namespace qdt {
namespace testing_peer {

#ifdef _WIN32
using RawSocket = SOCKET;
constexpr RawSocket kNoSocket = INVALID_SOCKET;
inline void CloseRaw(RawSocket s) {
    closesocket(s);
}
#else
using RawSocket = int;
constexpr RawSocket kNoSocket = -1;
inline void CloseRaw(RawSocket s) {
    close(s);
}
#endif

class LoopbackPeer {
  public:
    LoopbackPeer() {
#ifdef _WIN32
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
#endif
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Should the bind fail, listen binds an ephemeral port all the same.
        (void)bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 4);
        socklen_t size = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackPeer() {
        if (accepted_ != kNoSocket) CloseRaw(accepted_);
        if (listener_ != kNoSocket) CloseRaw(listener_);
#ifdef _WIN32
        WSACleanup();
#endif
    }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    uint16_t port() const {
        return port_;
    }

    // Accepts the connection the client made (it waits in the listen queue).
    bool Accept() {
        accepted_ = accept(listener_, nullptr, nullptr);
        return accepted_ != kNoSocket;
    }
    void Send(const std::string& bytes) {
        send(accepted_, bytes.data(), static_cast<int>(bytes.size()), 0);
    }
    // Receives what the client sent, up to size bytes (waits for the first).
    std::string Receive(size_t size) {
        std::string out(size, '\0');
        const auto n = recv(accepted_, &out[0], static_cast<int>(size), 0);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }
    // Ends the connection in order: the client reads the end of the stream.
    void Close() {
        CloseRaw(accepted_);
        accepted_ = kNoSocket;
    }
    // Ends the connection with a reset.
    void Reset() {
        linger hard{};
        hard.l_onoff = 1;
        hard.l_linger = 0;
        setsockopt(accepted_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
                   sizeof hard);
        Close();
    }
    // Stops listening: later connects to the port are refused.
    void StopListening() {
        CloseRaw(listener_);
        listener_ = kNoSocket;
    }

  private:
    RawSocket listener_ = kNoSocket;
    RawSocket accepted_ = kNoSocket;
    uint16_t port_ = 0;
};

}  // namespace testing_peer
}  // namespace qdt
