#include "sim/k5_model.h"

#include "platform/env.h"
#include "sim/fault_countdown.h"
#include "sim/fault_log.h"
#include "sim/modbus_functions.h"
#include "sim/register_words.h"

namespace sim {

// Each entry is a start address, a length in flash pages, the key a command must carry and a
// label. Several entries share a key, such as kFirmwareImageKey for the image in both layouts.
const FlashRegion kK5FlashRegions[] = {
    {0x000000, 512 * kFlashPageSize, kWebPagesKey, "web pages and flash test page"},
    {0x200000, 120 * kFlashPageSize, kFirmwareImageKey, "firmware image"},
    {0x380000, kFlashPageSize, kFirmwareInfoKey, "firmware information"},
    {0x382000, kFlashPageSize, kRecoveryInfoKey, "recovery information"},
    {0x385000, kFlashPageSize, kAuxInfoKey, "aux information"},
    {0x386000, 2 * kFlashPageSize, kAuxImageKey, "aux image"},
    {0x3C3000, kFlashPageSize, kIdentityKey, "serial number and MAC"},
    {0x3C4000, kFlashPageSize, kCalibrationKey, "calibration constants"},
    {0x3C6000, kFlashPageSize, kManufacturingKey, "manufacturing information"},
    {0x3C7000, kFlashPageSize, kCalibrationLogKey, "calibration log"},
    {0x3E0000, 32 * kFlashPageSize, kRecoveryImageKey, "recovery image"},
    {0x400000, 512 * kFlashPageSize, kFirmwareImageKey, "firmware image, large layout"},
    {0x600000, 256 * kFlashPageSize, kRecoveryImageKey, "recovery image, large layout"},
    {0x627000, kFlashPageSize, kCalibrationKey, "K6 calibration block"},
    {0x680000, kFlashPageSize, kFirmwareInfoKey, "firmware information, large layout"},
    {0x682000, kFlashPageSize, kRecoveryInfoKey, "recovery information, large layout"},
};
const size_t kK5FlashRegionCount = sizeof kK5FlashRegions / sizeof kK5FlashRegions[0];

namespace {

// Registers the station writes right after opening the device.
constexpr uint16_t kStreamEnableRegister = 4990;        // u32
constexpr uint16_t kAnalogEnableRegister = 48005;       // u16
constexpr uint16_t kOpenSequenceClearRegister = 48004;  // u16
constexpr uint16_t kOpenSequenceReadyRegister = 43990;  // u16
constexpr uint16_t kJigAnalogOutputRegister = 30014;    // f32

}  // namespace

// The components are built in their header declaration order, which this list follows; calibration
// gets a callback into NanVoltsFault so that fault reaches volts reads.
K5Model::K5Model(qdt::Env* clock)
    : RegisterDevice(kK5FlashRegions, kK5FlashRegionCount, &faults_),
      identity_(core_),
      settings_(core_, identity_),
      jig_(core_),
      dio_(core_, jig_),
      analog_(core_, jig_, dio_),
      calibration_(core_, identity_, analog_, [this](int input) { return NanVoltsFault(input); }),
      network_(core_, identity_),
      stream_(core_, calibration_, network_) {
    core_.SetClock(clock);
    DefineRegisters();
    DefineStartupRegisters();
    // Every register write is passed to WriteRefusedFault, which refuses the one named by the
    // fault.
    registers_.SetWriteGate([this](uint16_t address) { return WriteRefusedFault(address); });
}

void K5Model::DefineRegisters() {
    // 2005 is digital line 5 (sim/k5_dio.h), which the jig takes as its source select.
    core_.Add(kTransferSizeRegister, 2, RegisterType::kU16, kAccessRead);
    // Passes the large chunk size; the limit a given write meets comes from ProgramChunkLimit.
    DefineFlashRegisters(kFlashWriteLargeChunkBytes);
    core_.Add(kSoftResetRegister, 2, RegisterType::kU32, kAccessReadWrite, nullptr,
              [this](const RegisterIo&) {
                  RestartLocked(softResetDowntimeMs_);
                  return 0;
              });
    core_.Add(kRestartCommandRegister, 2, RegisterType::kU32, kAccessReadWrite, nullptr,
              [this](const RegisterIo& io) {
                  // Only the exact restart word restarts; any other value is accepted and restarts
                  // nothing.
                  if (U32FromWords(io.words) == kRestartWord) RestartLocked(restartDowntimeMs_);
                  return 0;
              });
}

void K5Model::DefineStartupRegisters() {
    struct Plain {
        uint16_t address;
        uint16_t count;
        RegisterType type;
    };
    const Plain plain[] = {
        {kStreamEnableRegister, 2, RegisterType::kU32},
        {kAnalogEnableRegister, 1, RegisterType::kU16},
        {kEthernetSwitchRegister, 1, RegisterType::kU16},
        {kOpenSequenceClearRegister, 1, RegisterType::kU16},
        {kOpenSequenceReadyRegister, 1, RegisterType::kU16},
        {kJigAnalogOutputRegister, 2, RegisterType::kF32},
    };
    for (const Plain& p : plain) {
        if (registers_.Find(p.address) == nullptr) {
            core_.Add(p.address, p.count, p.type, kAccessReadWrite);
        }
    }
}

bool K5Model::NanVoltsFault(int input) {
    // Only the input named by the fault gives NaN, and only when its countdown fires or every read
    // is set.
    if (input != faults_.nanVoltsInput || !FaultFires(&faults_.nanVoltsAt, faults_.nanVoltsEvery)) {
        return false;
    }
    // The every-read mode is not logged, so reads add no log entries.
    if (!faults_.nanVoltsEvery) LogFault("nan_volts");
    return true;
}

int32_t K5Model::WriteRefusedFault(uint16_t address) {
    // A refuseWriteRegister of -1 never matches, as no uint16_t address equals it.
    if (address != faults_.refuseWriteRegister) return 0;
    // Counts down to 1 and stays there: with 3 the first two writes pass and the third and every
    // later one are refused.
    if (faults_.refuseWriteFrom > 1) {
        --faults_.refuseWriteFrom;
        return 0;
    }
    return kResultIllegalValue;
}

int32_t K5Model::WindowReadFault() {
    return FaultFires(&faults_.busyWindowReadAt, faults_.busyEveryWindowRead)
               ? kDeviceErrorFlashBusy
               : 0;
}

void K5Model::SetTransferSize(uint16_t first, uint16_t second) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint16_t words[2] = {first, second};
    registers_.SetWords(kTransferSizeRegister, words, 2);
}

void K5Model::SetIdealAnalog() {
    std::lock_guard<std::mutex> lock(mutex_);
    calibration_.SetIdeal();
    analog_.SetNominal();
}

// Once the Ethernet fault has tripped, Ethernet stays down whatever the network component reports.
bool K5Model::InterfaceUp(int32_t interfaceTag) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (interfaceTag == kInterfaceTagEthernet && faults_.ethernetGone) return false;
    return network_.InterfaceUp(interfaceTag);
}

bool K5Model::AcceptConnection(const RequestContext& context) {
    std::lock_guard<std::mutex> lock(mutex_);
    return network_.AcceptConnection(context);
}

uint32_t K5Model::ProgramChunkLimit() const {
    uint16_t transfer = 0;
    registers_.GetU16(kTransferSizeRegister, &transfer);
    // Only the first word counts: {512, 7} gives the large chunk, {256, 512} the normal one.
    return transfer == kLargeTransferSize ? kFlashWriteLargeChunkBytes : kFlashWriteChunkBytes;
}

int32_t K5Model::CheckProgram(uint32_t address) {
    // The mask clears the offset within a power-of-two page, so failWritePage is a page start
    // address, not a page index.
    if (faults_.failWritePage >= 0 &&
        (address & ~(kFlashPageSize - 1)) == static_cast<uint64_t>(faults_.failWritePage)) {
        return kDeviceErrorFlashWrite;
    }
    return 0;
}

bool K5Model::Admit(const RequestContext& context, AduAction* action) {
    *action = AduAction::kDropConnection;
    // Checked first, so requests while down count as refusedWhileDown and use up no fault
    // countdown; UnitUp also finishes a restart whose downtime has passed.
    if (!UnitUp() || StaleConnection(context.connectionId)) {
        ++counters_.refusedWhileDown;
        return false;
    }
    // An unplugged unit answers nothing from its request on.
    if (faults_.goneFrom > 0 && --faults_.goneFrom == 0) {
        faults_.goneFrom = -1;
        LogFault("unit_gone_from");
    }
    if (faults_.goneFrom < 0) {
        ++counters_.droppedConnections;
        return false;
    }
    // Only Ethernet requests count toward ethernetGoneAt; once tripped, ethernetGone stays set and
    // is logged once.
    if (context.interfaceTag == kInterfaceTagEthernet &&
        (faults_.ethernetGone || FaultFires(&faults_.ethernetGoneAt, false))) {
        if (!faults_.ethernetGone) LogFault("ethernet_gone_at");
        faults_.ethernetGone = true;
        ++counters_.droppedConnections;
        return false;
    }
    return true;
}

void K5Model::OnServed(const FunctionCounts& counts) {
    counters_.readHolding += counts.readHolding;
    counters_.writeMultiple += counts.writeMultiple;
    counters_.writeSingle += counts.writeSingle;
    counters_.feedback += counts.feedback;
    counters_.otherFunctions += counts.otherFunctions;
    counters_.exceptions += counts.exceptions;
    counters_.feedbackFrames += counts.feedbackFrames;
}

void K5Model::Restart(int64_t downtimeMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    RestartLocked(downtimeMs);
}

void K5Model::SetRestartDowntimes(int64_t softResetMs, int64_t restartWordMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    softResetDowntimeMs_ = softResetMs;
    restartDowntimeMs_ = restartWordMs;
}

bool K5Model::Restarting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return restartPending_ && core_.Clock().NowNanos() < upAtNanos_;
}

void K5Model::RestartLocked(int64_t downtimeMs) {
    // A new generation marks every connection seen before now as stale.
    ++generation_;
    ++counters_.restarts;
    restartPending_ = true;
    // Negative downtimes are clamped to 0; 3000 ms puts the unit up 3,000,000,000 ns from now.
    upAtNanos_ = core_.Clock().NowNanos() + (downtimeMs > 0 ? downtimeMs : 0) * 1000000LL;
}

bool K5Model::UnitUp() {
    // The restart hooks run on the first check after the downtime, not at the deadline itself.
    if (!restartPending_) return true;
    if (core_.Clock().NowNanos() < upAtNanos_) return false;
    restartPending_ = false;
    core_.Restarted();
    return true;
}

bool K5Model::StaleConnection(int32_t connectionId) {
    // Connection 0 is the in-process caller, which a restart never drops.
    if (connectionId == 0) return false;
    auto found = connectionGeneration_.find(connectionId);
    if (found == connectionGeneration_.end()) {
        connectionGeneration_[connectionId] = generation_;
        return false;
    }
    if (found->second == generation_) return false;
    // Forgotten after one refusal, so the same id seen again is recorded afresh under the new
    // generation.
    connectionGeneration_.erase(found);
    return true;
}

void K5Model::SetFaults(const K5Faults& faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces every field, so countdowns start over, and passes the power-cut switch to the
    // flash.
    faults_ = faults;
    SetFlashPowerCut(faults.powerCut);
}

K5Faults K5Model::Faults() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
}

K5Counters K5Model::Counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    K5Counters counters = counters_;
    counters.transactions = transactions_;
    counters.flashErases = flashCounters_.erases;
    counters.flashWriteChunks = flashCounters_.writeChunks;
    counters.windowReads = flashCounters_.windowReads;
    counters.keyWrites = flashCounters_.keyWrites;
    return counters;
}

void K5Model::ResetCounters() {
    std::lock_guard<std::mutex> lock(mutex_);
    counters_ = K5Counters{};
    flashCounters_ = FlashCounters{};
    transactions_ = 0;
}

}  // namespace sim
