// Settings and housekeeping of the simulated K5: start-up settings, the device
// name and the real-time clock.
#include "sim/k5_settings.h"

#include <cmath>
#include <cstring>

#include "base/byte_order.h"
#include "platform/env.h"
#include "sim/register_words.h"

namespace sim {

namespace {
constexpr double kPartsPerMillion = 1e6;
}  // namespace

// Each register is added to DeviceCore here; read handlers compute their value on every read, and
// write handlers act on the written words.
K5Settings::K5Settings(DeviceCore& core, const K5Identity& identity)
    : core_(core), identity_(identity) {
    core_.Add(kStartupSettingsRegister, 2, RegisterType::kU32, kAccessRead, [this](RegisterIo& io) {
        U32ToWords(state_.factorySettings ? kStartupSettingsFactory : kStartupSettingsCustom,
                   io.words);
        return 0;
    });
    // Anything but the confirmation key is ignored.
    core_.Add(kFactorySettingsRegister, 2, RegisterType::kU32, kAccessReadWrite, nullptr,
              [this](const RegisterIo& io) {
                  // A key write only ever sets factory settings; nothing here returns them to
                  // custom apart from SetStartupSettingsFactory.
                  if (U32FromWords(io.words) == kFactoryDefaultsKey) state_.factorySettings = true;
                  return 0;
              });

    // The name is kept in the register's own words: non-volatile, untouched by restarts.
    core_.Add(kDeviceNameRegister, kDeviceNameRegisterCount, RegisterType::kBytes,
              kAccessReadWrite);
    uint16_t erased[kDeviceNameRegisterCount];
    // Both bytes of every word are the erased byte; this is set only once, here, so only writes
    // change the name afterwards.
    for (uint16_t& w : erased) w = static_cast<uint16_t>((kErasedNameByte << 8) | kErasedNameByte);
    core_.Registers().SetWords(kDeviceNameRegister, erased, kDeviceNameRegisterCount);

    core_.Add(kClockRegister, 2, RegisterType::kU32, kAccessRead, [this](RegisterIo& io) {
        U32ToWords(DeviceClock(), io.words);
        return 0;
    });
    core_.Add(kClockSetRegister, 2, RegisterType::kU32, kAccessReadWrite, nullptr,
              [this](const RegisterIo& io) {
                  // A unit without the clock accepts the write and does nothing.
                  if (!identity_.MaxEdition()) return 0;
                  const int64_t now = core_.Clock().WallSeconds();
                  // Setting the clock restarts the drift from the new value.
                  state_.clockOffsetSeconds = static_cast<int64_t>(U32FromWords(io.words)) - now;
                  state_.driftSinceSeconds = now;
                  return 0;
              });
}

int64_t K5Settings::DriftedSeconds(int64_t now) const {
    const double drift =
        static_cast<double>(now - state_.driftSinceSeconds) * state_.driftPpm / kPartsPerMillion;
    // Example: 1,000,000 s at 2 ppm drifts 2 s; trunc cuts toward zero, so -1.5 s of drift counts
    // as -1.
    return static_cast<int64_t>(std::trunc(drift));
}

uint32_t K5Settings::DeviceClock() const {
    if (!identity_.MaxEdition()) return 0;
    const int64_t now = core_.Clock().WallSeconds();
    // The sum is cut to 32 bits, wrapping modulo 2^32.
    return static_cast<uint32_t>(now + state_.clockOffsetSeconds + DriftedSeconds(now));
}

void K5Settings::SetStartupSettingsFactory(bool factory) {
    state_.factorySettings = factory;
}

bool K5Settings::StartupSettingsFactory() const {
    return state_.factorySettings;
}

void K5Settings::SetDeviceNameBytes(const uint8_t* bytes) {
    uint16_t words[kDeviceNameRegisterCount];
    // Each pair of bytes is one big-endian word: bytes[0] is the high byte of the first register.
    for (uint32_t i = 0; i < kDeviceNameRegisterCount; ++i) words[i] = qdt::GetU16BE(bytes + 2 * i);
    core_.Registers().SetWords(kDeviceNameRegister, words, kDeviceNameRegisterCount);
}

void K5Settings::SetDeviceName(const char* name) {
    uint8_t bytes[kDeviceNameBytes] = {};
    // strnlen caps the copy at 40 bytes, so no terminator is needed; the rest stays zero, and a
    // null name gives all zeros rather than the erased pattern.
    if (name != nullptr) std::memcpy(bytes, name, strnlen(name, kDeviceNameBytes));
    SetDeviceNameBytes(bytes);
}

void K5Settings::DeviceNameBytes(uint8_t* out) const {
    uint16_t words[kDeviceNameRegisterCount] = {};
    core_.Registers().GetWords(kDeviceNameRegister, words, kDeviceNameRegisterCount);
    // Uses the same big-endian order as SetDeviceNameBytes, so bytes written there read back
    // unchanged.
    for (uint32_t i = 0; i < kDeviceNameRegisterCount; ++i) qdt::PutU16BE(out + 2 * i, words[i]);
}

void K5Settings::SetClockOffset(int64_t seconds) {
    state_.clockOffsetSeconds = seconds;
    // Drift accumulated so far is dropped; drift counts afresh from now.
    state_.driftSinceSeconds = core_.Clock().WallSeconds();
}

void K5Settings::SetClockDrift(double ppm) {
    // Keep what has drifted so far and drift at the new rate from now.
    const int64_t now = core_.Clock().WallSeconds();
    // Example: 10 ppm over 1,000,000 s adds 10 s to the offset before the new rate applies.
    state_.clockOffsetSeconds += DriftedSeconds(now);
    state_.driftSinceSeconds = now;
    state_.driftPpm = ppm;
}

}  // namespace sim
