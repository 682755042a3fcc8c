/*
 * Implements the shared socket helpers: a non-blocking self-pipe that wakes a poll loop, a thread
 * wrapper for the loop, and bound and accepted sockets. RequestStop stores the stop flag before
 * writing the wake byte, so a loop woken by that byte already sees the flag. Start and Join share
 * a mutex, so they never touch the thread object at the same time.
 */
#include "sim/server_sockets.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <utility>

namespace sim {

bool SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL, 0);
    // Keeps the existing flags and adds O_NONBLOCK; false if either fcntl fails.
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void OpenWakePipe(WakePipe* wake) {
    int fds[2];
    if (pipe(fds) == 0) {
        wake->readFd = fds[0];
        wake->writeFd = fds[1];
        SetNonBlocking(wake->readFd);
        SetNonBlocking(wake->writeFd);
    }
}

void CloseWakePipe(WakePipe* wake) {
    if (wake->readFd >= 0) close(wake->readFd);
    if (wake->writeFd >= 0) close(wake->writeFd);
    // Back at -1, a second close is harmless and WakeLoop writes nothing.
    wake->readFd = wake->writeFd = -1;
}

void WakeLoop(const WakePipe& wake) {
    if (wake.writeFd >= 0) {
        const char byte = 1;
        // On a full pipe the non-blocking write fails instead of blocking, and the bytes already
        // pending still wake the loop.
        ssize_t ignored = write(wake.writeFd, &byte, 1);
        (void)ignored;
    }
}

bool LoopThread::Start(std::function<void()> run) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Assigning over a joinable std::thread would call std::terminate, so an ended but unjoined
    // thread also refuses.
    if (running.load() || thread_.joinable()) return false;
    stopRequested.store(false);
    running.store(true);
    thread_ = std::thread(std::move(run));
    return true;
}

void LoopThread::RequestStop(const WakePipe& wake) {
    stopRequested.store(true);
    WakeLoop(wake);
}

void LoopThread::Join() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable()) thread_.join();
}

void DrainWakePipe(const WakePipe& wake) {
    char drain[64];
    // Reads until the non-blocking pipe is empty and read fails, or until it reports end of file.
    while (read(wake.readFd, drain, sizeof drain) > 0) {
    }
}

int BindSocket(const sockaddr_in& where) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
        !SetNonBlocking(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

int AcceptConnection(int listener) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace sim
