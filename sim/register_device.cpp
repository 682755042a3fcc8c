/*
 * Implements the unit shared by the simulated devices. Each request ADU passes the header check,
 * the unit's Admit hook, the power-cut test and the fault countdowns before ServeRegisterRequest
 * runs it against the register file. The flash command registers call back into ReadWindow,
 * EraseCommand and WriteCommand. These take the key and read pointer from stored registers, pass
 * the work to FlashMemory and then apply the weak-bit and read-flip faults. HandleAdu and every
 * direct accessor take mutex_, so test access is serialised with requests.
 */
#include "sim/register_device.h"

#include <cstring>

#include "base/byte_order.h"
#include "sim/adu.h"
#include "sim/fault_countdown.h"
#include "sim/fault_log.h"
#include "sim/register_words.h"

namespace sim {

namespace {

// True when the bit fault fires on an event over length bytes at address.
bool BitFaultFires(FlashBitFault* fault, uint32_t address, uint32_t length) {
    // Example: an event at address 100 over 4 bytes matches fault addresses 100 to 103 only; a
    // negative address never matches.
    if (fault->address < 0 || static_cast<uint64_t>(fault->address) < address ||
        static_cast<uint64_t>(fault->address) - address >= length) {
        return false;
    }
    // An at of 0 fires on every matching event and touches no countdown.
    if (fault->at == 0) return true;
    if (!FaultFires(&fault->at, false)) return false;
    // Following FlashBitFault's rule, a counted fault is marked -1 after it has fired once.
    fault->at = -1;  // spent
    return true;
}

}  // namespace

RegisterDevice::RegisterDevice(const FlashRegion* regions, size_t regionCount, DeviceFaults* faults)
    : flash_(regions, regionCount), faults_(faults), scratch_{} {}

// With maxChunk 32 a program command carries 3 to 18 words (4 address bytes plus up to 32 data
// bytes); with 256 it carries up to 130 words.
void RegisterDevice::DefineFlashRegisters(uint32_t maxChunk) {
    // The handler returns 0, so key writes are counted and then stored unchanged; CurrentKey reads
    // that stored value back for each flash command.
    core_.Add(kFlashKeyRegister, 2, RegisterType::kU32, kAccessReadWrite, nullptr,
              [this](const RegisterIo&) {
                  ++flashCounters_.keyWrites;
                  return 0;
              });
    core_.Add(kFlashReadPointerRegister, 2, RegisterType::kU32, kAccessReadWrite);
    core_.AddBuffer(
        kFlashReadWindowRegister, 1, kFlashWindowBytes / 2, kAccessRead,
        [this](RegisterIo& io) { return ReadWindow(io); }, nullptr);
    // The erase runs inside the write handler, so a failing erase leaves the register's stored
    // words as they were.
    core_.Add(kFlashEraseRegister, 2, RegisterType::kU32, kAccessReadWrite, nullptr,
              [this](const RegisterIo& io) { return EraseCommand(io); });
    // The byte address and at least one data word; up to the largest chunk.
    core_.AddBuffer(kFlashWriteRegister, kFlashWriteAddressBytes / 2 + 1,
                    static_cast<uint16_t>((kFlashWriteAddressBytes + maxChunk) / 2), kAccessWrite,
                    nullptr, [this](const RegisterIo& io) { return WriteCommand(io); });
}

uint32_t RegisterDevice::CurrentKey() const {
    uint32_t key = 0;
    registers_.GetU32(kFlashKeyRegister, &key);
    return key;
}

int32_t RegisterDevice::ReadWindow(RegisterIo& io) {
    ++flashCounters_.windowReads;
    uint32_t pointer = 0;
    registers_.GetU32(kFlashReadPointerRegister, &pointer);
    // io.count is the buffer's full size here, so the flash fills a whole window even when a
    // request asks for fewer words.
    const int32_t result =
        flash_.ReadWindow(CurrentKey(), pointer, kFlashWindowBytes, io.words, io.count);
    if (result != 0) return result;
    if (BitFaultFires(&faults_->readFlip, pointer, 2u * io.count)) {
        // at is the byte offset from the pointer: an even offset is a word's high byte (mask
        // shifted left 8), an odd one its low byte. Example: pointer 0x100, fault 0x105 gives at
        // 5, so word 2, low byte.
        const uint32_t at = static_cast<uint32_t>(faults_->readFlip.address) - pointer;
        const uint16_t mask = faults_->readFlip.mask;
        io.words[at / 2] ^= at % 2 == 0 ? static_cast<uint16_t>(mask << 8) : mask;
    }
    // The unit's WindowReadFault can still fail a good read, after any flip has been applied.
    return WindowReadFault();
}

int32_t RegisterDevice::EraseCommand(const RegisterIo& io) {
    // Counted before the flash checks, so refused erases are counted too.
    ++flashCounters_.erases;
    return flash_.EraseCommand(CurrentKey(), U32FromWords(io.words), &faults_->failEraseAt,
                               faults_->failEveryErase);
}

int32_t RegisterDevice::WriteCommand(const RegisterIo& io) {
    ++flashCounters_.writeChunks;
    // Sized for the largest chunk: 4 address bytes plus 256 data bytes, 130 words.
    uint8_t bytes[kFlashWriteAddressBytes + kFlashWriteLargeChunkBytes] = {};
    // A write shorter than its address is refused before the address is read.
    if (io.count < kFlashWriteAddressBytes / 2 || io.count > sizeof bytes / 2) {
        return kResultIllegalValue;
    }
    const uint32_t total = 2u * io.count;
    WordsToBytes(io.words, io.count, bytes);
    // Example: 18 words give 36 bytes, of which 32 are data and pass the default limit of 32; 19
    // words give 34 data bytes and are refused.
    const uint32_t dataBytes = total - kFlashWriteAddressBytes;
    if (dataBytes > ProgramChunkLimit()) return kResultIllegalValue;
    const uint32_t address = qdt::GetU32BE(bytes);
    const uint32_t key = CurrentKey();
    // Key and bounds, then the unit's CheckProgram, are checked before the failure countdown, so a
    // refused command does not use up failWriteAt.
    int32_t result = flash_.CheckAccess(key, address, dataBytes);
    if (result == 0) result = CheckProgram(address);
    if (result != 0) return result;
    // Only a countdown failure is logged; with failEveryWrite set each write fails without a log
    // entry.
    if (FaultFires(&faults_->failWriteAt, faults_->failEveryWrite)) {
        if (!faults_->failEveryWrite) LogFault("flash_write_at");
        return kDeviceErrorFlashWrite;
    }
    const bool weak = BitFaultFires(&faults_->weakBit, address, dataBytes);
    // The byte is read before Program runs, because the fault only shows when the bit was 1
    // beforehand; it is then forced back to 1.
    uint8_t before = 0;
    if (weak) flash_.RawRead(static_cast<uint32_t>(faults_->weakBit.address), &before, 1);
    const int32_t programmed =
        flash_.Program(key, address, bytes + kFlashWriteAddressBytes, dataBytes);
    if (weak && (before & faults_->weakBit.mask) != 0) {
        // The cell did not take the program: its bit reads 1 as before.
        uint8_t after = 0;
        const uint32_t cell = static_cast<uint32_t>(faults_->weakBit.address);
        flash_.RawRead(cell, &after, 1);
        after = static_cast<uint8_t>(after | faults_->weakBit.mask);
        flash_.RawWrite(cell, &after, 1);
    }
    // The core's program hooks run only after a successful program.
    if (programmed == 0) core_.Programmed(address, dataBytes);
    return programmed;
}

bool RegisterDevice::Admit(const RequestContext&, AduAction*) {
    // Unless a unit overrides it, every well-formed request is served.
    return true;
}

AduAction RegisterDevice::HandleAdu(const uint8_t* request, size_t length, uint8_t* reply,
                                    size_t capacity, size_t* replyLength) {
    // Goes through the context overload with a default RequestContext, so the same lock, counters
    // and faults apply.
    return HandleAdu(request, length, reply, capacity, replyLength, RequestContext{});
}

AduAction RegisterDevice::HandleAdu(const uint8_t* request, size_t length, uint8_t* reply,
                                    size_t capacity, size_t* replyLength,
                                    const RequestContext& context) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared first so that every path without a reply leaves 0; every ADU, even a dropped one, is
    // counted and its context kept.
    if (replyLength != nullptr) *replyLength = 0;
    ++transactions_;
    lastContext_ = context;
    // Without a whole header and function byte, or with another protocol, there
    // is nothing to answer: the connection is closed.
    if (request == nullptr || length < kAduHeaderBytes ||
        qdt::GetU16BE(request + kMbapProtocolOffset) != 0) {
        OnDropped();
        return AduAction::kDropConnection;
    }
    AduAction action = AduAction::kReply;
    if (!Admit(context, &action)) return action;
    // A unit whose power was cut answers nothing.
    if (flash_.PowerLost()) {
        OnDropped();
        return AduAction::kDropConnection;
    }
    // Both countdowns move on every request.
    const bool drop = FaultFires(&faults_->dropConnectionAt, false);
    const bool silent = FaultFires(&faults_->noReplyAt, false);
    const bool error = FaultFires(&faults_->errorReplyAt, false);
    if (drop) {
        LogFault("drop_connection_at");
        OnDropped();
        return AduAction::kDropConnection;
    }
    if (silent) {
        LogFault("no_reply_at");
        OnUnanswered();
        return AduAction::kNoReply;
    }
    if (error) {
        // The request's header, its function marked as an exception, and the
        // device error "busy": nothing was done.
        LogFault("error_reply_at");
        // The function code is the header's last byte. The reply is the header, the exception code
        // and a 16-bit device error; the length field counts the bytes after the MBAP prefix.
        std::memcpy(scratch_, request, kAduHeaderBytes);
        scratch_[kAduHeaderBytes - 1] |= kExceptionFlag;
        scratch_[kAduHeaderBytes] = kExceptionDeviceError;
        qdt::PutU16BE(scratch_ + kAduHeaderBytes + 1, static_cast<uint16_t>(kDeviceErrorFlashBusy));
        const size_t total = kAduHeaderBytes + 3;
        qdt::PutU16BE(scratch_ + kMbapLengthOffset,
                      static_cast<uint16_t>(total - kMbapPrefixBytes));
        return DeliverReply(scratch_, total, reply, capacity, replyLength);
    }

    FunctionCounts counts;
    const size_t total =
        ServeRegisterRequest(registers_, request, length, context, scratch_, &counts);
    // The power went in the middle of a flash operation: no reply goes out.
    if (flash_.PowerLost()) {
        OnDropped();
        return AduAction::kDropConnection;
    }
    // Only requests whose reply reaches DeliverReply are counted as served.
    OnServed(counts);
    return DeliverReply(scratch_, total, reply, capacity, replyLength);
}

int32_t RegisterDevice::AttachFlashFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return flash_.AttachFile(path);
}

// Direct accessors take the same lock, so a test's flash or register access never interleaves with
// a request being handled.
int32_t RegisterDevice::ReadFlash(uint32_t address, uint8_t* out, uint32_t length) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flash_.RawRead(address, out, length);
}

int32_t RegisterDevice::WriteFlash(uint32_t address, const uint8_t* data, uint32_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    return flash_.RawWrite(address, data, length);
}

int32_t RegisterDevice::SetU16(uint16_t address, uint16_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    return registers_.SetU16(address, value);
}

int32_t RegisterDevice::SetU32(uint16_t address, uint32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    return registers_.SetU32(address, value);
}

int32_t RegisterDevice::SetF32(uint16_t address, float value) {
    std::lock_guard<std::mutex> lock(mutex_);
    return registers_.SetF32(address, value);
}

int32_t RegisterDevice::GetU16(uint16_t address, uint16_t* value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return registers_.GetU16(address, value);
}

int32_t RegisterDevice::GetU32(uint16_t address, uint32_t* value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return registers_.GetU32(address, value);
}

int32_t RegisterDevice::GetF32(uint16_t address, float* value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return registers_.GetF32(address, value);
}

RequestContext RegisterDevice::LastRequestContext() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastContext_;
}

}  // namespace sim
