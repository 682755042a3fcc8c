// What a device component reaches of the unit it belongs to: the register file
// (to add its own registers and read the ones it shares with others), the
// flash, and two events, the unit coming back up after a restart and a flash
// program command that succeeded. Components hold a reference to it instead of
// the whole unit. Not locked: the unit calls its components with its lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/env.h"
#include "sim/flash_memory.h"
#include "sim/register_file.h"

namespace sim {

class DeviceCore {
  public:
    DeviceCore(RegisterFile* registers, FlashMemory* flash);
    DeviceCore(const DeviceCore&) = delete;
    DeviceCore& operator=(const DeviceCore&) = delete;

    // A stored register, optionally with handlers; a buffer register (see
    // RegisterKind). 0, or RegisterFile::Add's refusal.
    int32_t Add(uint16_t address, uint16_t count, RegisterType type, uint8_t access,
                RegisterReadHandler onRead = nullptr, RegisterWriteHandler onWrite = nullptr);
    int32_t AddBuffer(uint16_t address, uint16_t minCount, uint16_t maxCount, uint8_t access,
                      RegisterReadHandler onRead, RegisterWriteHandler onWrite);

    RegisterFile& Registers() const { return *registers_; }
    // The station clock the unit's timers run on (restarts, association, the
    // device clock, streams), given to the unit when it is made.
    qdt::Env& Clock() const { return *clock_; }
    void SetClock(qdt::Env* clock) { clock_ = clock; }
    FlashMemory& Flash() const { return *flash_; }

    // Hooks run in the order they were added: when the unit is up again after a
    // restart, and after a program command succeeded (its byte address and length).
    void OnRestart(std::function<void()> hook);
    void OnProgrammed(std::function<void(uint32_t address, uint32_t length)> hook);
    void Restarted();
    void Programmed(uint32_t address, uint32_t length);

  private:
    RegisterFile* registers_;
    FlashMemory* flash_;
    qdt::Env* clock_ = nullptr;
    std::vector<std::function<void()>> restartHooks_;
    std::vector<std::function<void(uint32_t address, uint32_t length)>> programHooks_;
};

}  // namespace sim
