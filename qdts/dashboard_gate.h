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
// With TLS (EnableTls) the gate also makes the handshake, without blocking,
// and reads the request decrypted; a client that does not speak TLS is
// closed there.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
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
    // Serves HTTPS with the certificate chain and key of these PEM files
    // (before StartGate). False with *error when they cannot be used.
    bool EnableTls(const std::string& certificateFile, const std::string& keyFile,
                   std::string* error);
    bool tls() const { return tls_ != nullptr; }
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
    // A connection at the gate or waiting for a worker; closes its socket
    // (and ends its TLS session) when it goes.
    struct Connection {
        explicit Connection(int fd) : fd(fd) {}
        ~Connection();
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;
        int fd;
        std::chrono::steady_clock::time_point deadline;
        SSL* ssl = nullptr;
        std::string data;  // with TLS: the request as decrypted so far
    };
    using ConnectionPtr = std::unique_ptr<Connection>;

    // Hands a complete request to the workers, or answers 503.
    void Admit(ConnectionPtr connection);
    bool IsProbe(const Connection& connection) const;

    const GateLimits limits_;
    std::function<void(const std::string&)> log_;
    int epoll_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable ready_;
    SSL_CTX* tls_ = nullptr;
    std::map<int, ConnectionPtr> pending_;  // by socket; guarded by mutex_
    std::deque<ConnectionPtr> queue_;       // guarded by mutex_
    std::deque<ConnectionPtr> probeQueue_;  // guarded by mutex_
    std::condition_variable probeReady_;
    std::vector<std::string> probePaths_;
    std::thread gate_;
    std::vector<std::thread> workers_;
};

}  // namespace qdts
