// Serves a MeterModel on a pseudo-terminal: the station opens the terminal's
// path as its serial port, the server reads the commands from the master side
// and writes the meter's answers back when they are ready.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "sim/meter_model.h"

namespace sim {

class MeterPtyServer {
  public:
    // The model must outlive the server.
    explicit MeterPtyServer(MeterModel* model);
    ~MeterPtyServer();
    MeterPtyServer(const MeterPtyServer&) = delete;
    MeterPtyServer& operator=(const MeterPtyServer&) = delete;

    // Creates the pseudo-terminal in raw mode. 0, or a system error code.
    int32_t Create();
    // The path the station opens (the terminal's slave side); empty before Create.
    const std::string& path() const { return path_; }

    // Serves on the calling thread until RequestStop (safe from a signal handler).
    void Run();
    void RequestStop() { stop_.store(true); }
    // Run on a thread of its own; Stop ends it.
    void Start();
    void Stop();

  private:
    MeterModel* model_;
    int master_ = -1;
    // The server keeps the slave side open itself, so that the master never
    // sees a hang-up between two opens by the station.
    int slaveKeeper_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace sim
