// The whole simulated bench in one object: the unit on its USB endpoint and its
// Ethernet and WiFi addresses, the test server, the meter on a pseudo-terminal,
// and the station's working directory with its configuration and image files.
// Built from a scenario (see sim/scenarios/ and the README there); used by the
// qdtest-bench program, the end-to-end tests and the benchmarks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/k5_model.h"
#include "sim/k6_model.h"
#include "sim/meter_model.h"
#include "sim/meter_pty.h"
#include "sim/modbus_server.h"
#include "sim/qdts_model.h"
#include "sim/qdts_server.h"
#include "sim/real_qdts.h"
#include "sim/scenario.h"

namespace sim {

// Interface tags of the unit's endpoints.
constexpr int32_t kBenchUsbTag = 0;
constexpr int32_t kBenchEthernetTag = 11;
constexpr int32_t kBenchWifiTag = 12;

struct BenchConfig {
    std::string workDir;    // created if missing; configuration and images go here
    std::string flashFile;  // the unit's flash, kept in this file as it changes (empty: in memory)
    std::string uploadsFile;   // every upload QDTS received, appended (empty: none)
    std::string faultLogFile;  // each injected fault that fires, appended (sim/fault_log.h)
    std::string usbAddress = "127.0.0.1";
    uint16_t usbPort = 0;  // 0: a free port
    std::string ethernetAddress = "127.0.0.2";
    std::string wifiAddress = "127.0.0.3";
    uint16_t tcpPort = 0;  // the unit's network port (the station's QDM_TCP_PORT)
    std::string serverAddress = "127.0.0.1";
    uint16_t serverPort = 5001;
    // The production test server program (qdts-server) to serve instead of the
    // simulated one, and its data directory, kept between benches. Empty: the
    // simulator (whose scripted faults then apply).
    std::string realServerProgram;
    std::string realServerData;
};

class Bench {
  public:
    Bench();
    ~Bench();
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    // Applies the scenario, writes the working directory and starts every
    // endpoint. 0, or nonzero with *error saying what failed.
    int32_t Start(const BenchConfig& config, const Scenario& scenario, std::string* error);
    // Stops every endpoint (a flash file already holds the flash).
    void Stop();

    // The environment a station run needs (QDM_USB_ENDPOINT, QDM_TCP_PORT, QDTEST_COM1).
    std::vector<std::pair<std::string, std::string>> StationEnvironment() const;

    K5Model& unit() { return unit_; }
    // The K6 served instead of the K5 when the scenario says "unit.model = k6".
    K6Model& k6() { return k6_; }
    bool k6Unit() const { return k6Unit_; }
    QdtsModel& server() { return qdts_; }
    MeterModel& meter() { return meter_; }
    const std::string& meterPath() const { return meterPath_; }
    uint16_t usbPort() const { return usbPort_; }
    uint16_t tcpPort() const { return tcpPort_; }

  private:
    int32_t ApplyScenario(const Scenario& scenario, std::string* error);
    int32_t WriteWorkDir(const Scenario& scenario, std::string* error);

    BenchConfig config_;
    // The bench serves station processes, which run on the system's clock.
    K5Model unit_{qdt::SystemEnv()};
    K6Model k6_;
    QdtsModel qdts_;
    MeterModel meter_{qdt::SystemEnv()};
    std::unique_ptr<ModbusServer> unitServer_;
    std::unique_ptr<QdtsServer> qdtsServer_;
    RealQdtsProcess realQdts_;
    std::unique_ptr<MeterPtyServer> meterServer_;
    std::string meterPath_;
    uint16_t usbPort_ = 0;
    uint16_t tcpPort_ = 0;
    bool meterPresent_ = true;
    bool unitPresent_ = true;
    bool k6Unit_ = false;
    bool started_ = false;
};

}  // namespace sim
