// What the simulated K5 and K6 share: a register file served through Modbus
// functions 3, 6, 16 and 76, a key-protected NOR flash behind its command
// registers (key, read pointer, read window, erase, program), the request
// checks and the connection faults, and direct access for tests. Every public
// operation takes the device's lock; hooks and handlers run with it held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "sim/adu.h"
#include "sim/device_core.h"
#include "sim/flash_memory.h"
#include "sim/modbus_functions.h"
#include "sim/register_file.h"

namespace sim {

// Flash command registers and their geometry (the same on both units).
constexpr uint16_t kFlashKeyRegister = 61800;
constexpr uint16_t kFlashReadPointerRegister = 61810;
constexpr uint16_t kFlashReadWindowRegister = 61812;
constexpr uint16_t kFlashEraseRegister = 61820;
constexpr uint16_t kFlashWriteRegister = 61830;
constexpr uint32_t kFlashWindowBytes = 32;
constexpr uint32_t kFlashWriteAddressBytes = 4;
constexpr uint32_t kFlashWriteChunkBytes = 32;
constexpr uint32_t kFlashWriteLargeChunkBytes = 256;

// One bit of one flash byte that misbehaves: in every event that touches the
// byte (at = 0), or only in the Nth of them from now (at = N > 0; then -1).
struct FlashBitFault {
    int64_t address = -1;  // none when negative
    uint8_t mask = 0;      // the bit
    int32_t at = 0;
};

// Faults both units have. A countdown N > 0 makes the Nth such event from now
// fail once (1 = the next one); it counts down to 0 and stays off.
struct DeviceFaults {
    int32_t failEraseAt = 0;  // page erase answers kDeviceErrorFlashErase
    bool failEveryErase = false;
    int32_t failWriteAt = 0;  // flash program answers kDeviceErrorFlashWrite
    bool failEveryWrite = false;
    int32_t dropConnectionAt = 0;  // request: connection closed, nothing done
    int32_t noReplyAt = 0;         // request: nothing done, no reply ever
    int32_t errorReplyAt = 0;      // request: nothing done, answered with a device error
    // Power cut in the middle of a flash erase or program: the request that
    // carried it and every later one drop their connection.
    FlashPowerCut powerCut;
    // A weak cell: a program command over the byte leaves the bit at 1.
    FlashBitFault weakBit;
    // A misread: a window read over the byte answers the bit inverted.
    FlashBitFault readFlip;
};

// What the device has seen of its flash commands.
struct FlashCounters {
    uint32_t erases = 0;  // erase commands, refused ones included
    uint32_t writeChunks = 0;
    uint32_t windowReads = 0;
    uint32_t keyWrites = 0;
};

class RegisterDevice : public AduHandler {
  public:
    RegisterDevice(const RegisterDevice&) = delete;
    RegisterDevice& operator=(const RegisterDevice&) = delete;

    // Handles one request ADU. The reply (at most kMaxAduBytes) is copied to
    // reply when it fits capacity; otherwise kReplyTooLarge with *replyLength
    // set to the size needed (the request has been carried out).
    AduAction HandleAdu(const uint8_t* request, size_t length, uint8_t* reply, size_t capacity,
                        size_t* replyLength, const RequestContext& context) override;
    // The same for an in-process caller (default context).
    AduAction HandleAdu(const uint8_t* request, size_t length, uint8_t* reply, size_t capacity,
                        size_t* replyLength);

    // Direct flash access, bypassing keys and the NOR rule. 0, or
    // kDeviceErrorFlashAddress past the end of the flash.
    int32_t ReadFlash(uint32_t address, uint8_t* out, uint32_t length) const;
    int32_t WriteFlash(uint32_t address, const uint8_t* data, uint32_t length);
    // Keeps the flash in a file, every erase and program written through (see
    // FlashMemory::AttachFile). 0, or the system's error number.
    int32_t AttachFlashFile(const std::string& path);

    // Direct register access, bypassing handlers and access rights. 0, or
    // kRegisterUnknown for a register not in the table.
    int32_t SetU16(uint16_t address, uint16_t value);
    int32_t SetU32(uint16_t address, uint32_t value);
    int32_t SetF32(uint16_t address, float value);
    int32_t GetU16(uint16_t address, uint16_t* value) const;
    int32_t GetU32(uint16_t address, uint32_t* value) const;
    int32_t GetF32(uint16_t address, float* value) const;
    // The context of the last request.
    RequestContext LastRequestContext() const;

  protected:
    // faults: the unit's own fault switches, whose common part the device reads.
    RegisterDevice(const FlashRegion* regions, size_t regionCount, DeviceFaults* faults);
    ~RegisterDevice() override = default;

    // Before a well-formed request is served: true to serve it, or false with
    // *action what happens instead (the unit is down, gone, ...).
    virtual bool Admit(const RequestContext& context, AduAction* action);
    // Something happened to a request: counted by units that count it.
    virtual void OnDropped() {}
    virtual void OnUnanswered() {}
    virtual void OnServed(const FunctionCounts& counts) { (void)counts; }
    // A program command's checks beyond keys and bounds (0: go on) and its
    // largest chunk. A successful program runs the core's program hooks.
    virtual int32_t CheckProgram(uint32_t address) {
        (void)address;
        return 0;
    }
    virtual uint32_t ProgramChunkLimit() const { return kFlashWriteChunkBytes; }
    // A window read's fault after a good read (0: none).
    virtual int32_t WindowReadFault() { return 0; }

    // The flash command registers; the program register takes up to maxChunk bytes.
    void DefineFlashRegisters(uint32_t maxChunk);
    void SetFlashPowerCut(const FlashPowerCut& cut) { flash_.SetPowerCut(cut); }

    mutable std::mutex mutex_;
    RegisterFile registers_;
    FlashMemory flash_;
    // What the unit's registers and components are defined on.
    DeviceCore core_{&registers_, &flash_};
    FlashCounters flashCounters_;
    uint32_t transactions_ = 0;  // request ADUs received

  private:
    uint32_t CurrentKey() const;
    int32_t ReadWindow(RegisterIo& io);
    int32_t EraseCommand(const RegisterIo& io);
    int32_t WriteCommand(const RegisterIo& io);

    DeviceFaults* faults_;
    RequestContext lastContext_;
    uint8_t scratch_[kMaxAduBytes];
};

}  // namespace sim
