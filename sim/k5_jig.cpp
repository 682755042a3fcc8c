// The test jig as the simulated K5 reaches it: the identification memory read
// over the two-wire bus, and the jig's constants.
#include <cstring>

#include "base/byte_order.h"
#include "sim/k5_model.h"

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

void TakeParts(K5JigState* jig, const double* values) {
    jig->railPlusDivider = values[0];
    jig->railMinusDivider = values[1];
    jig->resistor200uA = values[2];
    jig->resistor10uA = values[3];
    jig->supplyShunt = values[4];
    jig->biasShunt = values[5];
}

}  // namespace

void K5Model::DefineJig() {
    // A jig as it leaves the jig maker: code and type stored, constants measured.
    const double defaults[kJigConstantCount] = {kDefaultRailPlusDivider, kDefaultRailMinusDivider,
                                                kDefault200uAResistor,   kDefault10uAResistor,
                                                kDefaultSupplyShunt,     kDefaultBiasShunt};
    std::memset(jig_.memory, 0, sizeof jig_.memory);
    jig_.memory[kJigCodeOffset] = kDefaultJigCode;
    qdt::PutU16BE(jig_.memory + kJigTypeOffset, kJigTypeK5);
    StoreConstants(jig_.memory, defaults);
    TakeParts(&jig_, defaults);
    jig_.wiredCode = kDefaultJigCode;

    for (uint16_t i = 0; i < kJigBusSettingsCount; ++i) {
        core_.Add(static_cast<uint16_t>(kJigBusSettingsRegister + i), 1, RegisterType::kU16,
                  kAccessReadWrite);
    }
    core_.Add(kJigBusDataRegister, kJigBusDataRegisterCount, RegisterType::kBytes, kAccessRead,
              [this](RegisterIo& io) { return ReadJigBus(io); });
}

// The receive buffer holds what the transfer set up in 5100..5110 brings back: the
// jig memory from address 0 when the settings name its lines and bus address and a
// jig is attached; an idle bus (all ones) otherwise.
int32_t K5Model::ReadJigBus(RegisterIo& io) {
    uint16_t settings[kJigBusSettingsCount] = {};
    registers_.GetWords(kJigBusSettingsRegister, settings, kJigBusSettingsCount);
    uint8_t bytes[2 * kJigBusDataRegisterCount];
    std::memset(bytes, kJigBusIdleByte, sizeof bytes);
    const bool answers = jig_.attached && settings[kJigBusDataLineIndex] == kJigMemoryDataLine &&
                         settings[kJigBusClockLineIndex] == kJigMemoryClockLine &&
                         settings[kJigBusAddressIndex] == kJigMemoryBusAddress;
    if (answers) {
        uint32_t count = settings[kJigBusReceiveCountIndex];
        if (count > sizeof bytes) count = sizeof bytes;
        if (count > kJigBlockBytes) count = kJigBlockBytes;
        std::memcpy(bytes, jig_.memory, count);
    }
    for (uint16_t i = 0; i < io.count; ++i) io.words[i] = qdt::GetU16BE(bytes + 2 * i);
    return 0;
}

void K5Model::SetJigAttached(bool attached) {
    std::lock_guard<std::mutex> lock(mutex_);
    jig_.attached = attached;
}

void K5Model::SetJigIdentity(uint8_t code, uint16_t type) {
    std::lock_guard<std::mutex> lock(mutex_);
    jig_.memory[kJigCodeOffset] = code;
    qdt::PutU16BE(jig_.memory + kJigTypeOffset, type);
}

void K5Model::SetJigWiredCode(uint8_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    jig_.wiredCode = static_cast<uint8_t>(code & kJigCodeLineMask);
}

void K5Model::SetJigConstants(const double* values) {
    std::lock_guard<std::mutex> lock(mutex_);
    StoreConstants(jig_.memory, values);
    TakeParts(&jig_, values);
}

void K5Model::SetJigWireBroken(int lineA, int lineB, bool broken) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < kJigWireCount; ++i) {
        const JigWire& w = kJigWires[i];
        if ((w.a == lineA && w.b == lineB) || (w.a == lineB && w.b == lineA)) {
            jig_.wireBroken[i] = broken;
        }
    }
}

void K5Model::SetJigMemory(const uint8_t* bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::memcpy(jig_.memory, bytes, kJigBlockBytes);
}

}  // namespace sim
