/*
 * Sits between the station and the test server for a chaos run: AcceptLoop hands each connection
 * to a Serve thread, which cuts the station's bytes into lines and numbers them across all of the
 * run's connections. BeforeForward uses the run's faults to let each line through, hold it, drop
 * it, answer it, or kill the server. Serve pairs server answers with forwarded lines to record
 * handed-out values and acknowledged uploads. BeginRun and EndRun bracket each run, and mutex_
 * guards faults_, record_ and workers_ between the threads.
 */
#include "e2e/chaos/server_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>

#include "sim/fault_log.h"

namespace chaos {

namespace {

// Poll timeout, so the accept and serve loops see stopping_ at least every 100 ms; EndRun also
// sleeps in steps of it.
constexpr int kPollMs = 100;
constexpr int kDrainMs = 5000;

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE; on an error or a zero
        // send, the rest of the bytes are dropped silently.
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

// Strips every trailing CR and LF, e.g. "serial\r\n" becomes "serial".
std::string WithoutLineEnd(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

std::string FirstWord(const std::string& line) {
    return line.substr(0, line.find(' '));
}

}  // namespace

int32_t ServerRelay::Start(const std::string& program, const std::string& dataDir,
                           const std::string& database, const std::string& restartDatabase,
                           uint16_t relayPort, uint16_t serverPort, std::string* error) {
    program_ = program;
    dataDir_ = dataDir;
    database_ = database;
    restartDatabase_ = restartDatabase;
    serverPort_ = serverPort;
    if (server_.Start(program_, dataDir_, "127.0.0.1", serverPort_, error, database_) != 0)
        return 1;
    serverUp_ = true;
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // SO_REUSEADDR lets the relay port be bound again while an earlier relay's connections linger
    // in TIME_WAIT.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = Loopback(relayPort);
    if (listener_ < 0 ||
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0) {
        if (error != nullptr) *error = "cannot listen on 127.0.0.1:" + std::to_string(relayPort);
        return 1;
    }
    stopping_ = false;
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return 0;
}

void ServerRelay::Stop() {
    // A database restart thread left from a run without EndRun is joined even when no listener was
    // made.
    if (databaseRestart_.joinable()) databaseRestart_.join();
    // After a first Stop, listener_ is -1, so the destructor's call returns here.
    if (listener_ < 0) return;
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    workers_.clear();
    close(listener_);
    listener_ = -1;
    server_.Stop();
}

void ServerRelay::BeginRun(const std::vector<ServerFault>& faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_ = faults;
    record_ = RelayRecord{};
}

RelayRecord ServerRelay::EndRun() {
    // Waits for Serve threads to close their connections, counted by open_, but gives up after
    // kDrainMs: 50 sleeps of 100 ms at most.
    for (int waited = 0; open_ > 0 && waited < kDrainMs; waited += kPollMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    // Joined before the record is copied, so a database restart of this run is in its count.
    if (databaseRestart_.joinable()) databaseRestart_.join();
    std::vector<std::thread> finished;
    RelayRecord record;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        faults_.clear();
        finished.swap(workers_);
        record = record_;
    }
    // The connections' threads are joined between runs, outside the lock that
    // a connection still open takes for what it records.
    for (std::thread& worker : finished) {
        if (worker.joinable()) worker.join();
    }
    return record;
}

void ServerRelay::AcceptLoop() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0) continue;
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // Counted before the thread exists, so EndRun sees the connection at once; Serve lowers it
        // on each way out.
        ++open_;
        std::lock_guard<std::mutex> lock(mutex_);
        workers_.emplace_back([this, client] { Serve(client); });
    }
}

void ServerRelay::KillAndRestart() {
    server_.Kill();
    std::string error;
    // Runs under BeforeForward's lock, so other connections wait while the server is killed and
    // started; serverUp_ records whether the start worked.
    serverUp_ = server_.Start(program_, dataDir_, "127.0.0.1", serverPort_, &error, database_) == 0;
    ++record_.restarts;
}

bool ServerRelay::BeforeForward(int32_t at, int client, int server, bool* closeNow) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Only the first fault listed for this line number acts, since every case returns.
    for (const ServerFault& fault : faults_) {
        if (fault.at != at) continue;
        sim::LogFault(ServerFaultName(fault.kind));
        switch (fault.kind) {
            case ServerFaultKind::kSlow: {
                const int delay = fault.delayMs;
                // The lock is released before sleeping, so other connections keep flowing while
                // this line is held.
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                return true;
            }
            case ServerFaultKind::kClose:
                *closeNow = true;
                return false;
            case ServerFaultKind::kStatus500:
                // The line is answered here and never reaches the server or pending, so the next
                // server answer still pairs with the right request.
                SendAll(client, "500\r\n");
                return false;
            case ServerFaultKind::kDbRestart:
                // The database goes down at once and comes back while the line
                // goes on to the server, so that it may meet the request at
                // any point of its transaction.
                if (!restartDatabase_.empty() && !databaseRestart_.joinable()) {
                    databaseRestart_ = std::thread([this] {
                        const bool restarted = std::system(restartDatabase_.c_str()) == 0;
                        std::lock_guard<std::mutex> restartLock(mutex_);
                        if (restarted) ++record_.databaseRestarts;
                    });
                }
                return true;
            case ServerFaultKind::kKill:
            default:
                (void)server;
                KillAndRestart();
                *closeNow = true;
                return false;
        }
    }
    return true;
}

void ServerRelay::Serve(int client) {
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(serverPort_);
    if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // The server is not there: the station meets a closed connection.
        if (server >= 0) close(server);
        close(client);
        --open_;
        return;
    }
    std::string fromClient;
    std::string fromServer;
    std::deque<std::string> pending;  // lines passed on, waiting for their answers
    char buffer[8192];
    bool done = false;
    while (!done && !stopping_) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (poll(p, 2, kPollMs) <= 0) continue;
        if (p[0].revents != 0) {
            const ssize_t n = read(client, buffer, sizeof buffer);
            if (n <= 0) break;
            fromClient.append(buffer, static_cast<size_t>(n));
            size_t end = 0;
            // After closeNow the loop stops, and lines still buffered from the station are dropped
            // with the connection.
            while (!done && (end = fromClient.find('\n')) != std::string::npos) {
                const std::string line = fromClient.substr(0, end + 1);
                fromClient.erase(0, end + 1);
                int32_t at = 0;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // Numbers lines from 1 across every connection of the run, since BeginRun
                    // resets the record; this is the number a ServerFault's at matches.
                    at = ++record_.requests;
                    const std::string verb = FirstWord(line);
                    // Upload verbs are noted when sent, whatever the server or a fault then does
                    // with them.
                    if (verb == "test" || verb == "qtest" || verb == "cal") {
                        record_.uploadVerbs.push_back(verb);
                    }
                }
                bool closeNow = false;
                if (BeforeForward(at, client, server, &closeNow)) {
                    SendAll(server, line);
                    // Each answer line is paired with the oldest line passed on, so answers are
                    // taken to come one per request, in order.
                    pending.push_back(WithoutLineEnd(line));
                }
                done = closeNow;
            }
        }
        if (!done && p[1].revents != 0) {
            const ssize_t n = read(server, buffer, sizeof buffer);
            if (n <= 0) break;
            // Bytes go to the station before they are parsed, so recording adds no delay to the
            // answer.
            SendAll(client, std::string(buffer, static_cast<size_t>(n)));
            fromServer.append(buffer, static_cast<size_t>(n));
            size_t end = 0;
            while ((end = fromServer.find('\n')) != std::string::npos) {
                const std::string reply = WithoutLineEnd(fromServer.substr(0, end));
                fromServer.erase(0, end + 1);
                if (pending.empty()) continue;
                const std::string request = pending.front();
                pending.pop_front();
                const std::string verb = FirstWord(request);
                // Only answers starting with 200 are recorded; any other answer still uses up its
                // request.
                if (reply.rfind("200", 0) != 0) continue;
                std::lock_guard<std::mutex> lock(mutex_);
                // The value follows "200 ": "200 0x1AD29B92" records 0x1AD29B92; an answer of four
                // characters or fewer records nothing.
                if ((verb == "serial" || verb == "mac") && reply.size() > 4) {
                    record_.handedOut.push_back({verb, reply.substr(4)});
                } else if (verb == "test" || verb == "qtest" || verb == "cal") {
                    record_.uploads.push_back({request});
                }
            }
        }
    }
    close(server);
    close(client);
    --open_;
}

}  // namespace chaos
