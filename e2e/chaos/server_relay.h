// The relay between the station and the production test server: the station
// connects to the relay on the server's address, the relay to the server on
// another port. It passes every line through, makes the run's server faults
// (a line held back, the connection closed, "500" answered, the server killed
// with SIGKILL and started again), and keeps what the server answered: the
// serials and MACs it handed out and the uploads it acknowledged.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/chaos/chaos_schedule.h"
#include "sim/real_qdts.h"

namespace chaos {

struct HandedOut {
    std::string verb;   // "serial" or "mac"
    std::string value;  // as answered, e.g. "0x1AD29B92"
};

struct Acknowledged {
    std::string line;  // the upload line as the station sent it, without its line end
};

// What one run saw of the server.
struct RelayRecord {
    std::vector<HandedOut> handedOut;
    std::vector<Acknowledged> uploads;
    std::vector<std::string> uploadVerbs;  // every upload sent (acknowledged or not)
    int32_t requests = 0;
    int32_t restarts = 0;
    int32_t databaseRestarts = 0;  // restarts that failed are not counted
};

class ServerRelay {
  public:
    ServerRelay() = default;
    ~ServerRelay() { Stop(); }
    ServerRelay(const ServerRelay&) = delete;
    ServerRelay& operator=(const ServerRelay&) = delete;

    // Starts the server program on dataDir at 127.0.0.1:serverPort and listens
    // on 127.0.0.1:relayPort. 0, or 1 with *error. database: the server's --db
    // (empty: SQLite in dataDir); restartDatabase: the command that restarts
    // that database at once, as a crash would (the kDbRestart fault).
    int32_t Start(const std::string& program, const std::string& dataDir,
                  const std::string& database, const std::string& restartDatabase,
                  uint16_t relayPort, uint16_t serverPort, std::string* error);
    void Stop();

    // The faults of the next run; its record starts empty.
    void BeginRun(const std::vector<ServerFault>& faults);
    // Waits until no connection is open (at most a few seconds), then hands
    // over the run's record.
    RelayRecord EndRun();
    // False when the server could not be started again after a kill.
    bool ServerUp() const { return serverUp_; }

  private:
    void AcceptLoop();
    void Serve(int client);
    // Applies the fault due for request line number at; true when the line
    // goes on to the server.
    bool BeforeForward(int32_t at, int client, int server, bool* closeNow);
    void KillAndRestart();

    std::string program_;
    std::string dataDir_;
    std::string database_;
    std::string restartDatabase_;
    // The database restart of a run, made beside the run's requests; joined
    // at the run's end.
    std::thread databaseRestart_;
    uint16_t serverPort_ = 0;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int32_t> open_{0};
    std::atomic<bool> serverUp_{false};
    std::thread acceptor_;
    std::mutex mutex_;  // guards what follows
    std::vector<ServerFault> faults_;
    RelayRecord record_;
    sim::RealQdtsProcess server_;
    std::vector<std::thread> workers_;
};

}  // namespace chaos
