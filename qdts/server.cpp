#include "qdts/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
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

// Sends all of text (the socket has a send time-out); false when the peer is gone.
bool SendAll(int fd, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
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

std::mutex g_logMutex;

}  // namespace

void LogToStderr(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    std::fprintf(stderr, "%s %s\n", UtcText(NowMs()).c_str(), line.c_str());
}

struct Server::Connection {
    int fd = -1;
    std::string peer;     // "address:port"
    std::string address;  // dotted address alone
    std::thread thread;
    std::atomic<bool> done{false};
};

Server::Server(const ServerConfig& config, StorePool* stores, LogFunction log)
    : config_(config), stores_(stores), log_(std::move(log)) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_ = fds[0];
        wakeWrite_ = fds[1];
    }
}

Server::~Server() {
    Stop();
    if (listenFd_ >= 0) close(listenFd_);
    if (wakeRead_ >= 0) close(wakeRead_);
    if (wakeWrite_ >= 0) close(wakeWrite_);
}

void Server::Log(const std::string& peer, const std::string& message) {
    if (log_) log_(peer.empty() ? message : "[" + peer + "] " + message);
}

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
    stop_.store(true);
    if (wakeWrite_ >= 0) {
        const char byte = 1;
        const ssize_t ignored = write(wakeWrite_, &byte, 1);
        (void)ignored;
    }
}

void Server::Start() {
    stop_.store(false);
    loop_ = std::thread([this] { Run(); });
}

void Server::Stop() {
    RequestStop();
    if (loop_.joinable()) loop_.join();
}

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

void Server::Run() {
    Log("", "listening on " + config_.listenAddress + ":" + std::to_string(port_));
    while (!stop_.load()) {
        pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        const int ready = poll(fds, 2, 1000);
        ReapFinished(false);
        if (ready < 0 && errno != EINTR) break;
        if ((fds[0].revents & POLLIN) != 0) {
            char drain[64];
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
        timeval sendTimeout{kSendTimeoutSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
        const int yes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        if (active_.load() >= config_.maxConnections) {
            Log(peerText,
                "refused: " + std::to_string(config_.maxConnections) + " connections already open");
            SendAll(fd, StatusReply(kStatusTooManyStations));
            close(fd);
            continue;
        }
        std::unique_ptr<Connection> connection(new Connection);
        connection->fd = fd;
        connection->peer = peerText;
        connection->address = address;
        Connection* raw = connection.get();
        ++active_;
        {
            std::lock_guard<std::mutex> lock(connectionsMutex_);
            connections_.push_back(std::move(connection));
        }
        raw->thread = std::thread([this, raw] {
            Serve(raw);
            --active_;
            raw->done.store(true);
        });
    }
    ReapFinished(true);
    Log("", "stopped");
}

void Server::Serve(Connection* connection) {
    const int fd = connection->fd;
    Session session;
    session.station.address = connection->address;
    Log(connection->peer, "connected");
    std::string buffer;
    const char* why = "closed by the station";
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, config_.idleTimeoutSeconds * 1000);
        if (ready == 0) {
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
        if (n <= 0) break;
        buffer.append(chunk, static_cast<size_t>(n));
        bool close = false;
        size_t start = 0;
        for (;;) {
            const size_t end = buffer.find('\n', start);
            const size_t length = (end == std::string::npos ? buffer.size() : end + 1) - start;
            if (length > config_.maxLineBytes) {
                Log(connection->peer,
                    "line longer than " + std::to_string(config_.maxLineBytes) + " bytes: \"" +
                        Printable(std::string_view(buffer).substr(start, 80), 80) + "\"");
                SendAll(fd, StatusReply(kStatusLineTooLong));
                why = "line too long";
                close = true;
                break;
            }
            if (end == std::string::npos) break;
            const Outcome outcome = HandleRequest(
                &session, std::string_view(buffer).substr(start, length), config_, stores_);
            start = end + 1;
            if (!outcome.log.empty()) Log(connection->peer, outcome.log);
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
        }
        if (close) break;
        buffer.erase(0, start);
    }
    Log(connection->peer, std::string("disconnected: ") + why);
}

}  // namespace qdts
