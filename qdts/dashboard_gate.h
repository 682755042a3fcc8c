// The dashboard's HTTP server with the limits the library lacks, so that no
// use of the dashboard can stop it or reach the stations' service in the same
// process:
//  - a request is served only once its head (and body) has arrived whole,
//    within a few seconds of the connection; until then it waits on one gate
//    thread, not on a worker, and a client that trickles bytes is closed with
//    408;
//  - a fixed number of workers serve requests; a few more may wait for one,
//    the rest are answered 503 at once;
//  - one request per connection (no keep-alive), so a worker is free again
//    as soon as its answer is written;
//  - requests for the probe paths (health and metrics) have a worker of their
//    own, so that they never wait behind a long page.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qdts {

struct GateLimits {
    int workers = 4;            // requests served at once
    size_t waiting = 16;        // complete requests waiting for a worker
    int headSeconds = 5;        // from the connection to the whole request
    size_t pendingMax = 512;    // connections whose request is still arriving
    size_t requestMax = 24576;  // head and body
};

class GatedHttpServer : public httplib::Server {
  public:
    GatedHttpServer(const GateLimits& limits, std::function<void(const std::string&)> log);
    ~GatedHttpServer() override;
    // Paths served by the probe worker (before StartGate).
    void SetProbePaths(std::vector<std::string> paths) { probePaths_ = std::move(paths); }
    // Starts the gate and the workers (before the library's listen loop).
    void StartGate();
    // Ends them and closes every connection they hold (after stop()).
    void StopGate();

  private:
    bool process_and_close_socket(socket_t sock) override;
    void GateLoop();
    void WorkerLoop(bool probe);
    bool IsProbe(int fd) const;
    // Hands a complete request to the workers, or answers 503.
    void Admit(int fd);

    struct Pending {
        int fd;
        std::chrono::steady_clock::time_point deadline;
    };

    const GateLimits limits_;
    std::function<void(const std::string&)> log_;
    int epoll_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<Pending> pending_;  // guarded by mutex_
    std::deque<int> queue_;         // guarded by mutex_
    std::deque<int> probeQueue_;    // guarded by mutex_
    std::condition_variable probeReady_;
    std::vector<std::string> probePaths_;
    std::thread gate_;
    std::vector<std::thread> workers_;
};

}  // namespace qdts
