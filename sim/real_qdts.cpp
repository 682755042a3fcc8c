/*
 * Runs an external server program as a child process and waits until it says that it listens. The
 * child's stdout goes into a pipe, which the parent reads one byte at a time up to the first
 * newline. The child's stderr is appended to a log in the data directory. Stop and Kill both go
 * through Signal, which reaps the child.
 */
#include "sim/real_qdts.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace sim {

namespace {

constexpr int kStartTimeoutMs = 20000;

}  // namespace

int32_t RealQdtsProcess::Start(const std::string& program, const std::string& dataDir,
                               const std::string& address, uint16_t port, std::string* error,
                               const std::string& database) {
    // A child left from an earlier Start is ended and reaped first; mkdir's result is ignored, so
    // an existing directory is reused.
    Stop();
    mkdir(dataDir.c_str(), 0750);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        if (error != nullptr) *error = "pipe failed";
        return 1;
    }
    const std::string listen = address + ":" + std::to_string(port);
    const std::string log = dataDir + "/qdts-server.log";
    pid_ = fork();
    if (pid_ == 0) {
        // The copies made by dup2 carry no close-on-exec flag, so stdout (and stderr when the log
        // opened) survive execv while both pipe ends close.
        dup2(out[1], 1);
        const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (logFd >= 0) dup2(logFd, 2);
        std::vector<std::string> args = {program, "--data", dataDir, "--listen", listen};
        if (!database.empty()) {
            args.push_back("--db");
            args.push_back(database);
        }
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    // The program prints one line once it listens.
    std::string line;
    bool listening = false;
    while (pid_ > 0) {
        pollfd p{out[0], POLLIN, 0};
        char c = 0;
        // Each byte gets its own wait of up to kStartTimeoutMs; end of file, from an exit or a
        // failed execv, also ends the wait.
        if (poll(&p, 1, kStartTimeoutMs) <= 0 || read(out[0], &c, 1) != 1) break;
        if (c == '\n') {
            listening = line.find("listening on") != std::string::npos;
            break;
        }
        line += c;
    }
    close(out[0]);
    if (!listening) {
        Stop();
        if (error != nullptr)
            *error = program + " did not start on " + listen + " (see " + log + ")";
        return 1;
    }
    return 0;
}

void RealQdtsProcess::Stop() {
    Signal(SIGTERM);
}

void RealQdtsProcess::Kill() {
    Signal(SIGKILL);
}

void RealQdtsProcess::Signal(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Resetting pid_ makes any later Stop, Kill or destructor call do nothing.
    pid_ = -1;
}

}  // namespace sim
