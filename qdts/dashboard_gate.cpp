#include "qdts/dashboard_gate.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace qdts {

namespace {

using Clock = std::chrono::steady_clock;
// The workers' nice value (Linux sets it per thread).
constexpr int kWorkerNice = 10;

// The library's stream over a connected socket: reads and writes wait at
// most their time-outs.
class SocketStream : public httplib::Stream {
  public:
    SocketStream(int fd, int readMs, int writeMs) : fd_(fd), readMs_(readMs), writeMs_(writeMs) {}
    bool is_readable() const override { return Wait(POLLIN, readMs_); }
    bool is_writable() const override { return Wait(POLLOUT, writeMs_); }
    ssize_t read(char* ptr, size_t size) override {
        if (!is_readable()) return -1;
        ssize_t n;
        do {
            n = recv(fd_, ptr, size, 0);
        } while (n < 0 && errno == EINTR);
        return n;
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do {
            n = send(fd_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        Address(getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        Address(getsockname, ip, port);
    }
    socket_t socket() const override { return fd_; }

  protected:
    bool Wait(short events, int ms) const {
        pollfd p{fd_, events, 0};
        int ready;
        do {
            ready = poll(&p, 1, ms);
        } while (ready < 0 && errno == EINTR);
        return ready > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }

  private:
    void Address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_in where{};
        socklen_t length = sizeof where;
        char text[INET_ADDRSTRLEN] = "";
        if (get(fd_, reinterpret_cast<sockaddr*>(&where), &length) == 0) {
            inet_ntop(AF_INET, &where.sin_addr, text, sizeof text);
            port = ntohs(where.sin_port);
        }
        ip = text;
    }

  protected:
    int fd_;
    int readMs_;
    int writeMs_;
};

// The same over TLS: the request's bytes the gate decrypted come first, then
// the session's. The socket does not block; each call waits at most its
// time-out for the session to go on.
class TlsStream : public SocketStream {
  public:
    TlsStream(int fd, SSL* ssl, const std::string& data, int readMs, int writeMs)
        : SocketStream(fd, readMs, writeMs), ssl_(ssl), data_(data) {}
    bool is_readable() const override {
        return used_ < data_.size() || SSL_pending(ssl_) > 0 || Wait(POLLIN, readMs_);
    }
    ssize_t read(char* ptr, size_t size) override {
        if (used_ < data_.size()) {
            const size_t n = std::min(size, data_.size() - used_);
            std::memcpy(ptr, data_.data() + used_, n);
            used_ += n;
            return static_cast<ssize_t>(n);
        }
        for (;;) {
            const int n = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
            if (n > 0) return n;
            if (!Retry(n, readMs_)) return SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        }
    }
    ssize_t write(const char* ptr, size_t size) override {
        for (;;) {
            const int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
            if (n > 0) return n;
            if (!Retry(n, writeMs_)) return -1;
        }
    }

  private:
    // After a call that returned result: waits for what the session needs
    // (true: call again), or false when it failed or timed out.
    bool Retry(int result, int ms) const {
        switch (SSL_get_error(ssl_, result)) {
            case SSL_ERROR_WANT_READ:
                return Wait(POLLIN, ms);
            case SSL_ERROR_WANT_WRITE:
                return Wait(POLLOUT, ms);
            default:
                ERR_clear_error();
                return false;
        }
    }

    SSL* ssl_;
    const std::string& data_;
    size_t used_ = 0;
};

// A short answer sent without waiting (a client that does not read gets
// less); the connection is closed when its record goes. Over TLS only once
// the handshake is done.
void Answer(int fd, SSL* ssl, int status, const char* reason) {
    const std::string body = "{\"error\": \"" + std::string(reason) +
                             "\", \"status\": " + std::to_string(status) + "}\n";
    const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                             "\r\nContent-Type: application/json; charset=utf-8\r\n"
                             "Content-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n" +
                             (status == 503 ? "Retry-After: 1\r\n" : "") + "\r\n" + body;
    if (ssl != nullptr) {
        if (SSL_is_init_finished(ssl) &&
            SSL_write(ssl, text.data(), static_cast<int>(text.size())) > 0) {
            SSL_shutdown(ssl);
        }
        ERR_clear_error();
        return;
    }
    const ssize_t ignored = send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)ignored;
    // What the client sent is taken first: closing with unread bytes would
    // reset the connection, and the client might lose the answer.
    char drain[4096];
    for (int i = 0; i < 16 && recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0; ++i) {
    }
    shutdown(fd, SHUT_WR);
}

enum class Arrival { kIncomplete, kComplete, kClosed, kChunked, kTooLarge };

// Whether bytes hold the whole request: the head up to its empty line, and as
// many body bytes as its Content-Length says.
Arrival Arrived(const std::string& bytes, size_t max) {
    const size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) {
        return bytes.size() >= max ? Arrival::kTooLarge : Arrival::kIncomplete;
    }
    std::string head = bytes.substr(0, end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head.find("\ntransfer-encoding:") != std::string::npos) return Arrival::kChunked;
    size_t body = 0;
    const size_t length = head.find("\ncontent-length:");
    if (length != std::string::npos) {
        body = std::strtoull(head.c_str() + length + 16, nullptr, 10);
    }
    if (body > max || end + 4 + body > max) return Arrival::kTooLarge;
    return bytes.size() >= end + 4 + body ? Arrival::kComplete : Arrival::kIncomplete;
}

// How much of the request has arrived, looked at without taking it.
Arrival Look(int fd, size_t max) {
    std::string bytes(max, '\0');
    const ssize_t n = recv(fd, &bytes[0], max, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return Arrival::kClosed;
    if (n < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Arrival::kIncomplete
                                                                         : Arrival::kClosed;
    }
    bytes.resize(static_cast<size_t>(n));
    return Arrived(bytes, max);
}

// Goes on with a TLS connection's handshake, then takes what has arrived of
// its request into *data. A client that fails the handshake (plain HTTP on
// this port, an unknown protocol) is closed.
Arrival ReadTls(SSL* ssl, std::string* data, size_t max) {
    if (!SSL_is_init_finished(ssl)) {
        const int result = SSL_do_handshake(ssl);
        if (result != 1) {
            const int error = SSL_get_error(ssl, result);
            ERR_clear_error();
            return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE
                       ? Arrival::kIncomplete
                       : Arrival::kClosed;
        }
    }
    char buffer[4096];
    for (;;) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n > 0) {
            data->append(buffer, static_cast<size_t>(n));
            if (data->size() > max) return Arrival::kTooLarge;
            continue;
        }
        const int error = SSL_get_error(ssl, n);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) break;
        return Arrival::kClosed;
    }
    return Arrived(*data, max);
}

}  // namespace

GatedHttpServer::GatedHttpServer(const GateLimits& limits,
                                 std::function<void(const std::string&)> log)
    : limits_(limits), log_(std::move(log)) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_ = fds[0];
        wakeWrite_ = fds[1];
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = wakeRead_;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeRead_, &event);
    }
    // One request per connection: a worker is never held by a kept-alive
    // connection waiting for its next request.
    set_keep_alive_max_count(1);
}

GatedHttpServer::Connection::~Connection() {
    if (ssl != nullptr) SSL_free(ssl);
    close(fd);
}

bool GatedHttpServer::EnableTls(const std::string& certificateFile, const std::string& keyFile,
                                std::string* error) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    const bool ready =
        context != nullptr && SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
        SSL_CTX_use_certificate_chain_file(context, certificateFile.c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
        SSL_CTX_check_private_key(context) == 1;
    if (!ready) {
        char why[256] = "unknown error";
        const unsigned long code = ERR_peek_last_error();
        if (code != 0) ERR_error_string_n(code, why, sizeof why);
        ERR_clear_error();
        *error = "dashboard: cannot use the certificate " + certificateFile + " and key " +
                 keyFile + ": " + why;
        SSL_CTX_free(context);
        return false;
    }
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (tls_ != nullptr) SSL_CTX_free(tls_);
    tls_ = context;
    return true;
}

GatedHttpServer::~GatedHttpServer() {
    StopGate();
    if (tls_ != nullptr) SSL_CTX_free(tls_);
    for (int fd : {epoll_, wakeRead_, wakeWrite_}) {
        if (fd >= 0) close(fd);
    }
}

void GatedHttpServer::StartGate() {
    if (gate_.joinable()) return;
    stopping_ = false;
    gate_ = std::thread([this] { GateLoop(); });
    for (int i = 0; i < limits_.workers; ++i) {
        workers_.emplace_back([this] { WorkerLoop(false); });
    }
    if (!probePaths_.empty()) workers_.emplace_back([this] { WorkerLoop(true); });
}

void GatedHttpServer::StopGate() {
    if (!gate_.joinable()) return;
    stopping_ = true;
    const char byte = 1;
    const ssize_t ignored = write(wakeWrite_, &byte, 1);
    (void)ignored;
    gate_.join();
    ready_.notify_all();
    probeReady_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
    queue_.clear();
    probeQueue_.clear();
}

// Called by the library's accepting threads: the connection waits at the gate
// (or goes to the workers at once when its request is already whole).
bool GatedHttpServer::process_and_close_socket(socket_t sock) {
    ConnectionPtr connection(new Connection(sock));
    if (tls_ != nullptr) {
        // The handshake and the request are read at the gate, never waited for.
        connection->ssl = SSL_new(tls_);
        const int flags = fcntl(sock, F_GETFL);
        if (connection->ssl == nullptr || flags < 0 ||
            fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0 ||
            SSL_set_fd(connection->ssl, sock) != 1) {
            ERR_clear_error();
            return true;
        }
        SSL_set_accept_state(connection->ssl);
    } else {
        const Arrival arrival = Look(sock, limits_.requestMax);
        if (arrival == Arrival::kComplete) {
            Admit(std::move(connection));
            return true;
        }
        if (arrival == Arrival::kClosed) return true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || pending_.size() >= limits_.pendingMax) {
        Answer(sock, connection->ssl, 503, "Service Unavailable");
        return true;
    }
    connection->deadline = Clock::now() + std::chrono::seconds(limits_.headSeconds);
    pending_[sock] = std::move(connection);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.fd = sock;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, sock, &event);
    return true;
}

// Whether the request (whole, not yet handed on) asks for a probe path: read
// from what the gate decrypted, or peeked from the socket.
bool GatedHttpServer::IsProbe(const Connection& connection) const {
    if (probePaths_.empty()) return false;
    std::string line;
    if (connection.ssl != nullptr) {
        line = connection.data.substr(0, 256);
    } else {
        char head[256];
        const ssize_t n = recv(connection.fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
        if (n <= 0) return false;
        line.assign(head, static_cast<size_t>(n));
    }
    const size_t start = line.find(' ');
    if (start == std::string::npos) return false;
    const size_t end = line.find_first_of(" ?", start + 1);
    if (end == std::string::npos) return false;
    const std::string path = line.substr(start + 1, end - start - 1);
    return std::find(probePaths_.begin(), probePaths_.end(), path) != probePaths_.end();
}

void GatedHttpServer::Admit(ConnectionPtr connection) {
    const bool probe = IsProbe(*connection);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::deque<ConnectionPtr>& queue = probe ? probeQueue_ : queue_;
        if (!stopping_ && queue.size() < limits_.waiting) {
            queue.push_back(std::move(connection));
            (probe ? probeReady_ : ready_).notify_one();
            return;
        }
    }
    if (log_) log_("dashboard: busy, a request answered 503");
    Answer(connection->fd, connection->ssl, 503, "Service Unavailable");
}

void GatedHttpServer::GateLoop() {
    epoll_event events[64];
    while (!stopping_) {
        const int ready = epoll_wait(epoll_, events, 64, 250);
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == wakeRead_) {
                char drain[64];
                while (read(wakeRead_, drain, sizeof drain) > 0) {
                }
                continue;
            }
            // Only this thread takes connections off pending_, so the one
            // found stays while it is read.
            Connection* connection = nullptr;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                const auto found = pending_.find(fd);
                if (found != pending_.end()) connection = found->second.get();
            }
            if (connection == nullptr) continue;
            Arrival arrival = connection->ssl != nullptr
                                  ? ReadTls(connection->ssl, &connection->data, limits_.requestMax)
                                  : Look(fd, limits_.requestMax);
            // A client that closed its side can never complete its request.
            if (arrival == Arrival::kIncomplete && (events[i].events & EPOLLRDHUP) != 0) {
                arrival = Arrival::kClosed;
            }
            if (arrival == Arrival::kIncomplete) continue;
            ConnectionPtr taken;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
                taken = std::move(pending_[fd]);
                pending_.erase(fd);
            }
            switch (arrival) {
                case Arrival::kComplete:
                    Admit(std::move(taken));
                    break;
                case Arrival::kChunked:
                    Answer(fd, taken->ssl, 411, "Length Required");
                    break;
                case Arrival::kTooLarge:
                    Answer(fd, taken->ssl, 431, "Request Header Fields Too Large");
                    break;
                default:
                    break;
            }
        }
        // Requests not whole in time: closed with 408.
        std::vector<ConnectionPtr> late;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const Clock::time_point now = Clock::now();
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (it->second->deadline <= now) {
                    epoll_ctl(epoll_, EPOLL_CTL_DEL, it->first, nullptr);
                    late.push_back(std::move(it->second));
                    it = pending_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const ConnectionPtr& connection : late) {
            Answer(connection->fd, connection->ssl, 408, "Request Timeout");
        }
    }
}

void GatedHttpServer::WorkerLoop(bool probe) {
    // Below the stations' threads: on a busy machine the scheduler serves a
    // station's request before a dashboard answer. Probes are short and a
    // monitor waits for them: they keep the normal priority.
    if (!probe) {
        const int ignored =
            setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kWorkerNice);
        (void)ignored;
    }
    std::deque<ConnectionPtr>& queue = probe ? probeQueue_ : queue_;
    std::condition_variable& ready = probe ? probeReady_ : ready_;
    for (;;) {
        ConnectionPtr connection;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready.wait(lock, [this, &queue] { return stopping_ || !queue.empty(); });
            if (stopping_) return;
            connection = std::move(queue.front());
            queue.pop_front();
        }
        const int fd = connection->fd;
        const int readMs = static_cast<int>(read_timeout_sec_ * 1000);
        const int writeMs = static_cast<int>(write_timeout_sec_ * 1000);
        bool closed = false;
        if (connection->ssl != nullptr) {
            TlsStream stream(fd, connection->ssl, connection->data, readMs, writeMs);
            process_request(stream, true, closed, nullptr);
            SSL_shutdown(connection->ssl);
            ERR_clear_error();
        } else {
            SocketStream stream(fd, readMs, writeMs);
            process_request(stream, true, closed, nullptr);
        }
        shutdown(fd, SHUT_RDWR);
    }
}

}  // namespace qdts
