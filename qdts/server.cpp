/*
 * Accepts TCP connections on an IPv4 address and serves each on its own thread, passing every
 * newline-ended line to HandleRequest and sending back its reply. Listen binds the socket, Start
 * runs Run on a loop thread, and RequestStop or Stop ends it by setting stop_ and writing a byte
 * to a self-pipe that wakes Run's poll. Run refuses connections beyond the total or per-address
 * limits and tracks the rest in connections_ and perAddress_ under connectionsMutex_. It reaps
 * finished connections at least once a second. Until a station's hello is admitted, its log lines
 * go through a rate limiter and it has only a short deadline.
 */
#include "qdts/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qdts/protocol.h"
#include "qdts/report.h"
#include "qdts/session.h"

namespace qdts {

namespace {

constexpr int kListenBacklog = 64;
constexpr size_t kReceiveChunk = 4096;
// A peer that does not take a reply within this time is dropped.
constexpr int kSendTimeoutSeconds = 30;
// TCP keep-alive: a peer that vanished without closing (a pulled cable, a
// station PC switched off) is noticed after about two minutes of silence.
constexpr int kKeepAliveIdleSeconds = 60;
// With 60 s idle, one probe every 10 s and 6 probes, a dead peer is dropped after about 60 + 6 ×
// 10 = 120 s.
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 6;

// Set on each accepted socket before it is either refused or served, so the refusal reply is also
// bound by the send time-out. TCP_NODELAY sends each short reply at once. Failures are ignored and
// leave the system defaults.
void SetConnectionOptions(int fd) {
    timeval sendTimeout{kSendTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    const int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &yes, sizeof yes);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof(int));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds, sizeof(int));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof(int));
}

// Bytes received on the socket and not yet read.
bool BytesWaiting(int fd) {
    int count = 0;
    // FIONREAD gives the count of queued bytes; an ioctl failure counts as nothing waiting.
    return ioctl(fd, FIONREAD, &count) == 0 && count > 0;
}

// Sends all of text (the socket has a send time-out); false when the peer is gone.
bool SendAll(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. A zero return,
        // or any error other than EINTR (including the send time-out), ends with false.
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

// Owned by connections_ through a unique_ptr while its thread works on the raw pointer. The thread
// sets done as its last step, so ReapFinished joins the thread and closes fd only after the
// counters have been lowered.
struct Server::Connection {
    int fd = -1;
    std::string peer;     // "address:port"
    std::string address;  // dotted address alone
    std::thread thread;
    std::atomic<bool> done{false};
};

// When no metrics object is passed in, ownMetrics_ is used. startMs is set only while it is still
// zero, so a shared metrics object keeps the earliest start time.
Server::Server(const ServerConfig& config, StorePool* stores, LogFunction log,
               ServerMetrics* metrics)
    : config_(config),
      stores_(stores),
      log_(std::move(log)),
      refusals_(log_, kRefusalLinesPerMinute, 60 * 1000),
      metrics_(metrics != nullptr ? metrics : &ownMetrics_) {
    if (metrics_->startMs == 0) metrics_->startMs = NowMs();
    int fds[2];
    // The pipe is non-blocking so that Run can drain it without stalling. If pipe2 fails, the wake
    // descriptors are not assigned here, and RequestStop does not write to the pipe.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_ = fds[0];
        wakeWrite_ = fds[1];
    }
}

// Stop joins the loop thread, which reaps every connection before it exits, so no connection is
// still running when the descriptors are closed.
Server::~Server() {
    Stop();
    if (listenFd_ >= 0) close(listenFd_);
    if (wakeRead_ >= 0) close(wakeRead_);
    if (wakeWrite_ >= 0) close(wakeWrite_);
}

void Server::Log(const std::string& peer, const std::string& message, LogLevel level) {
    // With no log function set, nothing is written.
    if (log_) log_(LogLine(level, peer.empty() ? message : "[" + peer + "] " + message));
}

void Server::LogRefusal(const std::string& address, const std::string& peer,
                        const std::string& message, LogLevel level) {
    refusals_.Write(address, LogLine(level, "[" + peer + "] " + message), NowMs());
}

// Must succeed before Start, since Run polls listenFd_ and logs port_. With port 0 the kernel
// picks the port, and getsockname reads the actual one back into port_.
bool Server::Listen(std::string* error) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(config_.port);
    if (inet_pton(AF_INET, config_.listenAddress.c_str(), &where.sin_addr) != 1) {
        *error = "not an IPv4 address: " + config_.listenAddress;
        return false;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int yes = 1;
    // Allows a restarted server to bind the port while old connections are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
        listen(fd, kListenBacklog) != 0) {
        *error = "cannot listen on " + config_.listenAddress + ":" + std::to_string(config_.port) +
                 ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
    listenFd_ = fd;
    return true;
}

void Server::RequestStop() {
    // The wake byte makes Run's poll return at once instead of after its one-second time-out. A
    // failed write (for example, a full pipe) is ignored, since stop_ is already set.
    stop_.store(true);
    if (wakeWrite_ >= 0) {
        const char byte = 1;
        const ssize_t ignored = write(wakeWrite_, &byte, 1);
        (void)ignored;
    }
}

void Server::Start() {
    // Cleared before the thread starts, so Run does not see a stale stop request and exit at once.
    stop_.store(false);
    loop_ = std::thread([this] { Run(); });
}

void Server::Stop() {
    RequestStop();
    if (loop_.joinable()) loop_.join();
}

// With all false, takes out only connections whose threads have set done. With all true, takes
// every connection and shuts its socket down first, so that a thread blocked in poll or recv
// returns. Joining and closing happen after the mutex is released, because an ending thread locks
// connectionsMutex_ to lower perAddress_.
void Server::ReapFinished(bool all) {
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (all || (*it)->done.load()) {
                if (all) shutdown((*it)->fd, SHUT_RDWR);
                finished.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& c : finished) {
        if (c->thread.joinable()) c->thread.join();
        close(c->fd);
    }
}

bool Server::Listening() const {
    // True only while Run is inside its loop and the kernel reports the socket as listening.
    if (!running_.load() || listenFd_ < 0) return false;
    int accepting = 0;
    socklen_t length = sizeof accepting;
    return getsockopt(listenFd_, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 &&
           accepting != 0;
}

void Server::Run() {
    Log("", "listening on " + config_.listenAddress + ":" + std::to_string(port_));
    running_.store(true);
    while (!stop_.load()) {
        pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        // The one-second time-out keeps reaping and refusal flushing going when nothing happens.
        // Reaping comes before the error check so that it also runs on EINTR.
        const int ready = poll(fds, 2, 1000);
        ReapFinished(false);
        refusals_.Flush(NowMs());
        if (ready < 0 && errno != EINTR) break;
        if ((fds[0].revents & POLLIN) != 0) {
            char drain[64];
            // Reads until the non-blocking pipe is empty, so several stop requests leave no byte
            // behind.
            while (read(wakeRead_, drain, sizeof drain) > 0) {
            }
        }
        if (stop_.load()) break;
        if ((fds[1].revents & POLLIN) == 0) continue;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd =
            accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) continue;
        char address[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
        const std::string peerText =
            std::string(address) + ":" + std::to_string(ntohs(peer.sin_port));
        SetConnectionOptions(fd);
        std::string refusal;
        {
            std::lock_guard<std::mutex> lock(connectionsMutex_);
            if (active_.load() >= config_.maxConnections) {
                refusal = std::to_string(config_.maxConnections) + " connections already open";
            } else if (perAddress_[address] >= config_.maxConnectionsPerAddress) {
                refusal = std::to_string(config_.maxConnectionsPerAddress) +
                          " connections already open from " + address;
            }
        }
        if (!refusal.empty()) {
            LogRefusal(address, peerText, "refused: " + refusal);
            metrics_->connectionsRefused.fetch_add(1, std::memory_order_relaxed);
            SendAll(fd, StatusReply(kStatusTooManyStations));
            close(fd);
            continue;
        }
        std::unique_ptr<Connection> connection(new Connection);
        connection->fd = fd;
        connection->peer = peerText;
        connection->address = address;
        Connection* raw = connection.get();
        // Raised before the thread starts; the thread lowers the same counters after Serve
        // returns.
        ++active_;
        metrics_->connectionsAccepted.fetch_add(1, std::memory_order_relaxed);
        metrics_->connectionsOpen.fetch_add(1, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lock(connectionsMutex_);
            ++perAddress_[raw->address];
            connections_.push_back(std::move(connection));
        }
        raw->thread = std::thread([this, raw] {
            Serve(raw);
            {
                std::lock_guard<std::mutex> lock(connectionsMutex_);
                if (--perAddress_[raw->address] <= 0) perAddress_.erase(raw->address);
            }
            --active_;
            metrics_->connectionsOpen.fetch_sub(1, std::memory_order_relaxed);
            raw->done.store(true);
        });
    }
    running_.store(false);
    ReapFinished(true);
    refusals_.Flush(NowMs(), true);
    Log("", "stopped");
}

void Server::Serve(Connection* connection) {
    const int fd = connection->fd;
    Session session;
    session.station.address = connection->address;
    // Registers this connection with live_; the entry is updated after each request once the
    // session is admitted, and closed when the connection ends.
    const int64_t liveId = live_.Open();
    // Until the hello is admitted, the connection's lines are rate-limited.
    const auto log = [&](const std::string& message, LogLevel level) {
        if (session.admitted) {
            Log(connection->peer, message, level);
        } else {
            LogRefusal(connection->address, connection->peer, message, level);
        }
    };
    log("connected", LogLevel::kInfo);
    std::string buffer;
    std::string why = "closed by the station";
    // Until its hello is admitted a connection has seconds, however it trickles
    // bytes, so that connections that never say who they are cannot hold the
    // slots of the line's stations; after that the long idle limit applies.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point helloDeadline =
        Clock::now() + std::chrono::seconds(config_.helloTimeoutSeconds);
    for (;;) {
        // Recomputed on every pass: the idle limit, or before admission the smaller of it and the
        // time left to the hello deadline. Example: with an idle limit of 300 s, a hello limit of
        // 10 s and 4 s gone, the poll waits 6000 ms.
        int64_t waitMs = static_cast<int64_t>(config_.idleTimeoutSeconds) * 1000;
        if (!session.admitted) {
            const int64_t left =
                std::chrono::duration_cast<std::chrono::milliseconds>(helloDeadline - Clock::now())
                    .count();
            if (left <= 0) {
                why = "no admitted hello within " + std::to_string(config_.helloTimeoutSeconds) +
                      " s";
                break;
            }
            waitMs = std::min(waitMs, left);
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(waitMs));
        if (ready == 0) {
            // Before admission, a time-out loops back so that the deadline check above ends the
            // connection with its own reason.
            if (!session.admitted) continue;
            why = "idle time-out";
            break;
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            why = "poll failed";
            break;
        }
        char chunk[kReceiveChunk];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the station closed, which keeps why as "closed by the station"; other recv
        // errors end the same way.
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        bool close = false;
        size_t start = 0;
        for (;;) {
            const size_t end = buffer.find('\n', start);
            // Counts the '\n'; for a line not yet ended it is every byte buffered after start, so
            // an overlong line is refused before its newline arrives.
            const size_t length = (end == std::string::npos ? buffer.size() : end + 1) - start;
            if (length > config_.maxLineBytes) {
                log("line longer than " + std::to_string(config_.maxLineBytes) + " bytes: \"" +
                        Printable(std::string_view(buffer).substr(start, 80), 80) + "\"",
                    LogLevel::kWarn);
                metrics_->CountRequest(RequestClass::kOther, kStatusLineTooLong);
                SendAll(fd, StatusReply(kStatusLineTooLong));
                why = "line too long";
                close = true;
                break;
            }
            if (end == std::string::npos) break;
            const Clock::time_point received = Clock::now();
            const bool wasAdmitted = session.admitted;
            // The view covers the line with its newline; the reply is sent only after the metrics
            // and live_ have been updated.
            const Outcome outcome = HandleRequest(
                &session, std::string_view(buffer).substr(start, length), config_, stores_);
            metrics_->CountRequest(outcome.what, outcome.status);
            metrics_->ObserveRequest(outcome.what, Clock::now() - received);
            if (session.admitted && !wasAdmitted) {
                metrics_->stationsConnected.fetch_add(1, std::memory_order_relaxed);
            }
            if (session.admitted) {
                LiveStation state;
                state.connection = liveId;
                state.station = session.station;
                state.hasSerial = session.unit.has_value();
                state.serial = session.unit.value_or(0);
                state.serialSinceMs = session.unitSinceMs;
                state.lastRequestMs = NowMs();
                live_.Update(state);
            }
            if (outcome.status == kStatusOk && outcome.what >= RequestClass::kTest &&
                outcome.what <= RequestClass::kCal) {
                metrics_->UploadStored(session.station, NowMs());
            }
            start = end + 1;
            if (!outcome.log.empty()) log(outcome.log, outcome.level);
            // One request at a time: a station sends its next request only once
            // it has read the reply. Bytes that came before the reply went out
            // are requests sent ahead; serving them would hand out values faster
            // than the client takes them, so the connection ends after this reply.
            const bool sentAhead = start < buffer.size() || BytesWaiting(fd);
            if (!SendAll(fd, outcome.reply)) {
                why = "reply could not be sent";
                close = true;
                break;
            }
            if (outcome.close) {
                why = "closed after the reply";
                close = true;
                break;
            }
            if (sentAhead) {
                why = "a request came before the previous reply was sent (one request at a time)";
                close = true;
                break;
            }
        }
        if (close) break;
        // Keeps only the unfinished tail for the next recv.
        buffer.erase(0, start);
    }
    // Balances the increment made when the session was first admitted.
    if (session.admitted) metrics_->stationsConnected.fetch_sub(1, std::memory_order_relaxed);
    live_.Close(liveId);
    log("disconnected: " + why, LogLevel::kInfo);
}

}  // namespace qdts
