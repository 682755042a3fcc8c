// Socket pieces the simulated servers share: the pipe that wakes their poll
// loop, the thread the loop runs on, a bound non-blocking socket, accepting a
// connection, and dropping the connections the loop has marked closing.
#pragma once

#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sim {

bool SetNonBlocking(int fd);

// A pipe whose read end sits in the loop's poll set; a byte written wakes it.
struct WakePipe {
    int readFd = -1;
    int writeFd = -1;
};

// Both ends non-blocking; left at -1 when no pipe can be made.
void OpenWakePipe(WakePipe* wake);
void CloseWakePipe(WakePipe* wake);
// Safe from a signal handler.
void WakeLoop(const WakePipe& wake);
// Reads every pending wake byte.
void DrainWakePipe(const WakePipe& wake);

// The background thread a server's poll loop runs on, with the flags the loop
// reads. A loop run on the calling thread sets `running` itself.
class LoopThread {
  public:
    // Starts run on a new thread, with `running` set before it starts; false
    // when a loop runs already or the last thread has not been joined.
    bool Start(std::function<void()> run);
    // Asks the loop to end and wakes it; safe from a signal handler.
    void RequestStop(const WakePipe& wake);
    // Waits for the thread started last, if any.
    void Join();

    std::atomic<bool> stopRequested{false};
    std::atomic<bool> running{false};

  private:
    std::mutex mutex_;
    std::thread thread_;
};

// A non-blocking socket bound to where (SO_REUSEADDR), not yet listening, or -1.
int BindSocket(const sockaddr_in& where);

// The next pending connection on listener, non-blocking with TCP_NODELAY, or -1.
int AcceptConnection(int listener);

// Closes and drops the connections marked closing; the others keep their order.
template <typename Connection>
void DropClosedConnections(std::vector<std::unique_ptr<Connection>>* connections) {
    size_t kept = 0;
    for (size_t i = 0; i < connections->size(); ++i) {
        std::unique_ptr<Connection>& c = (*connections)[i];
        if (c->closing) {
            close(c->fd);
            c.reset();
        } else {
            if (kept != i) (*connections)[kept] = std::move(c);
            ++kept;
        }
    }
    connections->resize(kept);
}

}  // namespace sim
