/*
 * Runs the model behind an IPv4 TCP socket on a loop thread that polls a wake pipe, the listening
 * socket and every connection. Received bytes collect per connection until LF. Each whole line
 * goes to the model, and replies are buffered and sent as the socket takes them. Listen binds, and
 * listens unless the model refuses; Start then runs the loop. Refusal is applied at the top of
 * each pass by closing the listening socket and rebinding the same port without listening. Sync
 * waits for the loop to pass, and Stop joins the thread before closing the socket.
 */
#include "sim/qdts_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

namespace sim {

namespace {

constexpr int kListenBacklog = 16;
// The loop wakes at least this often to take up the model's refusal setting.
constexpr int kPollIntervalMs = 50;
// At most this many bytes are read per connection per pass.
constexpr size_t kReceiveChunk = 4096;
// Sync gives up after this long if the loop does not complete its passes.
constexpr int kSyncTimeoutMs = 1000;

// A socket bound to address:port (not yet listening), or -1.
int BindAddress(const std::string& address, uint16_t port) {
    // IPv4 only; a text inet_pton cannot parse gives -1.
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) return -1;
    return BindSocket(where);
}

}  // namespace

// in holds bytes not yet ending in LF and out holds reply bytes not yet sent. closing drops the
// connection at the end of the pass. closeWhenSent stops reading and sets closing once out is
// empty.
struct QdtsServer::Connection {
    int fd = -1;
    QdtsSession session;
    std::string in;
    std::string out;
    bool closing = false;
    bool closeWhenSent = false;
};

QdtsServer::QdtsServer(QdtsModel* model) : model_(model) {
    // Opened here so that RequestStop and Sync can wake a loop blocked in poll.
    OpenWakePipe(&wake_);
}

QdtsServer::~QdtsServer() {
    Stop();
    CloseWakePipe(&wake_);
}

int32_t QdtsServer::Listen(const char* address, uint16_t port, uint16_t* boundPort) {
    // Refused while the loop runs or a socket is already open, so Listen comes before Start.
    if (loop_.running.load() || fd_ >= 0) return kQdtsServerRunning;
    sockaddr_in check{};
    if (address == nullptr || inet_pton(AF_INET, address, &check.sin_addr) != 1) {
        return kQdtsServerBadAddress;
    }
    const int fd = BindAddress(address, port);
    if (fd < 0) return kQdtsServerSocketError;
    sockaddr_in bound{};
    socklen_t boundLength = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
        close(fd);
        return kQdtsServerSocketError;
    }
    address_ = address;
    // With port 0 the kernel picks the port, and getsockname reads it back.
    port_ = ntohs(bound.sin_port);
    fd_ = fd;
    listening_ = false;
    // Listen at once unless the model refuses, so that a connect right after
    // Listen() returns is queued even before the loop runs.
    if (!model_->RefuseConnections()) {
        if (listen(fd_, kListenBacklog) != 0) {
            close(fd_);
            fd_ = -1;
            return kQdtsServerSocketError;
        }
        listening_ = true;
    }
    if (boundPort != nullptr) *boundPort = port_;
    return 0;
}

void QdtsServer::ApplyRefusal(bool refuse) {
    // The port number is kept in port_, so an ephemeral port stays the same across refusal
    // switches. If rebinding fails, fd_ becomes -1, and the second branch tries binding again
    // later.
    if (refuse && listening_) {
        // A bound socket that does not listen keeps the port and refuses connections.
        close(fd_);
        fd_ = BindAddress(address_, port_);
        listening_ = false;
    } else if (!refuse && !listening_) {
        if (fd_ < 0) fd_ = BindAddress(address_, port_);
        if (fd_ >= 0 && listen(fd_, kListenBacklog) == 0) listening_ = true;
    }
}

int32_t QdtsServer::Start() {
    // Run executes on loop_'s thread. A second Start while it runs returns kQdtsServerRunning.
    return loop_.Start([this] { Run(); }) ? 0 : kQdtsServerRunning;
}

void QdtsServer::RequestStop() {
    loop_.RequestStop(wake_);
}

void QdtsServer::Stop() {
    RequestStop();
    loop_.Join();
    // The listening socket is closed only once the loop has stopped, because the loop uses fd_.
    if (!loop_.running.load() && fd_ >= 0) {
        close(fd_);
        fd_ = -1;
        listening_ = false;
    }
}

void QdtsServer::Sync() {
    if (!loop_.running.load()) {
        // With no loop, the setting is applied right here on the caller's thread.
        ApplyRefusal(model_->RefuseConnections());
        return;
    }
    std::unique_lock<std::mutex> lock(passMutex_);
    // Two whole passes: the one under way may have read the setting already.
    const uint64_t target = passes_ + 2;
    WakeLoop(wake_);
    passDone_.wait_for(lock, std::chrono::milliseconds(kSyncTimeoutMs),
                       [this, target] { return passes_ >= target; });
}

int32_t QdtsServer::Run() {
    loop_.running.store(true);
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<pollfd> fds;

    // Sends until out is empty or the socket would block, retrying on EINTR. A zero or other
    // failed send marks the connection closing, and so does more pending output than
    // kQdtsMaxPendingOutput.
    auto flush = [](Connection* c) {
        while (!c->closing && !c->out.empty()) {
            const ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
            if (n > 0) {
                c->out.erase(0, static_cast<size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                c->closing = true;
            }
        }
        if (c->out.size() > kQdtsMaxPendingOutput) c->closing = true;
        if (c->out.empty() && c->closeWhenSent) c->closing = true;
    };
    // Hands every whole line to the model, in order.
    auto serve = [this](Connection* c) {
        size_t start = 0;
        while (!c->closing && !c->closeWhenSent) {
            const size_t end = c->in.find('\n', start);
            if (end == std::string::npos) break;
            std::string reply;
            const QdtsAction action =
                model_->HandleLine(&c->session, c->in.data() + start, end + 1 - start, &reply);
            start = end + 1;
            if (action == QdtsAction::kReply) {
                c->out += reply;
            } else if (action == QdtsAction::kClose) {
                c->closing = true;
            }
        }
        c->in.erase(0, start);
        // What is left holds no LF, so a remainder at the limit means the line with its LF would
        // exceed it. Example: the 20010-byte junk line reaches 20000 after its last chunk arrives.
        if (!c->closing && c->in.size() >= kQdtsMaxLineBytes) {
            c->out += model_->LineTooLongReply();
            c->in.clear();
            c->closeWhenSent = true;
        }
    };

    while (!loop_.stopRequested.load()) {
        // Taken up each pass, so a change is applied within kPollIntervalMs.
        ApplyRefusal(model_->RefuseConnections());
        fds.clear();
        fds.push_back(pollfd{wake_.readFd, POLLIN, 0});
        // poll ignores a descriptor of -1, so slot 1 stays reserved and connections always start
        // at index 2.
        fds.push_back(pollfd{listening_ ? fd_ : -1, POLLIN, 0});
        for (const auto& c : connections) {
            // A connection waiting to close after its 414 is no longer read from.
            short events = c->closeWhenSent ? 0 : POLLIN;
            if (!c->out.empty()) events |= POLLOUT;
            fds.push_back(pollfd{c->fd, events, 0});
        }
        const int ready = poll(fds.data(), fds.size(), kPollIntervalMs);
        if (ready < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) DrainWakePipe(wake_);
        if (loop_.stopRequested.load()) break;

        // Accepts until AcceptConnection returns a negative value. Beyond kQdtsMaxConnections a
        // new socket is closed at once.
        if (listening_ && (fds[1].revents & POLLIN) != 0) {
            for (;;) {
                const int fd = AcceptConnection(fd_);
                if (fd < 0) break;
                if (static_cast<int>(connections.size()) >= kQdtsMaxConnections) {
                    close(fd);
                    continue;
                }
                std::unique_ptr<Connection> c(new Connection);
                c->fd = fd;
                connections.push_back(std::move(c));
                ++acceptedConnections_;
            }
        }

        const size_t first = 2;
        // fds was built before this pass's accepts, so new connections have no entry yet and are
        // polled from the next pass on.
        for (size_t i = 0; i + first < fds.size(); ++i) {
            Connection* c = connections[i].get();
            const short revents = fds[first + i].revents;
            if (revents & POLLOUT) flush(c);
            if (revents & POLLIN) {
                char chunk[kReceiveChunk];
                const ssize_t n = recv(c->fd, chunk, sizeof chunk, 0);
                if (n > 0) {
                    c->in.append(chunk, static_cast<size_t>(n));
                    serve(c);
                    flush(c);
                } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    c->closing = true;
                }
            } else if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
                c->closing = true;
            }
        }

        DropClosedConnections(&connections);
        connectionCount_.store(static_cast<int>(connections.size()));
        {
            std::lock_guard<std::mutex> lock(passMutex_);
            // Counted under passMutex_ so that the waiting predicate in Sync sees every finished
            // pass.
            ++passes_;
        }
        passDone_.notify_all();
    }

    // Only connection sockets are closed here; the listening socket is left to Stop.
    for (const auto& c : connections) close(c->fd);
    connections.clear();
    connectionCount_.store(0);
    loop_.running.store(false);
    return 0;
}

}  // namespace sim
