// Settings and housekeeping of the simulated K5: start-up settings, the device
// name, the real-time clock and the SD card flag.
#include <cmath>
#include <cstring>

#include "platform/env.h"
#include "sim/k5_model.h"
#include "sim/register_words.h"

namespace sim {

namespace {
constexpr double kPartsPerMillion = 1e6;
}  // namespace

void K5Model::DefineSettings() {
    core_.Add(kStartupSettingsRegister, 2, RegisterType::kU32, kAccessRead, [this](RegisterIo& io) {
        U32ToWords(settings_.factorySettings ? kStartupSettingsFactory : kStartupSettingsCustom,
                   io.words);
        return 0;
    });
    // Anything but the confirmation key is ignored.
    core_.Add(kFactorySettingsRegister, 2, RegisterType::kU32, kAccessReadWrite, nullptr,
              [this](const RegisterIo& io) {
                  if (U32FromWords(io.words) == kFactoryDefaultsKey)
                      settings_.factorySettings = true;
                  return 0;
              });

    // The name is kept in the register's own words: non-volatile, untouched by restarts.
    core_.Add(kDeviceNameRegister, kDeviceNameRegisterCount, RegisterType::kBytes,
              kAccessReadWrite);
    uint16_t erased[kDeviceNameRegisterCount];
    for (uint16_t& w : erased) w = static_cast<uint16_t>((kErasedNameByte << 8) | kErasedNameByte);
    registers_.SetWords(kDeviceNameRegister, erased, kDeviceNameRegisterCount);

    core_.Add(kClockRegister, 2, RegisterType::kU32, kAccessRead, [this](RegisterIo& io) {
        U32ToWords(DeviceClockLocked(), io.words);
        return 0;
    });
    core_.Add(kClockSetRegister, 2, RegisterType::kU32, kAccessReadWrite, nullptr,
              [this](const RegisterIo& io) {
                  if (!MaxEdition()) return 0;
                  const int64_t now = qdt::GetEnv()->WallSeconds();
                  // Setting the clock restarts the drift from the new value.
                  settings_.clockOffsetSeconds = static_cast<int64_t>(U32FromWords(io.words)) - now;
                  settings_.driftSinceSeconds = now;
                  return 0;
              });
}

bool K5Model::MaxEdition() const {
    uint32_t flags = 0;
    registers_.GetU32(kHardwareIdFlagsRegister, &flags);
    return (flags & kHardwareIdMaxFlag) != 0;
}

int32_t K5Model::RefreshHardwareIdFlags(RegisterIo& io) {
    uint32_t flags = U32FromWords(io.words);
    const bool mounted = (flags & kHardwareIdMaxFlag) != 0 && settings_.sdCardInserted;
    flags = mounted ? (flags | kHardwareIdSdCardFlag) : (flags & ~kHardwareIdSdCardFlag);
    U32ToWords(flags, io.words);
    return 0;
}

uint32_t K5Model::DeviceClockLocked() const {
    if (!MaxEdition()) return 0;
    const int64_t now = qdt::GetEnv()->WallSeconds();
    const double drift = static_cast<double>(now - settings_.driftSinceSeconds) *
                         settings_.driftPpm / kPartsPerMillion;
    return static_cast<uint32_t>(now + settings_.clockOffsetSeconds +
                                 static_cast<int64_t>(std::trunc(drift)));
}

void K5Model::SetStartupSettingsFactory(bool factory) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.factorySettings = factory;
}

bool K5Model::StartupSettingsFactory() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_.factorySettings;
}

void K5Model::SetDeviceName(const char* name) {
    uint8_t bytes[kDeviceNameBytes] = {};
    if (name != nullptr) {
        const size_t length = strnlen(name, kDeviceNameBytes);
        std::memcpy(bytes, name, length);
    }
    SetDeviceNameBytes(bytes);
}

void K5Model::SetDeviceNameBytes(const uint8_t* bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint16_t words[kDeviceNameRegisterCount];
    for (uint32_t i = 0; i < kDeviceNameRegisterCount; ++i) words[i] = qdt::GetU16BE(bytes + 2 * i);
    registers_.SetWords(kDeviceNameRegister, words, kDeviceNameRegisterCount);
}

void K5Model::DeviceNameBytes(uint8_t* out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    uint16_t words[kDeviceNameRegisterCount] = {};
    registers_.GetWords(kDeviceNameRegister, words, kDeviceNameRegisterCount);
    for (uint32_t i = 0; i < kDeviceNameRegisterCount; ++i) qdt::PutU16BE(out + 2 * i, words[i]);
}

void K5Model::SetClockOffset(int64_t seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.clockOffsetSeconds = seconds;
    settings_.driftSinceSeconds = qdt::GetEnv()->WallSeconds();
}

void K5Model::SetClockDrift(double ppm) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Keep what has drifted so far and drift at the new rate from now.
    const int64_t now = qdt::GetEnv()->WallSeconds();
    const double drift = static_cast<double>(now - settings_.driftSinceSeconds) *
                         settings_.driftPpm / kPartsPerMillion;
    settings_.clockOffsetSeconds += static_cast<int64_t>(std::trunc(drift));
    settings_.driftSinceSeconds = now;
    settings_.driftPpm = ppm;
}

uint32_t K5Model::DeviceClock() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return DeviceClockLocked();
}

void K5Model::SetSdCardInserted(bool inserted) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.sdCardInserted = inserted;
}

}  // namespace sim
