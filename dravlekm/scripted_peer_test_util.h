// Test helpers for the library: a scripted Modbus/TCP peer on an ephemeral
// loopback port (a thread that answers each request with chosen bytes), a port
// on which nothing listens, and scoped settings of environment variables and
// of the reply time-out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dravlekm/byte_order.h"
#include "dravlekm/library.h"
#include "dravlekm/qdm_internal.h"

namespace qdm_test {

using Bytes = std::vector<uint8_t>;

// An ADU with the given header fields; the MBAP length is computed from pdu
// (function code and data).
inline Bytes Adu(uint16_t transactionId, uint16_t protocolId, uint8_t unit, const Bytes& pdu) {
    Bytes adu(7);
    qdm::PutU16BE(&adu[0], transactionId);
    qdm::PutU16BE(&adu[2], protocolId);
    qdm::PutU16BE(&adu[4], static_cast<uint16_t>(pdu.size() + 1));
    adu[6] = unit;
    adu.insert(adu.end(), pdu.begin(), pdu.end());
    return adu;
}

// A well-formed reply to request carrying pdu.
inline Bytes ReplyTo(const Bytes& request, const Bytes& pdu) {
    return Adu(qdm::GetU16BE(&request[0]), 0, request[6], pdu);
}

// What the peer does with one request.
struct Action {
    // The bytes to send back; an empty function sends nothing.
    std::function<Bytes(const Bytes& request)> reply;
    int delayMs = 0;          // wait before sending
    bool closeAfter = false;  // close the connection after sending
    // Not 0: the first splitAt bytes go at once, the rest after splitDelayMs.
    size_t splitAt = 0;
    int splitDelayMs = 0;
};

// Sends pdu as a well-formed reply.
inline Action Answer(const Bytes& pdu) {
    return Action{[pdu](const Bytes& request) { return ReplyTo(request, pdu); }};
}

class ScriptedPeer {
  public:
    // Requests are answered with the scripted actions in order, across
    // connections; once the script is used up, each request gets defaultPdu.
    explicit ScriptedPeer(std::deque<Action> script = {}, Bytes defaultPdu = {})
        : script_(std::move(script)), defaultPdu_(std::move(defaultPdu)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Should the bind fail, listen binds an ephemeral port all the same.
        (void)bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 8);
        socklen_t size = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedPeer() {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    uint16_t port() const { return port_; }
    std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    int accepted() const { return accepted_; }
    // Connections the peer has closed.
    int closed() const { return closed_; }
    std::vector<Bytes> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

  private:
    using Clock = std::chrono::steady_clock;

    void Run() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            ++accepted_;
            Serve(fd);
            close(fd);
            ++closed_;
        }
    }

    void Serve(int fd) {
        Bytes request;
        while (ReadAdu(fd, &request)) {
            Action action;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
                if (!script_.empty()) {
                    action = script_.front();
                    script_.pop_front();
                } else {
                    action = Answer(defaultPdu_.empty() ? Bytes{request[7]} : defaultPdu_);
                }
            }
            if (action.delayMs > 0) Pause(action.delayMs);
            if (action.reply) {
                Bytes bytes = action.reply(request);
                size_t first = bytes.size();
                if (action.splitAt > 0 && action.splitAt < bytes.size()) first = action.splitAt;
                if (first > 0) send(fd, bytes.data(), first, MSG_NOSIGNAL);
                if (first < bytes.size()) {
                    Pause(action.splitDelayMs);
                    send(fd, bytes.data() + first, bytes.size() - first, MSG_NOSIGNAL);
                }
            }
            if (action.closeAfter) return;
        }
    }

    void Pause(int ms) {
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
        while (!stop_ && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // Reads n bytes; false on end of stream, error, stop or after 5 s.
    bool ReadExactly(int fd, uint8_t* data, size_t n) {
        const Clock::time_point end = Clock::now() + std::chrono::seconds(5);
        size_t got = 0;
        while (got < n) {
            if (stop_ || Clock::now() > end) return false;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            ssize_t r = recv(fd, data + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }

    bool ReadAdu(int fd, Bytes* adu) {
        adu->assign(6, 0);
        if (!ReadExactly(fd, adu->data(), 6)) return false;
        size_t following = qdm::GetU16BE(adu->data() + 4);
        adu->resize(6 + following);
        return following >= 2 && ReadExactly(fd, adu->data() + 6, following);
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> closed_{0};
    mutable std::mutex mutex_;
    std::deque<Action> script_;
    Bytes defaultPdu_;
    std::vector<Bytes> requests_;
    std::thread thread_;
};

// A loopback port on which nothing listens (bound once, then released).
inline uint16_t FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Unbound, the socket reports port 0, where nothing listens either.
    (void)bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

// Sets (or, for nullptr, unsets) an environment variable for a scope.
class ScopedEnvVar {
  public:
    ScopedEnvVar(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        hadOld_ = old != nullptr;
        if (hadOld_) old_ = old;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnvVar() {
        if (hadOld_) {
            setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedEnvVar(const ScopedEnvVar&) = delete;
    ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

  private:
    std::string name_;
    std::string old_;
    bool hadOld_ = false;
};

// Handles opened in its scope wait at most ms for a reply.
class ScopedReplyTimeout {
  public:
    explicit ScopedReplyTimeout(int32_t ms) {
        qdm::LibraryOptions options;
        options.settings.replyTimeoutMs = ms;
        qdm::Initialise(options);
    }
    ~ScopedReplyTimeout() { qdm::Initialise(qdm::LibraryOptions{}); }
    ScopedReplyTimeout(const ScopedReplyTimeout&) = delete;
    ScopedReplyTimeout& operator=(const ScopedReplyTimeout&) = delete;
};

}  // namespace qdm_test
