// Serves a simulated device over Modbus/TCP: one poll loop over any number of
// listening addresses (the USB endpoint and the device's network addresses)
// and their connections. Each request is read whole by its MBAP length and
// handed to the device with the listener's interface tag and the local address
// it arrived at. A connection that sends a bad header (protocol id not 0,
// length 0 or over 1530) is closed; other connections carry on. While the
// device reports a listener's interface down (AduHandler::InterfaceUp), that
// listener is closed, so connections to it are refused; it listens again on
// the same address and port when the interface comes up.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "sim/adu.h"
#include "sim/server_sockets.h"

namespace sim {

// Result codes.
constexpr int32_t kServerBadAddress = 1;   // not a dotted IPv4 address
constexpr int32_t kServerSocketError = 2;  // socket, bind or listen failed
constexpr int32_t kServerRunning = 3;      // the loop is already running
constexpr int32_t kServerTooManyListeners = 4;

constexpr int kMaxListeners = 8;
// Connections beyond this are accepted and closed at once.
constexpr int kMaxConnections = 64;
// A connection holding part of a request this long without more bytes is closed.
constexpr int kPartialRequestTimeoutMs = 10000;

class ModbusServer {
  public:
    // The handler must outlive the server.
    explicit ModbusServer(AduHandler* handler);
    ~ModbusServer();
    ModbusServer(const ModbusServer&) = delete;
    ModbusServer& operator=(const ModbusServer&) = delete;

    // Listens on a dotted IPv4 address; port 0 picks a free port. *boundPort
    // (may be null) receives the port. Only while the loop is not running.
    int32_t Listen(const char* address, uint16_t port, int32_t interfaceTag, uint16_t* boundPort);

    // Runs the loop on a background thread / on the calling thread until
    // RequestStop() or Stop().
    int32_t Start();
    int32_t Run();
    // Asks the loop to end; safe from a signal handler.
    void RequestStop();
    // Ends the loop, waits for its thread, and closes every connection and
    // listener.
    void Stop();

    int ConnectionCount() const { return connectionCount_.load(); }
    int32_t AcceptedConnections() const { return acceptedConnections_.load(); }

  private:
    struct Listener {
        int fd;  // -1 while the interface is down
        int32_t tag;
        uint32_t address;  // network order, with the bound port
        uint16_t port;
    };
    struct Connection;

    void CloseListeners();
    // Closes the listeners of interfaces that are down, reopens those that came up.
    void FollowInterfaces();

    AduHandler* handler_;
    std::vector<Listener> listeners_;
    WakePipe wake_;
    LoopThread loop_;
    std::atomic<int> connectionCount_{0};
    std::atomic<int32_t> acceptedConnections_{0};
};

}  // namespace sim
