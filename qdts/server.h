// The test server's network side: one listening TCP socket, one thread per
// station connection (a station holds its connection for a whole run and
// sends one request at a time). Bounds the line length, the time to the
// hello, the idle time of a connection and the number of connections (in all
// and from one address) from the settings.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qdts/config.h"
#include "qdts/live_stations.h"
#include "qdts/log.h"
#include "qdts/metrics.h"
#include "qdts/store.h"

namespace qdts {

// Per address, the lines of connections not admitted (refused hellos, requests
// before the hello, refused connections) are written at most this many a minute.
constexpr int kRefusalLinesPerMinute = 20;

class Server {
  public:
    // metrics: where the counters go (null: the server's own, metrics()).
    Server(const ServerConfig& config, StorePool* stores, LogFunction log = LogToStderr,
           ServerMetrics* metrics = nullptr);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens on the configured address (port 0: a free port).
    bool Listen(std::string* error);
    uint16_t port() const { return port_; }

    // Serves until RequestStop(), then closes every connection and returns.
    void Run();
    // Runs the loop on a background thread / ends it and waits (for tests).
    void Start();
    void Stop();
    // Asks Run() to return; safe from a signal handler.
    void RequestStop();

    int ActiveConnections() const { return active_.load(); }
    // Whether Run() is serving and the socket is listening (for /healthz).
    bool Listening() const;
    const ServerMetrics& metrics() const { return *metrics_; }
    // The admitted connections as they are now (the dashboard's live view).
    const LiveStations& live() const { return live_; }

  private:
    struct Connection;
    void Serve(Connection* connection);
    void Log(const std::string& peer, const std::string& message, LogLevel level = LogLevel::kInfo);
    // A line an outsider can cause at will: rate-limited per address.
    void LogRefusal(const std::string& address, const std::string& peer, const std::string& message,
                    LogLevel level = LogLevel::kWarn);
    void ReapFinished(bool all);

    ServerConfig config_;
    StorePool* stores_;
    LogFunction log_;
    RateLimitedLog refusals_;
    int listenFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> active_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    ServerMetrics ownMetrics_;
    ServerMetrics* metrics_;
    std::mutex connectionsMutex_;
    std::list<std::unique_ptr<Connection>> connections_;
    std::map<std::string, int> perAddress_;  // open connections by peer address
    std::thread loop_;
    LiveStations live_;
};

}  // namespace qdts
