// Serves a QdtsModel over TCP: one poll loop over one listening address and
// its connections. Bytes are split into lines at LF (a CR before it stays part
// of the line) and each line goes to the model with its connection's session;
// a line longer than kQdtsMaxLineBytes is answered 414 and its connection
// closed. While the model refuses connections the server stops listening, so
// that a connect is refused by the network stack.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "sim/qdts_model.h"
#include "sim/server_sockets.h"

namespace sim {

// Result codes.
constexpr int32_t kQdtsServerBadAddress = 1;   // not a dotted IPv4 address
constexpr int32_t kQdtsServerSocketError = 2;  // socket, bind or listen failed
constexpr int32_t kQdtsServerRunning = 3;      // the loop is already running, or listening already

// Connections beyond this are accepted and closed at once.
constexpr int kQdtsMaxConnections = 32;
// A connection whose unsent replies grow past this (a peer that never reads) is closed.
constexpr size_t kQdtsMaxPendingOutput = 65536;

class QdtsServer {
  public:
    // The model must outlive the server.
    explicit QdtsServer(QdtsModel* model);
    ~QdtsServer();
    QdtsServer(const QdtsServer&) = delete;
    QdtsServer& operator=(const QdtsServer&) = delete;

    // Binds a dotted IPv4 address; port 0 picks a free port, stored in
    // *boundPort (may be null). Only once, before the loop runs.
    int32_t Listen(const char* address, uint16_t port, uint16_t* boundPort);

    // Runs the loop on a background thread / on the calling thread until
    // RequestStop() or Stop().
    int32_t Start();
    int32_t Run();
    // Asks the loop to end; safe from a signal handler.
    void RequestStop();
    // Ends the loop, waits for its thread, and closes every connection and the listener.
    void Stop();
    // Wakes the loop and waits (at most a second) until it has taken up the
    // model's current refusal setting. For tests that switch it on the fly.
    void Sync();

    int ConnectionCount() const { return connectionCount_.load(); }
    int32_t AcceptedConnections() const { return acceptedConnections_.load(); }

  private:
    struct Connection;

    // Listens on the bound socket, or swaps it for a bound one that does not
    // listen (connections are then refused). Called by the loop.
    void ApplyRefusal(bool refuse);

    QdtsModel* model_;
    int fd_ = -1;
    bool listening_ = false;
    std::string address_;
    uint16_t port_ = 0;
    WakePipe wake_;
    LoopThread loop_;
    std::atomic<int> connectionCount_{0};
    std::atomic<int32_t> acceptedConnections_{0};
    std::mutex passMutex_;
    std::condition_variable passDone_;
    uint64_t passes_ = 0;
};

}  // namespace sim
