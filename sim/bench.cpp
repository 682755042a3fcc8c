/*
 * Builds a simulated bench for one station run. Start applies a scenario's keys to the simulated
 * K5 or K6 unit, the meter and the QDTS store, and writes the station's working directory
 * (configuration, serial preset, image files). It then serves the unit over Modbus on USB,
 * Ethernet and Wi-Fi endpoints, serves QDTS in process or through an external program, and serves
 * the meter on a pseudo-terminal. StationEnvironment tells the station program where those
 * endpoints are. Start refuses while the bench is already started, and Stop, which the destructor
 * also calls, does nothing unless Start succeeded.
 */
#include "sim/bench.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "sim/fault_log.h"
#include "sim/upgrade_image.h"

namespace sim {

namespace {

constexpr uint32_t kBenchRecoveryImageType = 100005021;
constexpr uint32_t kBenchRecoveryImageLength = 131072;
constexpr uint32_t kBenchWebPagesBytes = 65536;

// An existing directory counts as success, so a work directory from an earlier run is reused.
bool MakeDir(const std::string& path) {
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
    return false;
}

bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // The stream state after the write reports a failure to open as well as a failure to write.
    return static_cast<bool>(out);
}

// The station configuration written unless the scenario overrides a key.
const char* const kDefaultConfig[][2] = {
    {"SSID", "QDTestNet"},
    {"PASS", "qdtest-pass"},
    {"Wireless_IP", "127.0.0.3"},
    {"Wireless_SubNet", "255.0.0.0"},
    {"Wireless_Gateway", "127.0.0.1"},
    {"Wireless_DHCP", "0"},
    {"Ethernet_IP", "127.0.0.2"},
    {"Ethernet_DHCP", "0"},
};

// Lets a unit that has just been restarted finish starting (its restart hooks run
// on the first request it sees).
void CompleteStart(K5Model* unit) {
    const uint8_t request[] = {0, 0, 0, 0, 0, 6, 0, kFunctionReadHolding, 0xEA, 0x60, 0, 2};
    uint8_t reply[kMaxAduBytes];
    size_t length = 0;
    // The reply is discarded; only the side effect of handling a request matters here.
    unit->HandleAdu(request, sizeof request, reply, sizeof reply, &length);
}

}  // namespace

Bench::Bench() = default;

Bench::~Bench() {
    Stop();
}

int32_t Bench::ApplyScenario(const Scenario& scenario, std::string* error) {
    ScenarioSetup setup;
    setup.unit = &unit_;
    setup.k6 = &k6_;
    setup.server = &qdts_;
    // ApplyScenarioKeys fills setup from the scenario and reports an error text for a key it
    // rejects.
    if (ApplyScenarioKeys(scenario, &setup, error) != 0) return 1;
    unitPresent_ = setup.unitPresent;
    meterPresent_ = setup.meterPresent;
    k6Unit_ = setup.k6Unit;
    const K5Faults& faults = setup.faults;
    // Edition and residuals are set before the exact calibration is stored and before the restart
    // reads the unit's state.
    unit_.With([&](K5Parts& parts) {
        parts.identity.SetEdition(setup.isMax, setup.hasWiFi);
        parts.calibration.SetResiduals(setup.residuals);
    });
    if (setup.calibrated)
        unit_.With([&](K5Parts& parts) { parts.calibration.StoreExactCalibration(); });
    unit_.SetFaults(faults);
    // The device faults apply to a K6 unit too.
    K6Faults k6Faults;
    // Copies only the DeviceFaults part of faults; fields that belong to K6Faults alone keep their
    // defaults.
    static_cast<DeviceFaults&>(k6Faults) = faults;
    k6_.SetFaults(k6Faults);
    meter_.SetSettings(setup.meterSettings);
    meter_.SetFaults(setup.meterFaults);
    // The unit comes up once, taking up what its flash holds.
    unit_.Restart(0);
    if (setup.pendingSerial != 0) {
        // The start is completed first, so the restart hooks run before the pending serial record
        // is stored.
        CompleteStart(&unit_);
        unit_.With([&](K5Parts& parts) { parts.identity.StoreSerialRecord(setup.pendingSerial); });
    }
    return 0;
}

int32_t Bench::WriteWorkDir(const Scenario& scenario, std::string* error) {
    if (!MakeDir(config_.workDir)) {
        if (error != nullptr) *error = "cannot create " + config_.workDir;
        return 1;
    }
    // Returns the scenario's value for key, or fallback when the key is absent.
    auto value = [&](const std::string& key, const std::string& fallback) {
        auto found = scenario.values.find(key);
        return found == scenario.values.end() ? fallback : found->second;
    };

    std::string config;
    for (const auto& entry : kDefaultConfig) {
        std::string key = std::string("config.") + entry[0];
        if (value(key, "") == "-") continue;  // "-" leaves the key out
        // Each line is "name:value" ended by CRLF, in the table's order.
        config += std::string(entry[0]) + ":" + value(key, entry[1]) + "\r\n";
    }
    if (!WriteText(config_.workDir + "/QDTestK5.cfg", config)) {
        if (error != nullptr) *error = "cannot write QDTestK5.cfg";
        return 1;
    }

    std::string presetPath = config_.workDir + "/QDTestK5_SN.cfg";
    // The preset file is written only when preset.Serial is given, with other preset keys
    // defaulting to "0"; otherwise any preset file left from an earlier run is removed.
    if (scenario.values.count("preset.Serial") != 0) {
        std::string preset = "Serial:" + value("preset.Serial", "0") + "\r\n" +
                             "MAC_L:" + value("preset.MAC_L", "0") + "\r\n" +
                             "MAC_H:" + value("preset.MAC_H", "0") + "\r\n" +
                             "AuthCode_L:" + value("preset.AuthCode_L", "0") + "\r\n" +
                             "AuthCode_H:" + value("preset.AuthCode_H", "0") + "\r\n";
        if (!WriteText(presetPath, preset)) {
            if (error != nullptr) *error = "cannot write QDTestK5_SN.cfg";
            return 1;
        }
    } else {
        std::remove(presetPath.c_str());
    }

    // Each image file is written unless its scenario key is "0".
    if (value("image.recovery", "1") != "0") {
        UpgradeImageSpec imageSpec;
        imageSpec.imageType = kBenchRecoveryImageType;
        imageSpec.version = 0.6606f;
        imageSpec.length = kBenchRecoveryImageLength;
        if (WriteBytesToFile(config_.workDir + "/K5recovery_6606.bin",
                             MakeUpgradeFile(imageSpec)) != 0) {
            if (error != nullptr) *error = "cannot write the recovery image";
            return 1;
        }
    }
    if (value("image.web_pages", "1") != "0") {
        if (WriteBytesToFile(config_.workDir + "/PackedWebPages.bin",
                             MakeWebPagesFile(kBenchWebPagesBytes, 7)) != 0) {
            if (error != nullptr) *error = "cannot write the web pages";
            return 1;
        }
    }
    return 0;
}

int32_t Bench::Start(const BenchConfig& config, const Scenario& scenario, std::string* error) {
    if (started_) return 1;
    config_ = config;
    // The flash file is attached before ApplyScenario, so the restart there loads what the file
    // holds.
    if (!config_.flashFile.empty()) {
        // The unit on the bench keeps its flash in the file, every erase and
        // program written through, so that a bench killed at any moment leaves
        // what the unit held (as a power cut does).
        auto model = scenario.values.find("unit.model");
        const bool k6 = model != scenario.values.end() && model->second == "k6";
        const int32_t attached =
            k6 ? k6_.AttachFlashFile(config_.flashFile) : unit_.AttachFlashFile(config_.flashFile);
        if (attached != 0) {
            if (error != nullptr) {
                *error = "cannot keep the flash in " + config_.flashFile + ": " +
                         std::strerror(attached);
            }
            return 1;
        }
    }
    if (!config_.faultLogFile.empty()) SetFaultLog(config_.faultLogFile);
    if (ApplyScenario(scenario, error) != 0) return 1;
    if (WriteWorkDir(scenario, error) != 0) return 1;
    if (!config_.uploadsFile.empty()) qdts_.SetRecordFile(config_.uploadsFile);

    // One ModbusServer serves the selected unit on all three endpoints, each with its own
    // interface tag.
    AduHandler* unit = k6Unit_ ? static_cast<AduHandler*>(&k6_) : &unit_;
    unitServer_.reset(new ModbusServer(unit));
    int32_t usb = 0;
    if (unitPresent_) {
        usb = unitServer_->Listen(config_.usbAddress.c_str(), config_.usbPort, kBenchUsbTag,
                                  &usbPort_);
    } else {
        // No unit on the bench: the USB endpoint names a port where nothing listens
        // (bound here, then closed).
        ModbusServer probe(unit);
        // Port 0 lets the system choose a free port, written to usbPort_; the probe closes when it
        // goes out of scope.
        probe.Listen(config_.usbAddress.c_str(), 0, kBenchUsbTag, &usbPort_);
    }
    if (usb != 0 ||
        unitServer_->Listen(config_.ethernetAddress.c_str(), config_.tcpPort, kBenchEthernetTag,
                            &tcpPort_) != 0 ||
        unitServer_->Listen(config_.wifiAddress.c_str(), tcpPort_, kBenchWifiTag, nullptr) != 0 ||
        unitServer_->Start() != 0) {
        if (error != nullptr) *error = "cannot serve the unit";
        return 1;
    }

    // With an external QDTS program, qdtsServer_ stays null and the listen step below is passed
    // over.
    if (!config_.realServerProgram.empty()) {
        if (realQdts_.Start(config_.realServerProgram, config_.realServerData,
                            config_.serverAddress, config_.serverPort, error) != 0) {
            return 1;
        }
    } else {
        qdtsServer_.reset(new QdtsServer(&qdts_));
    }
    if (qdtsServer_ &&
        (qdtsServer_->Listen(config_.serverAddress.c_str(), config_.serverPort, nullptr) != 0 ||
         qdtsServer_->Start() != 0)) {
        if (error != nullptr) {
            *error = "cannot serve QDTS on " + config_.serverAddress + ":" +
                     std::to_string(config_.serverPort);
        }
        return 1;
    }

    if (meterPresent_) {
        // Each reading of the level takes the K5 unit's meter input voltage under With.
        meter_.SetLevelSource([this] {
            return unit_.With([&](K5Parts& parts) { return parts.analog.MeterInputVolts(); });
        });
        // A K6 is calibrated with DAC0 wired to its inputs and the meter.
        if (k6Unit_) meter_.SetLevelSource([this] { return k6_.MeterInputVolts(); });
        meterServer_.reset(new MeterPtyServer(&meter_));
        if (meterServer_->Create() != 0) {
            if (error != nullptr) *error = "cannot create the meter's pseudo-terminal";
            return 1;
        }
        meterPath_ = meterServer_->path();
        meterServer_->Start();
    } else {
        // A path where nothing exists, so the station finds no meter at QDTEST_COM1.
        meterPath_ = config_.workDir + "/no-meter-here";
    }
    started_ = true;
    return 0;
}

void Bench::Stop() {
    if (!started_) return;
    // Cleared first, so a second Stop or the destructor afterwards does nothing.
    started_ = false;
    if (meterServer_) meterServer_->Stop();
    if (qdtsServer_) qdtsServer_->Stop();
    realQdts_.Stop();
    if (unitServer_) unitServer_->Stop();
    // The fault log is switched off only after every server has stopped.
    if (!config_.faultLogFile.empty()) SetFaultLog("");
}

std::vector<std::pair<std::string, std::string>> Bench::StationEnvironment() const {
    // Holds the ports actually bound, so it is only meaningful after Start has succeeded.
    return {
        {"QDM_USB_ENDPOINT", config_.usbAddress + ":" + std::to_string(usbPort_)},
        {"QDM_TCP_PORT", std::to_string(tcpPort_)},
        {"QDTEST_COM1", meterPath_},
    };
}

}  // namespace sim
