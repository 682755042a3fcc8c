// The simulated K5's scenario and inspection operations: each takes the lock
// and asks the component that owns the feature.
#include <cstring>

#include "sim/k5_model.h"

namespace sim {

// Identity scenario setters. mutex_ is held only around the one delegated call. A reader that also
// takes mutex_ therefore sees each value either before or after the change. A run of several
// setters is not atomic as a group.
void K5Model::SetProductId(float id) {
    std::lock_guard<std::mutex> lock(mutex_);
    identity_.SetProductId(id);
}

void K5Model::SetHardwareIdFlags(uint32_t flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    identity_.SetHardwareIdFlags(flags);
}

void K5Model::SetHardwareVersion(float version) {
    std::lock_guard<std::mutex> lock(mutex_);
    identity_.SetHardwareVersion(version);
}

void K5Model::SetFirmwareVersion(float version) {
    std::lock_guard<std::mutex> lock(mutex_);
    identity_.SetFirmwareVersion(version);
}

void K5Model::SetBootloaderVersion(float version) {
    std::lock_guard<std::mutex> lock(mutex_);
    identity_.SetBootloaderVersion(version);
}

// Chip id and flags reach identity_ in one call under one lock, so no reader holding mutex_ sees a
// new id paired with old flags.
void K5Model::SetFlashChip(uint32_t chipId, uint32_t flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    identity_.SetFlashChip(chipId, flags);
}

void K5Model::SetBadFlashTestPage(bool bad) {
    std::lock_guard<std::mutex> lock(mutex_);
    identity_.SetBadFlashTestPage(bad);
}

void K5Model::SetRecoveryVersion(float version) {
    std::lock_guard<std::mutex> lock(mutex_);
    identity_.SetRecoveryVersion(version);
}

void K5Model::SetReportedSerial(uint32_t serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    identity_.SetReportedSerial(serial);
}

void K5Model::SetReportedMac(uint64_t mac) {
    std::lock_guard<std::mutex> lock(mutex_);
    identity_.SetReportedMac(mac);
}

// Reads take the same lock as the setters, so the value returned is whole even while another
// thread sets it. It can be stale by the time the caller uses it.
uint32_t K5Model::ReportedSerial() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return identity_.ReportedSerial();
}

uint64_t K5Model::ReportedMac() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return identity_.ReportedMac();
}

void K5Model::StoreSerialRecord(uint32_t serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    identity_.StoreSerialRecord(serial);
}

void K5Model::StoreMacRecord(uint64_t mac) {
    std::lock_guard<std::mutex> lock(mutex_);
    identity_.StoreMacRecord(mac);
}

void K5Model::SetSdCardInserted(bool inserted) {
    std::lock_guard<std::mutex> lock(mutex_);
    identity_.SetSdCardInserted(inserted);
}

// Startup settings, the device name and the clock belong to settings_ rather than identity_. Each
// call here still takes the one model-wide mutex_.
void K5Model::SetStartupSettingsFactory(bool factory) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.SetStartupSettingsFactory(factory);
}

bool K5Model::StartupSettingsFactory() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_.StartupSettingsFactory();
}

void K5Model::SetDeviceNameBytes(const uint8_t* bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.SetDeviceNameBytes(bytes);
}

// out is filled by settings_ while the lock is held. SetDeviceName below builds the matching input
// as exactly kDeviceNameBytes bytes.
void K5Model::DeviceNameBytes(uint8_t* out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.DeviceNameBytes(out);
}

void K5Model::SetClockOffset(int64_t seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.SetClockOffset(seconds);
}

void K5Model::SetClockDrift(double ppm) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.SetClockDrift(ppm);
}

uint32_t K5Model::DeviceClock() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_.DeviceClock();
}

void K5Model::SetJigAttached(bool attached) {
    std::lock_guard<std::mutex> lock(mutex_);
    jig_.SetAttached(attached);
}

void K5Model::SetJigIdentity(uint8_t code, uint16_t type) {
    std::lock_guard<std::mutex> lock(mutex_);
    jig_.SetIdentity(code, type);
}

void K5Model::SetJigWiredCode(uint8_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    jig_.SetWiredCode(code);
}

void K5Model::SetJigConstants(const double* values) {
    std::lock_guard<std::mutex> lock(mutex_);
    jig_.SetConstants(values);
}

void K5Model::SetJigMemory(const uint8_t* bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    jig_.SetMemory(bytes);
}

void K5Model::SetJigWireBroken(int lineA, int lineB, bool broken) {
    std::lock_guard<std::mutex> lock(mutex_);
    jig_.SetWireBroken(lineA, lineB, broken);
}

void K5Model::ShortDioLines(int lineA, int lineB) {
    std::lock_guard<std::mutex> lock(mutex_);
    dio_.ShortLines(lineA, lineB);
}

void K5Model::SetDioLineStuck(int line, DioStuck stuck) {
    std::lock_guard<std::mutex> lock(mutex_);
    dio_.SetLineStuck(line, stuck);
}

void K5Model::InjectDioLowGlitch(int line, int reads) {
    std::lock_guard<std::mutex> lock(mutex_);
    dio_.InjectLowGlitch(line, reads);
}

void K5Model::ClearDioFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    dio_.ClearFaults();
}

int K5Model::DioLineLevel(int line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dio_.LineLevel(line);
}

bool K5Model::DioLineIsOutput(int line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dio_.LineIsOutput(line);
}

void K5Model::SetSupply(double volts, double amps) {
    std::lock_guard<std::mutex> lock(mutex_);
    analog_.SetSupply(volts, amps);
}

void K5Model::SetRails(double plusVolts, double minusVolts) {
    std::lock_guard<std::mutex> lock(mutex_);
    analog_.SetRails(plusVolts, minusVolts);
}

void K5Model::SetTemperatures(double internalKelvin, double externalKelvin) {
    std::lock_guard<std::mutex> lock(mutex_);
    analog_.SetTemperatures(internalKelvin, externalKelvin);
}

void K5Model::SetDacTransfer(int dac, double codesPerVolt, double offsetCodes) {
    std::lock_guard<std::mutex> lock(mutex_);
    analog_.SetDacTransfer(dac, codesPerVolt, offsetCodes);
}

void K5Model::SetCurrentSources(double amps10uA, double amps200uA, double inputBiasAmps) {
    std::lock_guard<std::mutex> lock(mutex_);
    analog_.SetCurrentSources(amps10uA, amps200uA, inputBiasAmps);
}

void K5Model::SetAnalogGain(int input, int rangeCode, double factor) {
    std::lock_guard<std::mutex> lock(mutex_);
    analog_.SetAnalogGain(input, rangeCode, factor);
}

void K5Model::SetChainSourceDead(bool dead) {
    std::lock_guard<std::mutex> lock(mutex_);
    analog_.SetChainSourceDead(dead);
}

void K5Model::SetChainSourceGain(double gain) {
    std::lock_guard<std::mutex> lock(mutex_);
    analog_.SetChainSourceGain(gain);
}

void K5Model::SetDiagnosticCode(uint16_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    analog_.SetDiagnosticCode(code);
}

// DacCode, JigChainVolts and MeterInputVolts read analog_ state. JigChainVolts forwards to
// analog_.ChainVolts, so the model's name and the component's name differ for the same value.
uint32_t K5Model::DacCode(int dac) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return analog_.DacCode(dac);
}

double K5Model::JigChainVolts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return analog_.ChainVolts();
}

double K5Model::MeterInputVolts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return analog_.MeterInputVolts();
}

// transfer is taken by const reference and handed to calibration_ while the lock is held.
void K5Model::SetConverterTransfer(int converter, int rangeCode,
                                   const K5ConverterTransfer& transfer) {
    std::lock_guard<std::mutex> lock(mutex_);
    calibration_.SetConverterTransfer(converter, rangeCode, transfer);
}

// Returned by value, so the caller holds a copy taken under the lock that later setter calls do
// not change. Residuals, AppliedConstants and NetworkState return their results the same way.
K5ConverterTransfer K5Model::ConverterTransfer(int converter, int rangeCode) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calibration_.ConverterTransfer(converter, rangeCode);
}

void K5Model::SetAnalogNoise(int rangeCode, int firstSetting, double peakToPeakCounts) {
    std::lock_guard<std::mutex> lock(mutex_);
    calibration_.SetAnalogNoise(rangeCode, firstSetting, peakToPeakCounts);
}

void K5Model::SetAnalogNoiseScale(double factor) {
    std::lock_guard<std::mutex> lock(mutex_);
    calibration_.SetAnalogNoiseScale(factor);
}

void K5Model::SetCalibrationWordScale(int word, double factor) {
    std::lock_guard<std::mutex> lock(mutex_);
    calibration_.SetWordScale(word, factor);
}

void K5Model::SetResiduals(const K5Residuals& residuals) {
    std::lock_guard<std::mutex> lock(mutex_);
    calibration_.SetResiduals(residuals);
}

K5Residuals K5Model::Residuals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calibration_.Residuals();
}

void K5Model::StoreExactCalibration() {
    std::lock_guard<std::mutex> lock(mutex_);
    calibration_.StoreExactCalibration();
}

K5AppliedConstants K5Model::AppliedConstants(int converter, int rangeCode) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calibration_.AppliedConstants(converter, rangeCode);
}

void K5Model::SetWiFiVersion(float version) {
    std::lock_guard<std::mutex> lock(mutex_);
    network_.SetWiFiVersion(version);
}

void K5Model::SetWiFiAccessPoint(const char* ssid, const char* pass) {
    std::lock_guard<std::mutex> lock(mutex_);
    network_.SetWiFiAccessPoint(ssid, pass);
}

void K5Model::SetWiFiAssociationDelay(int64_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    network_.SetWiFiAssociationDelay(ms);
}

void K5Model::SetWiFiDhcpAddresses(const uint32_t* addresses, int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    network_.SetWiFiDhcpAddresses(addresses, count);
}

void K5Model::SetEthernetAddress(uint32_t address) {
    std::lock_guard<std::mutex> lock(mutex_);
    network_.SetEthernetAddress(address);
}

void K5Model::SetNetworkFaults(const K5NetworkFaults& faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    network_.SetFaults(faults);
}

K5NetworkState K5Model::NetworkState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return network_.State();
}

// Unlike the other queries, InterfaceUp and AcceptConnection are not const, so network_ may change
// its state while answering. Both still run under mutex_.
bool K5Model::InterfaceUp(int32_t interfaceTag) {
    std::lock_guard<std::mutex> lock(mutex_);
    return network_.InterfaceUp(interfaceTag);
}

bool K5Model::AcceptConnection(const RequestContext& context) {
    std::lock_guard<std::mutex> lock(mutex_);
    return network_.AcceptConnection(context);
}

// Each stream query takes the lock on its own. Running, ScanRate and Starts read one after another
// can therefore come from different moments.
bool K5Model::StreamRunning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stream_.Running();
}

double K5Model::StreamScanRate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stream_.ScanRate();
}

int32_t K5Model::StreamStarts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stream_.Starts();
}

// Builds the hardware id flags from the two edition bits and calls the locking setter. It takes no
// lock itself: std::mutex is not recursive, so locking here too would deadlock. Example: isMax
// true and hasWiFi false pass exactly kHardwareIdMaxFlag, with every other bit clear in the value
// passed.
void K5Model::SetEdition(bool isMax, bool hasWiFi) {
    SetHardwareIdFlags((isMax ? kHardwareIdMaxFlag : 0) | (hasWiFi ? kHardwareIdWiFiFlag : 0));
}

// Turns a C string into the fixed kDeviceNameBytes buffer. The buffer is zero-filled first, then
// at most kDeviceNameBytes characters are copied; strnlen never reads further than that. A shorter
// name is zero-padded, e.g. "K5" gives 'K', '5' then zeros. A name of kDeviceNameBytes or more
// characters fills the buffer with no terminating zero. A null name gives all zeros. Locking is
// left to SetDeviceNameBytes, as in SetEdition.
void K5Model::SetDeviceName(const char* name) {
    uint8_t bytes[kDeviceNameBytes] = {};
    if (name != nullptr) {
        const size_t length = strnlen(name, kDeviceNameBytes);
        std::memcpy(bytes, name, length);
    }
    SetDeviceNameBytes(bytes);
}

// An input outside 0 to kAnalogInputCount - 1 answers 0.0 without reaching calibration_, so a bad
// index reads the same as a real zero. AnalogInputRaw below does the same with a raw 0.
double K5Model::AnalogInputVolts(int input) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (input < 0 || input >= kAnalogInputCount) return 0.0;
    return calibration_.ObservedVolts(input);
}

uint32_t K5Model::AnalogInputRaw(int input) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (input < 0 || input >= kAnalogInputCount) return 0;
    return calibration_.ObservedRaw(input);
}

// Both components are reset under one lock. No request handled in between can see ideal
// calibration paired with the old analog settings.
void K5Model::SetIdealAnalog() {
    std::lock_guard<std::mutex> lock(mutex_);
    calibration_.SetIdeal();
    analog_.SetNominal();
}

}  // namespace sim
