/*
 * Forwards register definitions to the shared register file and keeps two hook lists that the unit
 * fires itself. Add builds a stored register; AddBuffer builds a bytes-typed buffer register whose
 * count slot holds the maximum, with the minimum passed separately. Restarted and Programmed only
 * run the hooks in the order they were added; nothing here decides when they are called.
 */
#include "sim/device_core.h"

#include <utility>

namespace sim {

DeviceCore::DeviceCore(RegisterFile* registers, FlashMemory* flash)
    : registers_(registers), flash_(flash) {}

int32_t DeviceCore::Add(uint16_t address, uint16_t count, RegisterType type, uint8_t access,
                        RegisterReadHandler onRead, RegisterWriteHandler onWrite) {
    // The 0 sits where AddBuffer puts minCount, since a stored register has no minimum count.
    return registers_->Add(RegisterDef{address, count, type, access, RegisterKind::kStored, 0,
                                       std::move(onRead), std::move(onWrite)});
}

int32_t DeviceCore::AddBuffer(uint16_t address, uint16_t minCount, uint16_t maxCount,
                              uint8_t access, RegisterReadHandler onRead,
                              RegisterWriteHandler onWrite) {
    return registers_->Add(RegisterDef{address, maxCount, RegisterType::kBytes, access,
                                       RegisterKind::kBuffer, minCount, std::move(onRead),
                                       std::move(onWrite)});
}

void DeviceCore::OnRestart(std::function<void()> hook) {
    restartHooks_.push_back(std::move(hook));
}

void DeviceCore::OnProgrammed(std::function<void(uint32_t address, uint32_t length)> hook) {
    programHooks_.push_back(std::move(hook));
}

void DeviceCore::Restarted() {
    for (const auto& hook : restartHooks_) hook();
}

void DeviceCore::Programmed(uint32_t address, uint32_t length) {
    for (const auto& hook : programHooks_) hook(address, length);
}

}  // namespace sim
