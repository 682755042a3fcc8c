// The production test server program (qdts-server) run by the bench in place
// of the simulated one: a child process on the bench's server address, with a
// data directory that outlives the bench. Its log goes to DIR/qdts-server.log.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace sim {

class RealQdtsProcess {
  public:
    RealQdtsProcess() = default;
    ~RealQdtsProcess() { Stop(); }
    RealQdtsProcess(const RealQdtsProcess&) = delete;
    RealQdtsProcess& operator=(const RealQdtsProcess&) = delete;

    // Starts the program and waits (at most 20 s) until it listens. 0, or 1
    // with *error saying why. database: the server's --db (empty: its SQLite
    // database in dataDir).
    int32_t Start(const std::string& program, const std::string& dataDir,
                  const std::string& address, uint16_t port, std::string* error,
                  const std::string& database = "");
    // Asks it to stop (SIGTERM) and waits for it.
    void Stop();
    // Kills it at once (SIGKILL, as a crash or a pulled plug) and waits for it.
    void Kill();

  private:
    void Signal(int signal);

    pid_t pid_ = -1;
};

}  // namespace sim
