// The floor under any exchange with a served simulated unit: a bare
// request/reply ping-pong of zero bytes over loopback TCP, both ends set
// TCP_NODELAY. Header-only, as each benchmark is a program of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace loopback_floor {

using Clock = std::chrono::steady_clock;

struct PingPong {
    std::vector<double> seconds;  // each measured round trip
    double totalSeconds = 0.0;    // from the first measured round's start to the last one's end
};

// While it lives, the calling thread and every thread it starts run on the CPU
// the thread is on now; the earlier CPU set comes back at the end. On a virtual
// machine a wake-up across CPUs can cost tens of microseconds, more than a
// whole loopback round trip, and it falls on some connections and not others.
class SameCpu {
  public:
    SameCpu() {
        const int cpu = sched_getcpu();
        if (cpu < 0 || sched_getaffinity(0, sizeof before_, &before_) != 0) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0) cpu_ = cpu;
    }
    ~SameCpu() {
        if (cpu_ >= 0) sched_setaffinity(0, sizeof before_, &before_);
    }
    SameCpu(const SameCpu&) = delete;
    SameCpu& operator=(const SameCpu&) = delete;

    // The CPU, or -1 when the threads could not be kept on one.
    int cpu() const { return cpu_; }

  private:
    cpu_set_t before_{};
    int cpu_ = -1;
};

// Small writes go out at once, as on both ends of every exchange measured here.
inline void SetNoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A TCP socket with TCP_NODELAY, or -1.
inline int NoDelaySocket() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0) SetNoDelay(fd);
    return fd;
}

inline double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline bool ReadAll(int fd, uint8_t* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// warmup unmeasured rounds, then rounds measured ones, of requestBytes out and
// replyBytes back. Stops at the first failed exchange; nothing is measured when
// the loopback connection cannot be made.
inline PingPong RunPingPong(size_t requestBytes, size_t replyBytes, int warmup, int rounds) {
    PingPong run;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0) {
        close(listener);
        return run;
    }
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

    std::thread server([listener, requestBytes, replyBytes] {
        int fd = accept(listener, nullptr, nullptr);
        SetNoDelay(fd);
        std::vector<uint8_t> request(requestBytes);
        const std::vector<uint8_t> reply(replyBytes, 0);
        while (ReadAll(fd, request.data(), request.size())) {
            if (write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
        }
        close(fd);
    });

    int fd = NoDelaySocket();
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::vector<uint8_t> request(requestBytes, 0);
        std::vector<uint8_t> reply(replyBytes);
        Clock::time_point first = Clock::now();
        for (int i = 0; i < warmup + rounds; ++i) {
            const Clock::time_point start = Clock::now();
            if (i == warmup) first = start;
            if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
                break;
            }
            if (!ReadAll(fd, reply.data(), reply.size())) break;
            if (i >= warmup) run.seconds.push_back(SecondsSince(start));
        }
        run.totalSeconds = SecondsSince(first);
    } else {
        shutdown(listener, SHUT_RDWR);  // no connection will come: wakes the accept
    }
    close(fd);
    server.join();
    close(listener);
    return run;
}

// The median round trip in seconds, 0 when nothing was measured.
inline double MedianSeconds(const PingPong& run) {
    std::vector<double> samples = run.seconds;
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0.0 : samples[samples.size() / 2];
}

// Measured round trips per second, 0 when nothing was measured.
inline double RoundTripsPerSecond(const PingPong& run) {
    if (run.seconds.empty()) return 0.0;
    return static_cast<double>(run.seconds.size()) / run.totalSeconds;
}

}  // namespace loopback_floor
