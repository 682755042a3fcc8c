// The register names the library knows, each with its Modbus register address
// and data-type code. The by-name calls look names up here; a simulated device
// can serve the same table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qdm {

struct RegisterName {
    const char* name;
    int32_t address;  // first register
    int32_t type;     // QDM_UINT16, QDM_UINT32 or QDM_FLOAT32
};

// The entry of name, or nullptr for an unknown name (or nullptr).
const RegisterName* FindRegisterName(const char* name);
// The whole table, for enumeration.
const RegisterName* RegisterNames(size_t* count);

}  // namespace qdm
