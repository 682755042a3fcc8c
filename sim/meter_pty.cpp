/*
 * Runs a MeterModel behind a pseudo-terminal. Create opens and unlocks the master, puts the
 * terminal in raw mode, makes the master non-blocking and keeps its own descriptor on the slave.
 * Run then loops on the master: each pass polls briefly, passes any bytes read to the model's
 * Receive, queues everything the model's Send yields, and writes as much of the queue as the
 * terminal takes. Create must succeed before Run or Start. Stop, which the destructor also calls,
 * sets the stop flag and joins the thread; the destructor then closes both descriptors.
 */
#include "sim/meter_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace sim {

namespace {
// How often the loop looks at the clock for answers that became ready.
constexpr int kPollStepMs = 5;
// Size of the read buffer, and of each chunk taken from the model's Send per call.
constexpr size_t kIoChunk = 4096;
}  // namespace

MeterPtyServer::MeterPtyServer(MeterModel* model) : model_(model) {}

MeterPtyServer::~MeterPtyServer() {
    // Stopping first ensures the loop is no longer using master_ when the descriptors below are
    // closed.
    Stop();
    if (slaveKeeper_ >= 0) close(slaveKeeper_);
    if (master_ >= 0) close(master_);
}

int32_t MeterPtyServer::Create() {
    // On every failure the master is closed and that call's errno is returned, and the members are
    // left at -1 and empty.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return errno;
    if (grantpt(master) != 0 || unlockpt(master) != 0) {
        const int error = errno;
        close(master);
        return error;
    }
    char name[256];
    if (ptsname_r(master, name, sizeof name) != 0) {
        const int error = errno;
        close(master);
        return error;
    }
    // Raw bytes: no echo of the answers, no line editing, no translation.
    struct termios t;
    if (tcgetattr(master, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(master, TCSANOW, &t);
    }
    // Non-blocking, so Run's write loop returns on a full terminal buffer and keeps the rest in
    // outgoing instead of stalling while the station is not reading.
    const int flags = fcntl(master, F_GETFL);
    if (flags >= 0) fcntl(master, F_SETFL, flags | O_NONBLOCK);
    const int keeper = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (keeper < 0) {
        const int error = errno;
        close(master);
        return error;
    }
    if (tcgetattr(keeper, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(keeper, TCSANOW, &t);
    }
    master_ = master;
    slaveKeeper_ = keeper;
    path_ = name;
    return 0;
}

void MeterPtyServer::Run() {
    std::string outgoing;
    char buffer[kIoChunk];
    while (!stop_.load()) {
        struct pollfd p = {master_, POLLIN, 0};
        // POLLOUT is requested only while answers are queued; otherwise poll would wake at once on
        // every pass.
        if (!outgoing.empty()) p.events |= POLLOUT;
        const int ready = poll(&p, 1, kPollStepMs);
        // EINTR, for example from the stop signal, just goes round again to recheck stop_; any
        // other poll error ends Run.
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0 && (p.revents & POLLIN) != 0) {
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n > 0) model_->Receive(buffer, static_cast<size_t>(n));
        }
        // The model is drained until Send returns 0. Reusing buffer here is fine because the bytes
        // read this pass have already been handed to Receive.
        for (;;) {
            const size_t n = model_->Send(buffer, sizeof buffer);
            if (n == 0) break;
            outgoing.append(buffer, n);
        }
        while (!outgoing.empty()) {
            const ssize_t n = write(master_, outgoing.data(), outgoing.size());
            if (n > 0) {
                outgoing.erase(0, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;  // the terminal's input buffer is full: the rest goes later
        }
    }
}

void MeterPtyServer::Start() {
    stop_.store(false);
    thread_ = std::thread([this] { Run(); });
}

void MeterPtyServer::Stop() {
    RequestStop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace sim
