// Byte order of the device library: Modbus carries every 16-bit field and
// register high byte first, and 32-bit values high word first. The conversions
// are the station's own (base/byte_order.h), named here for the library.
#pragma once

#include "base/byte_order.h"

namespace qdm {

using qdt::FloatBits;
using qdt::FloatFromBits;
using qdt::GetU16BE;
using qdt::GetU32BE;
using qdt::PutU16BE;
using qdt::PutU32BE;

}  // namespace qdm
