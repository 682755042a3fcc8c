#include "sim/bench.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "sim/upgrade_image.h"

namespace sim {

namespace {

constexpr uint32_t kBenchFlashBytes = 8u * 1024u * 1024u;
constexpr uint32_t kBenchRecoveryImageType = 100005021;
constexpr uint32_t kBenchRecoveryImageLength = 131072;
constexpr uint32_t kBenchWebPagesBytes = 65536;

std::string Trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

bool ToDouble(const std::string& text, double* out) {
    char* end = nullptr;
    errno = 0;
    *out = std::strtod(text.c_str(), &end);
    return errno == 0 && end != text.c_str() && *end == '\0';
}

bool ToU64(const std::string& text, int base, uint64_t* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, base);
    if (errno != 0 || end == text.c_str() || *end != '\0') return false;
    *out = v;
    return true;
}

bool ToBool(const std::string& text, bool* out) {
    if (text == "1" || text == "yes" || text == "true") {
        *out = true;
        return true;
    }
    if (text == "0" || text == "no" || text == "false") {
        *out = false;
        return true;
    }
    return false;
}

// "A B" into two numbers.
bool ToPair(const std::string& text, int64_t* a, int64_t* b) {
    std::istringstream in(text);
    return static_cast<bool>(in >> *a >> *b);
}

bool MakeDir(const std::string& path) {
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
    return false;
}

bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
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
    unit->HandleAdu(request, sizeof request, reply, sizeof reply, &length);
}

}  // namespace

int32_t ParseScenario(const std::string& text, Scenario* scenario, std::string* error) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        line = Trim(line);
        if (line.empty()) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            if (error != nullptr) *error = "line " + std::to_string(number) + ": no '='";
            return 1;
        }
        std::string key = Trim(line.substr(0, eq));
        std::string value = Trim(line.substr(eq + 1));
        if (scenario->values.count(key) == 0) scenario->order.push_back(key);
        scenario->values[key] = value;
    }
    return 0;
}

int32_t LoadScenario(const std::string& path, Scenario* scenario, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        if (error != nullptr) *error = "cannot read scenario " + path;
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    return ParseScenario(text.str(), scenario, error);
}

Bench::Bench() = default;

Bench::~Bench() {
    Stop();
}

int32_t Bench::ApplyScenario(const Scenario& scenario, std::string* error) {
    bool isMax = true;
    bool hasWiFi = true;
    bool calibrated = false;
    K5Faults faults;
    MeterFaults meterFaults;
    MeterSettings meterSettings;
    uint32_t pendingSerial = 0;
    for (const std::string& key : scenario.order) {
        const std::string& value = scenario.values.at(key);
        bool ok = true;
        double d = 0;
        uint64_t u = 0;
        bool b = false;
        int64_t p = 0;
        int64_t q = 0;
        if (key == "unit.absent") {
            ok = ToBool(value, &b);
            unitPresent_ = !b;
        } else if (key == "unit.model") {
            // The unit on the bench: a K5 (the default) or a K6.
            ok = value == "k5" || value == "k6";
            k6Unit_ = value == "k6";
        } else if (key == "fault.k6_stuck_input") {
            // "N RAW": the K6's input N reads RAW whatever its level.
            ok = ToPair(value, &p, &q);
            if (ok) k6_.SetInputStuck(static_cast<int>(p), true, static_cast<uint32_t>(q));
        } else if (key == "unit.max") {
            ok = ToBool(value, &isMax);
        } else if (key == "unit.wifi") {
            ok = ToBool(value, &hasWiFi);
        } else if (key == "unit.product_id") {
            ok = ToDouble(value, &d);
            if (ok) unit_.SetProductId(static_cast<float>(d));
        } else if (key == "unit.firmware") {
            ok = ToDouble(value, &d);
            if (ok) unit_.SetFirmwareVersion(static_cast<float>(d));
        } else if (key == "unit.bootloader") {
            ok = ToDouble(value, &d);
            if (ok) unit_.SetBootloaderVersion(static_cast<float>(d));
        } else if (key == "unit.hardware") {
            ok = ToDouble(value, &d);
            if (ok) unit_.SetHardwareVersion(static_cast<float>(d));
        } else if (key == "unit.flash_chip") {
            ok = ToPair(value, &p, &q);
            if (ok) unit_.SetFlashChip(static_cast<uint32_t>(p), static_cast<uint32_t>(q));
        } else if (key == "unit.bad_flash_test_page") {
            ok = ToBool(value, &b);
            if (ok) unit_.SetBadFlashTestPage(b);
        } else if (key == "unit.recovery_version") {
            ok = ToDouble(value, &d);
            if (ok) unit_.SetRecoveryVersion(static_cast<float>(d));
        } else if (key == "unit.serial") {
            // Serialised on an earlier line: the record is in flash and taken up.
            ok = ToU64(value, 10, &u);
            if (ok) unit_.StoreSerialRecord(static_cast<uint32_t>(u));
        } else if (key == "unit.pending_serial") {
            // Written into flash after the unit started: it shows only after a restart.
            ok = ToU64(value, 10, &u);
            pendingSerial = static_cast<uint32_t>(u);
        } else if (key == "unit.mac") {
            ok = ToU64(value, 16, &u);
            if (ok) unit_.StoreMacRecord(u);
        } else if (key == "unit.jig") {
            ok = ToBool(value, &b);
            if (ok) unit_.SetJigAttached(b);
        } else if (key == "unit.jig_wired_code") {
            ok = ToU64(value, 10, &u);
            if (ok) unit_.SetJigWiredCode(static_cast<uint8_t>(u));
        } else if (key == "unit.transfer_size") {
            ok = ToU64(value, 10, &u);
            if (ok) unit_.SetTransferSize(static_cast<uint16_t>(u), 0);
        } else if (key == "unit.name") {
            unit_.SetDeviceName(value.c_str());
        } else if (key == "unit.clock_offset") {
            ok = ToDouble(value, &d);
            if (ok) unit_.SetClockOffset(static_cast<int64_t>(d));
        } else if (key == "unit.sd_card") {
            ok = ToBool(value, &b);
            if (ok) unit_.SetSdCardInserted(b);
        } else if (key == "fault.dio_short") {
            ok = ToPair(value, &p, &q);
            if (ok) unit_.ShortDioLines(static_cast<int>(p), static_cast<int>(q));
        } else if (key == "unit.calibrated") {
            // Calibrated earlier: the unit's own exact record is in flash.
            ok = ToBool(value, &b);
            if (ok && b) calibrated = true;
        } else if (key == "fault.analog_noise") {
            // Every input's noise times this factor.
            ok = ToDouble(value, &d);
            if (ok) unit_.SetAnalogNoiseScale(d);
        } else if (key == "fault.flash_write_at") {
            ok = ToU64(value, 10, &u);
            faults.failWriteAt = static_cast<int32_t>(u);
        } else if (key == "fault.flash_erase_at") {
            ok = ToU64(value, 10, &u);
            faults.failEraseAt = static_cast<int32_t>(u);
        } else if (key == "fault.drop_connection_at") {
            ok = ToU64(value, 10, &u);
            faults.dropConnectionAt = static_cast<int32_t>(u);
        } else if (key == "fault.flash_write_page") {
            ok = ToU64(value, 16, &u);
            faults.failWritePage = static_cast<int64_t>(u & ~0xFFFull);
        } else if (key == "fault.unit_gone_from") {
            ok = ToU64(value, 10, &u);
            faults.goneFrom = static_cast<int32_t>(u);
        } else if (key == "fault.no_reply_at") {
            ok = ToU64(value, 10, &u);
            faults.noReplyAt = static_cast<int32_t>(u);
        } else if (key == "server.absent" || key == "server.refuse") {
            ok = ToBool(value, &b);
            if (ok) qdts_.SetRefuseConnections(b);
        } else if (key == "server.serials") {
            uint64_t first = 0;
            uint64_t last = 0;
            size_t dash = value.find('-');
            ok = dash != std::string::npos && ToU64(value.substr(0, dash), 10, &first) &&
                 ToU64(value.substr(dash + 1), 10, &last);
            if (ok) qdts_.SetSerialRange(static_cast<uint32_t>(first), static_cast<uint32_t>(last));
        } else if (key == "server.macs") {
            uint64_t first = 0;
            uint64_t last = 0;
            size_t dash = value.find('-');
            ok = dash != std::string::npos && ToU64(value.substr(0, dash), 16, &first) &&
                 ToU64(value.substr(dash + 1), 16, &last);
            if (ok) qdts_.SetMacRange(first, last);
        } else if (key.rfind("server.script", 0) == 0) {
            // Several answers: "a; b; c".
            std::istringstream in(value);
            std::string one;
            while (ok && std::getline(in, one, ';')) {
                QdtsScript script;
                ok = ParseQdtsScript(Trim(one), &script);
                if (ok) qdts_.Script(script);
            }
        } else if (key == "meter.absent") {
            ok = ToBool(value, &b);
            meterPresent_ = !b;
        } else if (key == "meter.noise") {
            ok = ToDouble(value, &meterSettings.noiseVolts);
        } else if (key == "meter.offset") {
            ok = ToDouble(value, &meterSettings.offsetVolts);
        } else if (key == "meter.silent_identification") {
            ok = ToBool(value, &meterFaults.silentIdentification);
        } else if (key == "meter.silent_read_at") {
            ok = ToU64(value, 10, &u);
            meterFaults.silentReadAt = static_cast<int32_t>(u);
        } else if (key == "meter.silent_reads") {
            ok = ToBool(value, &meterFaults.silentReads);
        } else if (key == "meter.overload_read_at") {
            ok = ToU64(value, 10, &u);
            meterFaults.overloadReadAt = static_cast<int32_t>(u);
        } else if (key.rfind("config.", 0) == 0 || key.rfind("preset.", 0) == 0 ||
                   key.rfind("image.", 0) == 0) {
            // Written into the working directory.
        } else {
            ok = false;
        }
        if (!ok) {
            if (error != nullptr) *error = "scenario: bad value for " + key + ": " + value;
            return 1;
        }
    }
    unit_.SetEdition(isMax, hasWiFi);
    if (calibrated) unit_.StoreExactCalibration();
    unit_.SetFaults(faults);
    // The device faults apply to a K6 unit too.
    K6Faults k6Faults;
    k6Faults.failWriteAt = faults.failWriteAt;
    k6Faults.failEraseAt = faults.failEraseAt;
    k6Faults.dropConnectionAt = faults.dropConnectionAt;
    k6Faults.noReplyAt = faults.noReplyAt;
    k6_.SetFaults(k6Faults);
    meter_.SetSettings(meterSettings);
    meter_.SetFaults(meterFaults);
    // The unit comes up once, taking up what its flash holds.
    unit_.Restart(0);
    if (pendingSerial != 0) {
        CompleteStart(&unit_);
        unit_.StoreSerialRecord(pendingSerial);
    }
    return 0;
}

int32_t Bench::WriteWorkDir(const Scenario& scenario, std::string* error) {
    if (!MakeDir(config_.workDir)) {
        if (error != nullptr) *error = "cannot create " + config_.workDir;
        return 1;
    }
    auto value = [&](const std::string& key, const std::string& fallback) {
        auto found = scenario.values.find(key);
        return found == scenario.values.end() ? fallback : found->second;
    };

    std::string config;
    for (const auto& entry : kDefaultConfig) {
        std::string key = std::string("config.") + entry[0];
        if (value(key, "") == "-") continue;  // "-" leaves the key out
        config += std::string(entry[0]) + ":" + value(key, entry[1]) + "\r\n";
    }
    if (!WriteText(config_.workDir + "/QDTestK5.cfg", config)) {
        if (error != nullptr) *error = "cannot write QDTestK5.cfg";
        return 1;
    }

    std::string presetPath = config_.workDir + "/QDTestK5_SN.cfg";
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
    if (!config_.flashFile.empty()) {
        std::ifstream in(config_.flashFile, std::ios::binary);
        if (in) {
            std::vector<uint8_t> flash(kBenchFlashBytes);
            in.read(reinterpret_cast<char*>(flash.data()), kBenchFlashBytes);
            if (in.gcount() == static_cast<std::streamsize>(kBenchFlashBytes)) {
                unit_.WriteFlash(0, flash.data(), kBenchFlashBytes);
                k6_.WriteFlash(0, flash.data(), kBenchFlashBytes);
            }
        }
    }
    if (ApplyScenario(scenario, error) != 0) return 1;
    if (WriteWorkDir(scenario, error) != 0) return 1;
    if (!config_.uploadsFile.empty()) qdts_.SetRecordFile(config_.uploadsFile);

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
        meter_.SetLevelSource([this] { return unit_.MeterInputVolts(); });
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
        meterPath_ = config_.workDir + "/no-meter-here";
    }
    started_ = true;
    return 0;
}

void Bench::Stop() {
    if (!started_) return;
    started_ = false;
    if (meterServer_) meterServer_->Stop();
    if (qdtsServer_) qdtsServer_->Stop();
    realQdts_.Stop();
    if (unitServer_) unitServer_->Stop();
    if (!config_.flashFile.empty()) {
        std::vector<uint8_t> flash(kBenchFlashBytes);
        const int32_t read = k6Unit_ ? k6_.ReadFlash(0, flash.data(), kBenchFlashBytes)
                                     : unit_.ReadFlash(0, flash.data(), kBenchFlashBytes);
        if (read == 0) {
            std::ofstream out(config_.flashFile, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(flash.data()), kBenchFlashBytes);
        }
    }
}

std::vector<std::pair<std::string, std::string>> Bench::StationEnvironment() const {
    return {
        {"QDM_USB_ENDPOINT", config_.usbAddress + ":" + std::to_string(usbPort_)},
        {"QDM_TCP_PORT", std::to_string(tcpPort_)},
        {"QDTEST_COM1", meterPath_},
    };
}

}  // namespace sim
