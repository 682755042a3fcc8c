#include "qdts/dashboard_gate.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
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

  private:
    bool Wait(short events, int ms) const {
        pollfd p{fd_, events, 0};
        int ready;
        do {
            ready = poll(&p, 1, ms);
        } while (ready < 0 && errno == EINTR);
        return ready > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }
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

    int fd_;
    int readMs_;
    int writeMs_;
};

// A short answer sent without waiting (a client that does not read gets
// less), then the connection closed.
void AnswerAndClose(int fd, int status, const char* reason) {
    const std::string body = "{\"error\": \"" + std::string(reason) +
                             "\", \"status\": " + std::to_string(status) + "}\n";
    const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                             "\r\nContent-Type: application/json; charset=utf-8\r\n"
                             "Content-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n" +
                             (status == 503 ? "Retry-After: 1\r\n" : "") + "\r\n" + body;
    const ssize_t ignored = send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)ignored;
    // What the client sent is taken first: closing with unread bytes would
    // reset the connection, and the client might lose the answer.
    char drain[4096];
    for (int i = 0; i < 16 && recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0; ++i) {
    }
    shutdown(fd, SHUT_WR);
    close(fd);
}

enum class Arrival { kIncomplete, kComplete, kClosed, kChunked, kTooLarge };

// How much of the request has arrived, looked at without taking it: the head
// up to its empty line, and as many body bytes as its Content-Length says.
Arrival Look(int fd, size_t max) {
    std::string bytes(max, '\0');
    const ssize_t n = recv(fd, &bytes[0], max, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return Arrival::kClosed;
    if (n < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Arrival::kIncomplete
                                                                         : Arrival::kClosed;
    }
    bytes.resize(static_cast<size_t>(n));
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

GatedHttpServer::~GatedHttpServer() {
    StopGate();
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
    for (const Pending& p : pending_) close(p.fd);
    for (int fd : queue_) close(fd);
    for (int fd : probeQueue_) close(fd);
    pending_.clear();
    queue_.clear();
    probeQueue_.clear();
}

// Called by the library's accepting threads: the connection waits at the gate
// (or goes to the workers at once when its request is already whole).
bool GatedHttpServer::process_and_close_socket(socket_t sock) {
    const Arrival arrival = Look(sock, limits_.requestMax);
    if (arrival == Arrival::kComplete) {
        Admit(sock);
        return true;
    }
    if (arrival == Arrival::kClosed) {
        close(sock);
        return true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || pending_.size() >= limits_.pendingMax) {
        AnswerAndClose(sock, 503, "Service Unavailable");
        return true;
    }
    pending_.push_back(Pending{sock, Clock::now() + std::chrono::seconds(limits_.headSeconds)});
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.fd = sock;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, sock, &event);
    return true;
}

// Whether the request (whole, not yet read) asks for a probe path.
bool GatedHttpServer::IsProbe(int fd) const {
    if (probePaths_.empty()) return false;
    char head[256];
    const ssize_t n = recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) return false;
    const std::string line(head, static_cast<size_t>(n));
    const size_t start = line.find(' ');
    if (start == std::string::npos) return false;
    const size_t end = line.find_first_of(" ?", start + 1);
    if (end == std::string::npos) return false;
    const std::string path = line.substr(start + 1, end - start - 1);
    return std::find(probePaths_.begin(), probePaths_.end(), path) != probePaths_.end();
}

void GatedHttpServer::Admit(int fd) {
    const bool probe = IsProbe(fd);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::deque<int>& queue = probe ? probeQueue_ : queue_;
        if (!stopping_ && queue.size() < limits_.waiting) {
            queue.push_back(fd);
            (probe ? probeReady_ : ready_).notify_one();
            return;
        }
    }
    if (log_) log_("dashboard: busy, a request answered 503");
    AnswerAndClose(fd, 503, "Service Unavailable");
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
            Arrival arrival = Look(fd, limits_.requestMax);
            // A client that closed its side can never complete its request.
            if (arrival == Arrival::kIncomplete && (events[i].events & EPOLLRDHUP) != 0) {
                arrival = Arrival::kClosed;
            }
            if (arrival == Arrival::kIncomplete) continue;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
                pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                              [fd](const Pending& p) { return p.fd == fd; }),
                               pending_.end());
            }
            switch (arrival) {
                case Arrival::kComplete:
                    Admit(fd);
                    break;
                case Arrival::kChunked:
                    AnswerAndClose(fd, 411, "Length Required");
                    break;
                case Arrival::kTooLarge:
                    AnswerAndClose(fd, 431, "Request Header Fields Too Large");
                    break;
                default:
                    close(fd);
                    break;
            }
        }
        // Requests not whole in time: closed with 408.
        std::vector<int> late;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const Clock::time_point now = Clock::now();
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (it->deadline <= now) {
                    epoll_ctl(epoll_, EPOLL_CTL_DEL, it->fd, nullptr);
                    late.push_back(it->fd);
                    it = pending_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (int fd : late) AnswerAndClose(fd, 408, "Request Timeout");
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
    std::deque<int>& queue = probe ? probeQueue_ : queue_;
    std::condition_variable& ready = probe ? probeReady_ : ready_;
    for (;;) {
        int fd = -1;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready.wait(lock, [this, &queue] { return stopping_ || !queue.empty(); });
            if (stopping_) return;
            fd = queue.front();
            queue.pop_front();
        }
        SocketStream stream(fd, static_cast<int>(read_timeout_sec_ * 1000),
                            static_cast<int>(write_timeout_sec_ * 1000));
        bool closed = false;
        process_request(stream, true, closed, nullptr);
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
}

}  // namespace qdts
