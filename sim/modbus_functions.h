// Request handling shared by the simulated units that serve their registers
// over Modbus/TCP: functions 3, 6, 16 and the feedback function over a
// RegisterFile, and the reply ADU built around the answer or its exception.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/adu.h"
#include "sim/register_file.h"

namespace sim {

// Which functions one request went to, for the unit's own counters.
struct FunctionCounts {
    uint32_t readHolding = 0;
    uint32_t writeMultiple = 0;
    uint32_t writeSingle = 0;
    uint32_t feedback = 0;
    uint32_t otherFunctions = 0;
    uint32_t exceptions = 0;
    uint32_t feedbackFrames = 0;  // frames of a well-formed feedback request
};

// Serves the request ADU in request (a whole header with protocol 0, which
// the caller has checked) over registers and builds the whole reply ADU in
// scratch (kMaxAduBytes): the request's header with its length field set, then
// the answer or the exception. Returns the reply's length; counts is added to.
size_t ServeRegisterRequest(RegisterFile& registers, const uint8_t* request, size_t length,
                            const RequestContext& context, uint8_t* scratch,
                            FunctionCounts* counts);

// Hands a reply built in scratch to the caller: its length always, its bytes
// when they fit capacity.
AduAction DeliverReply(const uint8_t* scratch, size_t total, uint8_t* reply, size_t capacity,
                       size_t* replyLength);

}  // namespace sim
