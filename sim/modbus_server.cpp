/*
 * Runs one poll loop that owns every listening socket and every client connection of a simulated
 * Modbus/TCP device. Listen adds listeners before the loop starts. Each pass of Run first closes
 * or reopens listeners as the handler reports their interfaces, then polls the wake pipe, the
 * listeners and the connections, accepts new clients, reads bytes, and has the handler answer each
 * complete request. A connection holds at most one unsent reply; while one is pending, that
 * connection is polled only for writing, so later requests wait in its buffer. RequestStop and
 * Stop end the loop through the wake pipe. Connections are closed as Run returns, and listeners
 * are closed by Stop.
 */
#include "sim/modbus_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include "base/byte_order.h"

namespace sim {

namespace {

// A burst of connections (Modbus tools open one per poller) waits in the
// accept queue instead of having its connects dropped and retried a second later.
constexpr int kListenBacklog = SOMAXCONN;
// The loop wakes at least this often to close stalled connections.
constexpr int kPollIntervalMs = 200;

// A steady clock, so the partial-request time-out is not affected by changes to the wall clock.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A non-blocking socket listening at where, or -1. *bound receives its address.
int OpenListener(const sockaddr_in& where, sockaddr_in* bound) {
    const int fd = BindSocket(where);
    if (fd < 0) return -1;
    // If listen or getsockname fails the socket is closed, so a caller gets back either a
    // listening descriptor or -1.
    socklen_t boundLength = sizeof *bound;
    if (listen(fd, kListenBacklog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(bound), &boundLength) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Each connection buffers one whole request and one whole reply. inLength counts input not yet
// served, and outSent counts how much of out has gone.
struct ModbusServer::Connection {
    int fd = -1;
    RequestContext context;
    uint8_t in[kMaxAduBytes];
    size_t inLength = 0;
    uint8_t out[kMaxAduBytes];
    size_t outLength = 0;
    size_t outSent = 0;
    int64_t lastInputMs = 0;
    // Set on an error, a hang-up, a bad header or a time-out; the connection is dropped at the end
    // of that pass.
    bool closing = false;
};

ModbusServer::ModbusServer(AduHandler* handler) : handler_(handler) {
    OpenWakePipe(&wake_);
}

ModbusServer::~ModbusServer() {
    Stop();
    CloseWakePipe(&wake_);
}

int32_t ModbusServer::Listen(const char* address, uint16_t port, int32_t interfaceTag,
                             uint16_t* boundPort) {
    // Listeners may change only while the loop is not running, because Run walks listeners_ on its
    // own thread.
    if (loop_.running.load()) return kServerRunning;
    if (static_cast<int>(listeners_.size()) >= kMaxListeners) return kServerTooManyListeners;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    if (address == nullptr || inet_pton(AF_INET, address, &where.sin_addr) != 1) {
        return kServerBadAddress;
    }
    sockaddr_in bound{};
    // The socket is opened even for an interface that is down, to claim the port (port 0 gets its
    // number here), and is closed just below until the interface comes up.
    int fd = OpenListener(where, &bound);
    if (fd < 0) return kServerSocketError;
    // The port is kept; an interface that is down listens once it comes up.
    if (!handler_->InterfaceUp(interfaceTag)) {
        close(fd);
        fd = -1;
    }
    // The bound port is stored rather than the requested one, so a listener opened with port 0
    // reopens on the same number.
    listeners_.push_back(Listener{fd, interfaceTag, where.sin_addr.s_addr, bound.sin_port});
    if (boundPort != nullptr) *boundPort = ntohs(bound.sin_port);
    return 0;
}

void ModbusServer::FollowInterfaces() {
    for (Listener& listener : listeners_) {
        const bool up = handler_->InterfaceUp(listener.tag);
        if (!up && listener.fd >= 0) {
            close(listener.fd);
            listener.fd = -1;
        } else if (up && listener.fd < 0) {
            sockaddr_in where{};
            where.sin_family = AF_INET;
            where.sin_addr.s_addr = listener.address;
            where.sin_port = listener.port;
            sockaddr_in bound{};
            listener.fd = OpenListener(where, &bound);  // tried again next pass on failure
        }
    }
}

int32_t ModbusServer::Start() {
    return loop_.Start([this] { Run(); }) ? 0 : kServerRunning;
}

void ModbusServer::RequestStop() {
    loop_.RequestStop(wake_);
}

void ModbusServer::Stop() {
    RequestStop();
    loop_.Join();
    // Called after Join: CloseListeners does nothing while running is still true.
    CloseListeners();
}

void ModbusServer::CloseListeners() {
    if (loop_.running.load()) return;
    for (const Listener& listener : listeners_) {
        if (listener.fd >= 0) close(listener.fd);
    }
    listeners_.clear();
}

int32_t ModbusServer::Run() {
    loop_.running.store(true);
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<pollfd> fds;
    // Ids start at 1 and grow for the life of this Run call, so each connection accepted by it
    // gets its own id.
    int32_t nextConnectionId = 1;

    // Hands every whole request in the connection's input to the device, as
    // long as no reply is still waiting to go out.
    auto serve = [this](Connection* c) {
        // Serving pauses while a reply is pending, so replies go out in request order; at least
        // the prefix must be present before the length can be read.
        while (!c->closing && c->outLength == 0 && c->inLength >= kMbapPrefixBytes) {
            const uint32_t protocol = qdt::GetU16BE(c->in + kMbapProtocolOffset);
            const size_t length = qdt::GetU16BE(c->in + kMbapLengthOffset);
            if (protocol != 0 || length == 0 || length > kMaxMbapLength) {
                c->closing = true;
                return;
            }
            // The length field counts the bytes after the prefix, so a field of 6 means the
            // request is complete once the prefix plus 6 bytes are in.
            const size_t total = kMbapPrefixBytes + length;
            if (c->inLength < total) return;
            size_t replyLength = 0;
            const AduAction action =
                handler_->HandleAdu(c->in, total, c->out, sizeof c->out, &replyLength, c->context);
            // The served request is removed from the front, so a second request already received
            // lines up at in[0].
            std::memmove(c->in, c->in + total, c->inLength - total);
            c->inLength -= total;
            if (action == AduAction::kReply) {
                c->outLength = replyLength;
                c->outSent = 0;
            } else if (action != AduAction::kNoReply) {
                c->closing = true;
            }
        }
    };
    auto flush = [](Connection* c) {
        // A partial send resumes from outSent on a later POLLOUT; EAGAIN leaves the rest queued.
        while (!c->closing && c->outSent < c->outLength) {
            const ssize_t n =
                send(c->fd, c->out + c->outSent, c->outLength - c->outSent, MSG_NOSIGNAL);
            if (n > 0) {
                c->outSent += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;
            } else {
                c->closing = true;
            }
        }
        // A fully sent reply clears the slot, which lets serve take the next buffered request.
        if (c->outSent == c->outLength) c->outLength = c->outSent = 0;
    };
    // Serves and sends until a reply is held up by the peer or no whole
    // request is left.
    auto pump = [&serve, &flush](Connection* c) {
        for (;;) {
            const size_t before = c->inLength;
            serve(c);
            flush(c);
            // Repeats while progress is made: a reply that went out at once frees the slot, so the
            // next request already buffered is served in the same pass.
            if (c->closing || c->outLength > 0 || c->inLength == before) return;
        }
    };

    while (!loop_.stopRequested.load()) {
        FollowInterfaces();
        fds.clear();
        // Slot 0 is the wake pipe, followed by one slot per listener in order and then one per
        // connection; the index arithmetic below depends on this layout.
        fds.push_back(pollfd{wake_.readFd, POLLIN, 0});
        // A closed listener (fd -1) is skipped by poll.
        for (const Listener& listener : listeners_) fds.push_back(pollfd{listener.fd, POLLIN, 0});
        for (const auto& c : connections) {
            fds.push_back(
                pollfd{c->fd, static_cast<short>(c->outLength > 0 ? POLLOUT : POLLIN), 0});
        }
        const int ready = poll(fds.data(), fds.size(), kPollIntervalMs);
        if (ready < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) DrainWakePipe(wake_);
        // Checked after draining the pipe, so a stop request that woke poll ends the loop before
        // any more work is done.
        if (loop_.stopRequested.load()) break;
        const int64_t now = NowMs();

        for (size_t i = 0; i < listeners_.size(); ++i) {
            if ((fds[1 + i].revents & POLLIN) == 0) continue;
            // Accepting repeats until AcceptConnection fails, taking a whole burst in one pass.
            // Beyond kMaxConnections, each new connection is closed at once.
            for (;;) {
                sockaddr_in local{};
                const int fd = AcceptConnection(listeners_[i].fd);
                if (fd < 0) break;
                if (static_cast<int>(connections.size()) >= kMaxConnections) {
                    close(fd);
                    continue;
                }
                socklen_t localLength = sizeof local;
                getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);
                std::unique_ptr<Connection> c(new Connection);
                c->fd = fd;
                c->context.interfaceTag = listeners_[i].tag;
                c->context.localAddress = ntohl(local.sin_addr.s_addr);
                c->context.localPort = ntohs(local.sin_port);
                c->context.connectionId = nextConnectionId++;
                c->lastInputMs = now;
                connections.push_back(std::move(c));
                ++acceptedConnections_;
            }
        }

        const size_t first = 1 + listeners_.size();
        // fds has one slot per connection as they stood before this pass's accepts, so connections
        // accepted in this pass are first polled on the next one.
        for (size_t i = 0; i < fds.size() - first; ++i) {
            Connection* c = connections[i].get();
            const short revents = fds[first + i].revents;
            // POLLOUT is handled first, so a pending reply drains before more input is taken.
            if (revents & POLLOUT) pump(c);
            if ((revents & POLLIN) && c->inLength < sizeof c->in) {
                const ssize_t n = recv(c->fd, c->in + c->inLength, sizeof c->in - c->inLength, 0);
                if (n > 0) {
                    c->inLength += static_cast<size_t>(n);
                    c->lastInputMs = now;
                    pump(c);
                } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    c->closing = true;
                }
            } else if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
                c->closing = true;
            }
            // Only a connection holding part of a request times out; an idle one with empty input
            // stays open indefinitely.
            if (c->inLength > 0 && now - c->lastInputMs > kPartialRequestTimeoutMs) {
                c->closing = true;
            }
        }

        DropClosedConnections(&connections);
        connectionCount_.store(static_cast<int>(connections.size()));
    }

    // Connections end with Run, while the listeners stay open until Stop calls CloseListeners.
    for (const auto& c : connections) close(c->fd);
    connections.clear();
    connectionCount_.store(0);
    loop_.running.store(false);
    return 0;
}

}  // namespace sim
