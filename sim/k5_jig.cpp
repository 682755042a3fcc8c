// The test jig as the simulated K5 reaches it: the identification memory read
// over the two-wire bus, the jig's constants and its wiring.
#include "sim/k5_jig.h"

#include <cstring>

#include "base/byte_order.h"

namespace sim {

const uint32_t kJigConstantGroups[kJigConstantCount] = {1, 2, 3, 5, 6, 7};
const JigWire kJigWires[kJigWireCount] = {
    {8, 9}, {10, 11}, {12, 13}, {15, kJigGround}, {16, 17}, {18, 19}, {20, 21}, {21, 22},
};

namespace {

constexpr uint32_t kJigGroupBytes = 4;

void StoreConstants(uint8_t* memory, const double* values) {
    for (int i = 0; i < kJigConstantCount; ++i) {
        qdt::PutF32BE(memory + kJigGroupBytes * kJigConstantGroups[i],
                      static_cast<float>(values[i]));
    }
}

K5JigParts PartsOf(const double* values) {
    K5JigParts parts;
    parts.railPlusDivider = values[0];
    parts.railMinusDivider = values[1];
    parts.resistor200uA = values[2];
    parts.resistor10uA = values[3];
    parts.supplyShunt = values[4];
    parts.biasShunt = values[5];
    return parts;
}

}  // namespace

K5Jig::K5Jig(DeviceCore& core) : core_(core) {
    // A jig as it leaves the jig maker: code and type stored, constants measured.
    const double defaults[kJigConstantCount] = {kDefaultRailPlusDivider, kDefaultRailMinusDivider,
                                                kDefault200uAResistor,   kDefault10uAResistor,
                                                kDefaultSupplyShunt,     kDefaultBiasShunt};
    std::memset(state_.memory, 0, sizeof state_.memory);
    state_.memory[kJigCodeOffset] = kDefaultJigCode;
    qdt::PutU16BE(state_.memory + kJigTypeOffset, kJigTypeK5);
    StoreConstants(state_.memory, defaults);
    state_.parts = PartsOf(defaults);
    state_.wiredCode = kDefaultJigCode;

    for (uint16_t i = 0; i < kJigBusSettingsCount; ++i) {
        core_.Add(static_cast<uint16_t>(kJigBusSettingsRegister + i), 1, RegisterType::kU16,
                  kAccessReadWrite);
    }
    core_.Add(kJigBusDataRegister, kJigBusDataRegisterCount, RegisterType::kBytes, kAccessRead,
              [this](RegisterIo& io) { return ReadBus(io); });
}

// The receive buffer holds what the transfer set up in 5100..5110 brings back: the
// jig memory from address 0 when the settings name its lines and bus address and a
// jig is attached; an idle bus (all ones) otherwise.
int32_t K5Jig::ReadBus(RegisterIo& io) {
    uint16_t settings[kJigBusSettingsCount] = {};
    core_.Registers().GetWords(kJigBusSettingsRegister, settings, kJigBusSettingsCount);
    uint8_t bytes[2 * kJigBusDataRegisterCount];
    std::memset(bytes, kJigBusIdleByte, sizeof bytes);
    const bool answers = state_.attached && settings[kJigBusDataLineIndex] == kJigMemoryDataLine &&
                         settings[kJigBusClockLineIndex] == kJigMemoryClockLine &&
                         settings[kJigBusAddressIndex] == kJigMemoryBusAddress;
    if (answers) {
        uint32_t count = settings[kJigBusReceiveCountIndex];
        if (count > sizeof bytes) count = sizeof bytes;
        if (count > kJigBlockBytes) count = kJigBlockBytes;
        std::memcpy(bytes, state_.memory, count);
    }
    for (uint16_t i = 0; i < io.count; ++i) io.words[i] = qdt::GetU16BE(bytes + 2 * i);
    return 0;
}

void K5Jig::SetAttached(bool attached) {
    state_.attached = attached;
}

void K5Jig::SetIdentity(uint8_t code, uint16_t type) {
    state_.memory[kJigCodeOffset] = code;
    qdt::PutU16BE(state_.memory + kJigTypeOffset, type);
}

void K5Jig::SetWiredCode(uint8_t code) {
    state_.wiredCode = static_cast<uint8_t>(code & kJigCodeLineMask);
}

void K5Jig::SetConstants(const double* values) {
    StoreConstants(state_.memory, values);
    state_.parts = PartsOf(values);
}

void K5Jig::SetWireBroken(int lineA, int lineB, bool broken) {
    for (int i = 0; i < kJigWireCount; ++i) {
        const JigWire& w = kJigWires[i];
        if ((w.a == lineA && w.b == lineB) || (w.a == lineB && w.b == lineA)) {
            state_.wireBroken[i] = broken;
        }
    }
}

void K5Jig::SetMemory(const uint8_t* bytes) {
    std::memcpy(state_.memory, bytes, kJigBlockBytes);
}

}  // namespace sim
