// Helpers shared by the K5 device tests: the communication-failure report, the
// truncation of library doubles to register words, and one-register reads.
#pragma once

#include <cstdint>

#include "sequencer/context.h"

namespace qdt {

// EL Fatal with "Comm Error: " and the library code as "(%i)". Returns 1, the
// value a test returns on this path.
int ReportCommFailure(TestContext* context, int32_t code);

// A double from QDM_eReadAddress as an unsigned 32-bit whole number, truncated.
// Values below 0 and NaN give 0; values from 2^32 up give 0xFFFFFFFF.
uint32_t TruncateToU32(double value);

// One transaction reading one register value of the frame type at address.
int32_t ReadU16Register(int32_t handle, int32_t address, uint16_t* value);
int32_t ReadU32Register(int32_t handle, int32_t address, uint32_t* value);
int32_t ReadF32Register(int32_t handle, int32_t address, float* value);

}  // namespace qdt
