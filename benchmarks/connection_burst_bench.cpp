// A burst of connections to the served simulated K5, as a Modbus tool with one
// poller per point opens them: 40 connects at once, then one read on each.
// Prints the time until every connection has its answer and the slowest single
// connect-to-answer time (a dropped connect shows as a stall of a second or more).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/byte_order.h"
#include "sim/adu.h"
#include "sim/k5_model.h"
#include "sim/modbus_server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBurst = 40;
constexpr int kRounds = 20;
constexpr int kWaitMs = 5000;

double MsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// One burst; the slowest connection's time and the whole burst's, in ms.
bool Burst(uint16_t port, double* slowest, double* whole) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const Clock::time_point start = Clock::now();
    std::vector<int> fds;
    for (int i = 0; i < kBurst; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) return false;
        connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where);
        fds.push_back(fd);
    }
    // Function 3 of the product id, two registers.
    const uint8_t request[] = {0, 1, 0, 0, 0, 6, 0, sim::kFunctionReadHolding, 0xEA, 0x60, 0, 2};
    std::vector<bool> sent(kBurst, false);
    std::vector<bool> done(kBurst, false);
    int left = kBurst;
    *slowest = 0;
    while (left > 0) {
        std::vector<pollfd> polls;
        for (int i = 0; i < kBurst; ++i) {
            polls.push_back(pollfd{fds[i],
                                   static_cast<short>(done[i]   ? 0
                                                      : sent[i] ? POLLIN
                                                                : POLLOUT),
                                   0});
        }
        if (poll(polls.data(), polls.size(), kWaitMs) <= 0) {
            std::fprintf(stderr, "poll timed out with %d left\n", left);
            return false;
        }
        for (int i = 0; i < kBurst; ++i) {
            if ((polls[i].revents & POLLOUT) != 0 && !sent[i]) {
                sent[i] = send(fds[i], request, sizeof request, MSG_NOSIGNAL) ==
                          static_cast<ssize_t>(sizeof request);
            } else if ((polls[i].revents & POLLIN) != 0 && !done[i]) {
                uint8_t reply[sim::kMaxAduBytes];
                if (recv(fds[i], reply, sizeof reply, 0) <= 0) {
                    std::fprintf(stderr, "connection %d closed: %s\n", i, std::strerror(errno));
                    return false;
                }
                done[i] = true;
                --left;
                *slowest = std::max(*slowest, MsBetween(start, Clock::now()));
            }
        }
    }
    *whole = MsBetween(start, Clock::now());
    for (int fd : fds) close(fd);
    return true;
}

}  // namespace

int main() {
    sim::K5Model model{qdt::SystemEnv()};
    sim::ModbusServer server(&model);
    uint16_t port = 0;
    if (server.Listen("127.0.0.1", 0, 0, &port) != 0 || server.Start() != 0) {
        std::fprintf(stderr, "cannot serve the simulated K5\n");
        return 1;
    }
    std::vector<double> slowest;
    std::vector<double> whole;
    for (int round = 0; round < kRounds; ++round) {
        double s = 0;
        double w = 0;
        if (!Burst(port, &s, &w)) {
            std::fprintf(stderr, "a connection of the burst got no answer\n");
            return 1;
        }
        slowest.push_back(s);
        whole.push_back(w);
        // The server lets go of the burst's connections before the next one.
        const Clock::time_point waitStart = Clock::now();
        while (server.ConnectionCount() > 0 && MsBetween(waitStart, Clock::now()) < kWaitMs) {
            usleep(1000);
        }
    }
    std::sort(slowest.begin(), slowest.end());
    std::sort(whole.begin(), whole.end());
    std::printf("burst of %d connections, one read each, %d rounds\n", kBurst, kRounds);
    std::printf("whole burst (median):              %8.2f ms\n", whole[whole.size() / 2]);
    std::printf("slowest connection (worst round):  %8.2f ms (goal < 1000: no stalled connect)\n",
                slowest.back());
    server.Stop();
    return 0;
}
