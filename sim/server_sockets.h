// Socket pieces the simulated servers share: the pipe that wakes their poll
// loop, a bound non-blocking socket, accepting a connection, and dropping the
// connections the loop has marked closing.
#pragma once

#include <netinet/in.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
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
