#include "sim/k5_model.h"

#include <utility>

#include "base/byte_order.h"
#include "platform/env.h"
#include "sim/fault_countdown.h"
#include "sim/modbus_functions.h"
#include "sim/register_words.h"

namespace sim {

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

namespace {}  // namespace

K5Model::K5Model() : flash_(kK5FlashRegions, kK5FlashRegionCount), scratch_{} {
    DefineRegisters();
    DefineStartupRegisters();
}

int32_t K5Model::Add(uint16_t address, uint16_t count, RegisterType type, uint8_t access,
                     RegisterReadHandler onRead, RegisterWriteHandler onWrite) {
    return registers_.Add(RegisterDef{address, count, type, access, RegisterKind::kStored, 0,
                                      std::move(onRead), std::move(onWrite)});
}

int32_t K5Model::AddBuffer(uint16_t address, uint16_t minCount, uint16_t maxCount, uint8_t access,
                           RegisterReadHandler onRead, RegisterWriteHandler onWrite) {
    return registers_.Add(RegisterDef{address, maxCount, RegisterType::kBytes, access,
                                      RegisterKind::kBuffer, minCount, std::move(onRead),
                                      std::move(onWrite)});
}

void K5Model::DefineRegisters() {
    // 2005 is digital line 5 (sim/k5_dio.cpp), which the jig takes as its source select.
    for (int n = 0; n < kAnalogInputCount; ++n) {
        Add(kAnalogRangeBase + 2 * n, 2, RegisterType::kF32, kAccessReadWrite);
        Add(kAnalogSetting2Base + n, 1, RegisterType::kU16, kAccessReadWrite);
        Add(kAnalogSetting1Base + n, 1, RegisterType::kU16, kAccessReadWrite);
        Add(kAnalogSetting3Base + 2 * n, 2, RegisterType::kF32, kAccessReadWrite);
    }
    Add(kTransferSizeRegister, 2, RegisterType::kU16, kAccessRead);

    Add(kProductIdRegister, 2, RegisterType::kU32, kAccessRead);
    Add(kHardwareVersionRegister, 2, RegisterType::kF32, kAccessRead);
    Add(kFirmwareVersionRegister, 2, RegisterType::kF32, kAccessRead);
    Add(kBootloaderVersionRegister, 2, RegisterType::kF32, kAccessRead);
    // Feature bits that change while the unit runs (the SD card) are refreshed on read.
    Add(kHardwareIdFlagsRegister, 2, RegisterType::kU32, kAccessRead,
        [this](RegisterIo& io) { return RefreshHardwareIdFlags(io); });
    Add(kFlashChipIdRegister, 2, RegisterType::kU32, kAccessRead);
    Add(kFlashFlagsRegister, 2, RegisterType::kU32, kAccessRead);
    registers_.SetF32(kProductIdRegister, kDefaultProductId);
    registers_.SetF32(kHardwareVersionRegister, kDefaultHardwareVersion);
    registers_.SetF32(kFirmwareVersionRegister, kDefaultFirmwareVersion);
    registers_.SetF32(kBootloaderVersionRegister, kDefaultBootloaderVersion);

    DefineIdentity();

    Add(kFlashKeyRegister, 2, RegisterType::kU32, kAccessReadWrite, nullptr,
        [this](const RegisterIo&) {
            ++counters_.keyWrites;
            return 0;
        });
    Add(kFlashReadPointerRegister, 2, RegisterType::kU32, kAccessReadWrite);
    AddBuffer(
        kFlashReadWindowRegister, 1, kFlashWindowBytes / 2, kAccessRead,
        [this](RegisterIo& io) { return ReadWindow(io); }, nullptr);
    Add(kFlashEraseRegister, 2, RegisterType::kU32, kAccessReadWrite, nullptr,
        [this](const RegisterIo& io) { return EraseCommand(io); });
    Add(kSoftResetRegister, 2, RegisterType::kU32, kAccessReadWrite, nullptr,
        [this](const RegisterIo&) {
            RestartLocked(softResetDowntimeMs_);
            return 0;
        });
    Add(kRestartCommandRegister, 2, RegisterType::kU32, kAccessReadWrite, nullptr,
        [this](const RegisterIo& io) {
            if (U32FromWords(io.words) == kRestartWord) RestartLocked(restartDowntimeMs_);
            return 0;
        });
    // The byte address and at least one data word; up to the large transfer size.
    AddBuffer(kFlashWriteRegister, kFlashWriteAddressBytes / 2 + 1,
              (kFlashWriteAddressBytes + kFlashWriteLargeChunkBytes) / 2, kAccessWrite, nullptr,
              [this](const RegisterIo& io) { return WriteCommand(io); });

    DefineSettings();
    DefineJig();
    DefineDio();
    DefineAnalog();
    DefineCalibration();
    DefineNetwork();
    DefineStream();
}

uint32_t K5Model::CurrentKey() const {
    uint32_t key = 0;
    registers_.GetU32(kFlashKeyRegister, &key);
    return key;
}

int32_t K5Model::ReadWindow(RegisterIo& io) {
    ++counters_.windowReads;
    uint32_t pointer = 0;
    registers_.GetU32(kFlashReadPointerRegister, &pointer);
    const int32_t result =
        flash_.ReadWindow(CurrentKey(), pointer, kFlashWindowBytes, io.words, io.count);
    if (result != 0) return result;
    if (FaultFires(&faults_.busyWindowReadAt, faults_.busyEveryWindowRead)) {
        return kDeviceErrorFlashBusy;
    }
    return 0;
}

int32_t K5Model::EraseCommand(const RegisterIo& io) {
    ++counters_.flashErases;
    return flash_.EraseCommand(CurrentKey(), U32FromWords(io.words), &faults_.failEraseAt,
                               faults_.failEveryErase);
}

int32_t K5Model::WriteCommand(const RegisterIo& io) {
    ++counters_.flashWriteChunks;
    uint8_t bytes[kFlashWriteAddressBytes + kFlashWriteLargeChunkBytes];
    const uint32_t total = 2u * io.count;
    if (total > sizeof bytes) return kResultIllegalValue;
    WordsToBytes(io.words, io.count, bytes);
    uint16_t transfer = 0;
    registers_.GetU16(kTransferSizeRegister, &transfer);
    const uint32_t limit =
        transfer == kLargeTransferSize ? kFlashWriteLargeChunkBytes : kFlashWriteChunkBytes;
    const uint32_t dataBytes = total - kFlashWriteAddressBytes;
    if (dataBytes > limit) return kResultIllegalValue;
    const uint32_t address = qdt::GetU32BE(bytes);
    const uint32_t key = CurrentKey();
    const int32_t result = flash_.CheckAccess(key, address, dataBytes);
    if (result != 0) return result;
    if (faults_.failWritePage >= 0 &&
        (address & ~(kFlashPageSize - 1)) == static_cast<uint64_t>(faults_.failWritePage)) {
        return kDeviceErrorFlashWrite;
    }
    if (FaultFires(&faults_.failWriteAt, faults_.failEveryWrite)) return kDeviceErrorFlashWrite;
    const int32_t programmed =
        flash_.Program(key, address, bytes + kFlashWriteAddressBytes, dataBytes);
    if (programmed == 0) {
        for (const auto& hook : flashProgramHooks_) hook(address, dataBytes);
    }
    return programmed;
}

AduAction K5Model::HandleAdu(const uint8_t* request, size_t length, uint8_t* reply, size_t capacity,
                             size_t* replyLength) {
    return HandleAdu(request, length, reply, capacity, replyLength, RequestContext{});
}

AduAction K5Model::HandleAdu(const uint8_t* request, size_t length, uint8_t* reply, size_t capacity,
                             size_t* replyLength, const RequestContext& context) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (replyLength != nullptr) *replyLength = 0;
    ++counters_.transactions;
    lastContext_ = context;
    // Without a whole header and function byte, or with another protocol, there
    // is nothing to answer: the connection is closed.
    if (request == nullptr || length < kAduHeaderBytes ||
        qdt::GetU16BE(request + kMbapProtocolOffset) != 0) {
        ++counters_.droppedConnections;
        return AduAction::kDropConnection;
    }
    if (!UnitUp() || StaleConnection(context.connectionId)) {
        ++counters_.refusedWhileDown;
        return AduAction::kDropConnection;
    }
    // An unplugged unit answers nothing from its request on, nor one whose
    // power was cut.
    if (faults_.goneFrom > 0 && --faults_.goneFrom == 0) faults_.goneFrom = -1;
    if (faults_.goneFrom < 0 || flash_.PowerLost()) {
        ++counters_.droppedConnections;
        return AduAction::kDropConnection;
    }
    // Both countdowns move on every request.
    const bool drop = FaultFires(&faults_.dropConnectionAt, false);
    const bool silent = FaultFires(&faults_.noReplyAt, false);
    if (drop) {
        ++counters_.droppedConnections;
        return AduAction::kDropConnection;
    }
    if (silent) {
        ++counters_.unanswered;
        return AduAction::kNoReply;
    }

    FunctionCounts counts;
    const size_t total =
        ServeRegisterRequest(registers_, request, length, context, scratch_, &counts);
    // The power went in the middle of a flash operation: no reply goes out.
    if (flash_.PowerLost()) {
        ++counters_.droppedConnections;
        return AduAction::kDropConnection;
    }
    counters_.readHolding += counts.readHolding;
    counters_.writeMultiple += counts.writeMultiple;
    counters_.writeSingle += counts.writeSingle;
    counters_.feedback += counts.feedback;
    counters_.otherFunctions += counts.otherFunctions;
    counters_.exceptions += counts.exceptions;
    counters_.feedbackFrames += counts.feedbackFrames;
    return DeliverReply(scratch_, total, reply, capacity, replyLength);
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
    return restartPending_ && qdt::GetEnv()->NowNanos() < upAtNanos_;
}

void K5Model::RestartLocked(int64_t downtimeMs) {
    ++generation_;
    ++counters_.restarts;
    restartPending_ = true;
    upAtNanos_ = qdt::GetEnv()->NowNanos() + (downtimeMs > 0 ? downtimeMs : 0) * 1000000LL;
}

bool K5Model::UnitUp() {
    if (!restartPending_) return true;
    if (qdt::GetEnv()->NowNanos() < upAtNanos_) return false;
    restartPending_ = false;
    for (const auto& hook : restartHooks_) hook();
    return true;
}

bool K5Model::StaleConnection(int32_t connectionId) {
    if (connectionId == 0) return false;
    auto found = connectionGeneration_.find(connectionId);
    if (found == connectionGeneration_.end()) {
        connectionGeneration_[connectionId] = generation_;
        return false;
    }
    if (found->second == generation_) return false;
    connectionGeneration_.erase(found);
    return true;
}

void K5Model::SetFaults(const K5Faults& faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_ = faults;
    flash_.SetPowerCut(faults.powerCut);
}

K5Faults K5Model::Faults() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
}

K5Counters K5Model::Counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

void K5Model::ResetCounters() {
    std::lock_guard<std::mutex> lock(mutex_);
    counters_ = K5Counters{};
}

RequestContext K5Model::LastRequestContext() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastContext_;
}

int32_t K5Model::AttachFlashFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return flash_.AttachFile(path);
}

int32_t K5Model::ReadFlash(uint32_t address, uint8_t* out, uint32_t length) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flash_.RawRead(address, out, length);
}

int32_t K5Model::WriteFlash(uint32_t address, const uint8_t* data, uint32_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    return flash_.RawWrite(address, data, length);
}

int32_t K5Model::SetU16(uint16_t address, uint16_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    return registers_.SetU16(address, value);
}

int32_t K5Model::SetU32(uint16_t address, uint32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    return registers_.SetU32(address, value);
}

int32_t K5Model::SetF32(uint16_t address, float value) {
    std::lock_guard<std::mutex> lock(mutex_);
    return registers_.SetF32(address, value);
}

int32_t K5Model::GetU16(uint16_t address, uint16_t* value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return registers_.GetU16(address, value);
}

int32_t K5Model::GetU32(uint16_t address, uint32_t* value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return registers_.GetU32(address, value);
}

int32_t K5Model::GetF32(uint16_t address, float* value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return registers_.GetF32(address, value);
}

}  // namespace sim
