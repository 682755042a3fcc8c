// Typed single-register reads and writes and analog-input configuration, each one
// feedback transaction.
#pragma once

#include <cstdint>

namespace qdt {

// The K5 registers more than one layer uses, by what they are.
constexpr int32_t kChainSourceSelectRegister = 2005;  // u16, test-chain source select
constexpr int32_t kPortStateBase = 2500;              // u16, + port: digital port state
constexpr int32_t kJigSourceRegister = 30014;         // f32, jig and test-chain source level, volts
constexpr int32_t kEthernetSwitchRegister = 48003;    // u16, Ethernet interface off (0) / on (1)
constexpr int32_t kAnalogEnableRegister = 48005;      // u16, written with 1 before analog work
constexpr int32_t kRawResultBase = 50000;             // + 2n, raw conversion of input n
constexpr int32_t kDacCodeBase = 51000;               // + 2k, u32, DAC k's code
constexpr int32_t kHardwareOptionsRegister = 60010;   // u32, hardware option flags
constexpr int32_t kSerialNumberRegister = 60028;      // u32, the unit's serial number

// Analog input n's set-up registers.
constexpr int32_t kAinRangeBase = 40000;            // f32, 40000 + 2n: range value
constexpr int32_t kAinNegativeChannelBase = 41000;  // u16, 41000 + n: negative channel
constexpr int32_t kAinResolutionBase = 41500;       // u16, 41500 + n: resolution index
constexpr int32_t kAinSettlingBase = 42000;         // f32, 42000 + 2n: settling time
// The negative channel of a single-ended input (measured against ground).
constexpr int32_t kSingleEnded = 199;
constexpr int32_t kAnalogRangeCodes = 4;
// Range values of the codes 0..3.
extern const float kAnalogRangeValues[kAnalogRangeCodes];

// Own result code: a range code outside 0..3, refused before anything is sent.
constexpr int32_t kBadRangeCode = 24;

// One transaction reading one register value of the frame type at address.
int32_t ReadU16Register(int32_t handle, int32_t address, uint16_t* value);
int32_t ReadU32Register(int32_t handle, int32_t address, uint32_t* value);
int32_t ReadF32Register(int32_t handle, int32_t address, float* value);

int32_t WriteU16(int32_t handle, int32_t address, uint16_t value);
int32_t WriteU32(int32_t handle, int32_t address, uint32_t value);
int32_t WriteF32(int32_t handle, int32_t address, float value);
// Writes the value's low 16 bits to the test-chain source select register.
int32_t WriteRegister2005(int32_t handle, int32_t value);

// The set-up of one analog input.
struct AnalogInputSetup {
    int32_t range;            // range code 0..3 (kAnalogRangeValues)
    int32_t resolution;       // resolution index
    int32_t negativeChannel;  // negative input channel; kSingleEnded for none
    int32_t settling;         // settling time, sent as a float
};

// One transaction for analog input channel: the range value, the resolution,
// the settling as a float, then the negative channel.
int32_t ConfigureAnalogInput(int32_t handle, int32_t channel, const AnalogInputSetup& setup);

}  // namespace qdt
