// Test helpers: a raw line client of the server (any bytes, bounded waits) and
// the qdts-server program run as a child process.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qdts {

class LineClient {
  public:
    ~LineClient() { Close(); }
    // from: the local address to connect from (any 127.x.y.z stands for
    // another machine of the line); null: the system's choice.
    bool Connect(uint16_t port, const char* from = nullptr) {
        Close();
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && from != nullptr) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            if (inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
                bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                Close();
                return false;
            }
        }
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
            Close();
            return false;
        }
        return true;
    }
    bool Send(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    // One reply line (up to and including LF) within timeoutMs; false when the
    // connection closed or nothing came.
    bool ReadLine(std::string* line, int timeoutMs = 10000) {
        line->clear();
        while (line->empty() || line->back() != '\n') {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0) return false;
            char c;
            if (recv(fd_, &c, 1, 0) != 1) return false;
            *line += c;
        }
        return true;
    }
    bool Request(const std::string& text, std::string* reply, int timeoutMs = 10000) {
        return Send(text + "\r\n") && ReadLine(reply, timeoutMs);
    }
    // True when the server closed the connection within timeoutMs.
    bool Closed(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        char c;
        return recv(fd_, &c, 1, 0) <= 0;
    }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// qdts-server as a child process; its standard error goes to logPath.
class ServerProcess {
  public:
    ~ServerProcess() { Kill(SIGKILL); }
    // Starts it with the arguments and waits for its "listening" line; the
    // bound port in port().
    bool Start(const std::vector<std::string>& args, const std::string& logPath) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (log >= 0) dup2(log, 2);
            std::vector<char*> argv;
            static std::string program = QDTS_SERVER_PROGRAM;
            argv.push_back(&program[0]);
            std::vector<std::string> copies = args;
            for (std::string& a : copies) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        std::string line;
        bool ok = false;
        for (;;) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0) break;
            char c;
            if (read(out[0], &c, 1) != 1) break;
            if (c == '\n') {
                const size_t colon = line.rfind(':');
                ok = line.find("listening on") != std::string::npos && colon != std::string::npos;
                if (ok) port_ = static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1));
                break;
            }
            line += c;
        }
        close(out[0]);
        return ok;
    }
    // Sends the signal and waits for the process; its exit status.
    int Kill(int signal) {
        if (pid_ <= 0) return -1;
        kill(pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    uint16_t port() const { return port_; }

  private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

}  // namespace qdts
