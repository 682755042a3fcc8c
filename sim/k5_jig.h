// The test jig of the calibration station, as the simulated K5 sees it: its
// 32-byte identification memory on a two-wire bus over lines 6 and 7 of port 0,
// its code wired on lines 0 to 4 of port 0 (a 0 bit ties the line to ground),
// the test-chain source select it reads from line 5 of port 0,
// the loop-back wiring of ports 1 to 3, and the analog parts it connects to the
// unit's inputs (supply shunt, rail dividers, current-source and bias
// resistors, the test-chain source and the external temperature sensor).
#pragma once

#include <cstdint>

#include "sim/device_core.h"

namespace sim {

// Bus transfer settings 5100..5110 (u16 each) and the receive buffer at 5160.
constexpr uint16_t kJigBusSettingsRegister = 5100;
constexpr uint16_t kJigBusSettingsCount = 11;
constexpr uint16_t kJigBusDataRegister = 5160;
constexpr uint16_t kJigBusDataRegisterCount = 16;
// Positions within the settings that the jig memory answers to.
constexpr uint16_t kJigBusDataLineIndex = 0;      // line of port 0 carrying the data
constexpr uint16_t kJigBusClockLineIndex = 1;     // line of port 0 carrying the clock
constexpr uint16_t kJigBusAddressIndex = 4;       // bus address of the target
constexpr uint16_t kJigBusSendCountIndex = 8;     // bytes sent first (the memory address, 0)
constexpr uint16_t kJigBusReceiveCountIndex = 9;  // bytes received
constexpr uint16_t kJigMemoryDataLine = 7;
constexpr uint16_t kJigMemoryClockLine = 6;
constexpr uint16_t kJigMemoryBusAddress = 80;
// An idle bus reads all ones.
constexpr uint8_t kJigBusIdleByte = 0xFF;

// Identification block: byte 1 code, bytes 2-3 type (big-endian), eight
// big-endian floats in 4-byte groups 0..7, of which groups 1, 2, 3, 5, 6, 7
// are the jig constants 0..5.
constexpr uint32_t kJigBlockBytes = 32;
constexpr uint32_t kJigCodeOffset = 1;
constexpr uint32_t kJigTypeOffset = 2;
constexpr int kJigConstantCount = 6;
extern const uint32_t kJigConstantGroups[kJigConstantCount];

constexpr uint8_t kDefaultJigCode = 5;
constexpr uint16_t kJigTypeK5 = 6;
// Lines 0..4 of port 0 carry the wired code.
constexpr int kJigCodeLines = 5;
constexpr uint32_t kJigCodeLineMask = 0x1F;

// Default constants: Vm+ and Vm- divider ratios, the 200 uA and 10 uA source
// resistors (ohms), the supply shunt (ohms) and the bias-current shunt (ohms).
constexpr double kDefaultRailPlusDivider = 4.0;
constexpr double kDefaultRailMinusDivider = 4.0;
constexpr double kDefault200uAResistor = 20000.0;
constexpr double kDefault10uAResistor = 50000.0;
constexpr double kDefaultSupplyShunt = 0.1;
constexpr double kDefaultBiasShunt = 100000.0;
// The test-chain source reaches input 8 directly while line 5 of port 0 (register
// 2005) is high, through this divider while it is low.
constexpr double kJigChainDivider = 22.0;

// The jig's loop-back wiring of ports 1 to 3 (line numbers; kJigGround is the
// jig's ground). Port 1 lines 0-1, 2-3 and 4-5 are joined in pairs, line 6 is
// free and line 7 is tied to ground; port 2 lines 0-1 and 2-3 are pairs; the
// three lines of port 3 are joined in one net. So with ports 1 to 3 all inputs
// they read 0x70F7F (pattern word: port 3, port 2, port 1 bytes); an output on
// one side of a pair carries its level to the other side; any port 3 line
// driven low takes the other two with it: the eight patterns of the station's
// jig test.
struct JigWire {
    int a;
    int b;
};
constexpr int kJigGround = -1;
constexpr int kJigWireCount = 8;
extern const JigWire kJigWires[kJigWireCount];

// The jig's analog parts as built (its memory holds them as measured), in the
// order of the jig constants.
struct K5JigParts {
    double railPlusDivider = kDefaultRailPlusDivider;
    double railMinusDivider = kDefaultRailMinusDivider;
    double resistor200uA = kDefault200uAResistor;
    double resistor10uA = kDefault10uAResistor;
    double supplyShunt = kDefaultSupplyShunt;
    double biasShunt = kDefaultBiasShunt;
};

struct K5JigState {
    bool attached = false;
    uint8_t memory[kJigBlockBytes] = {};
    uint8_t wiredCode = kDefaultJigCode;
    K5JigParts parts;
    // Faults of the jig itself: wires of kJigWires that are open.
    bool wireBroken[kJigWireCount] = {};
};

// Every method is called with the unit's lock held. The digital lines and the
// analog side ask it how the jig is wired.
class K5Jig {
  public:
    // Defines the bus registers; the memory holds what the jig maker stored.
    explicit K5Jig(DeviceCore& core);

    // A functional station has no jig: its registers still answer, its bus
    // reads idle and the lines float high.
    void SetAttached(bool attached);
    // Code and type as stored in the jig memory; the code wired on port 0.
    void SetIdentity(uint8_t code, uint16_t type);
    void SetWiredCode(uint8_t code);
    // The six constants, stored in the memory and taken as the parts' values.
    void SetConstants(const double* values);  // kJigConstantCount values
    // The whole memory as it is, e.g. erased; the parts keep their values.
    void SetMemory(const uint8_t* bytes);  // kJigBlockBytes bytes
    // Opens (or mends) the jig wire between two lines (see kJigWires).
    void SetWireBroken(int lineA, int lineB, bool broken);

    bool Attached() const { return state_.attached; }
    // Wire i of kJigWires is whole.
    bool WireIntact(int i) const { return !state_.wireBroken[i]; }
    // The code wired on lines 0..4 of port 0 (a 0 bit ties its line to ground).
    uint8_t WiredCode() const { return state_.wiredCode; }
    const K5JigParts& Parts() const { return state_.parts; }

  private:
    int32_t ReadBus(RegisterIo& io);

    DeviceCore& core_;
    K5JigState state_;
};

}  // namespace sim
