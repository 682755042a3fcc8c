// Typed single-register reads and writes and analog-input configuration, each one
// feedback transaction.
#pragma once

#include <cstdint>

namespace qdt {

constexpr int32_t kRegister2005 = 2005;
constexpr int32_t kAinRangeBase = 40000;   // f32, 40000 + 2n
constexpr int32_t kAinSecondBase = 41000;  // u16, 41000 + n
constexpr int32_t kAinFirstBase = 41500;   // u16, 41500 + n
constexpr int32_t kAinThirdBase = 42000;   // f32, 42000 + 2n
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
int32_t WriteRegister2005(int32_t handle, int32_t value);

// One transaction: the range value, the first setting, the third setting as a
// float, then the second setting, for analog input channel.
int32_t ConfigureAnalogInput(int32_t handle, int32_t channel, int32_t rangeCode, int32_t first,
                             int32_t second, int32_t third);

}  // namespace qdt
