/*
 * Holds a fixed table of register names, each with its first Modbus register and data-type code.
 * Lookups scan the table for an exact name match, and the whole table can be handed out with its
 * size. The table is static, so every returned pointer stays valid for the life of the program.
 */
#include "dravlekm/name_table.h"

#include <cstring>

#include "dravlekm/QDM.h"

namespace qdm {
namespace {

// Analog input n's range is at 40000 + 2n; its raw results start at 44000
// (input 0) and 44102 (the captures of inputs 1 to 7), two registers apart.
const RegisterName kRegisterNames[] = {
    {"STREAM_ENABLE", 4990, QDM_UINT32},          {"PRODUCT_ID", 60000, QDM_FLOAT32},
    {"AIN0_RANGE", 40000, QDM_FLOAT32},           {"AIN1_RANGE", 40002, QDM_FLOAT32},
    {"AIN2_RANGE", 40004, QDM_FLOAT32},           {"AIN3_RANGE", 40006, QDM_FLOAT32},
    {"AIN4_RANGE", 40008, QDM_FLOAT32},           {"AIN5_RANGE", 40010, QDM_FLOAT32},
    {"AIN6_RANGE", 40012, QDM_FLOAT32},           {"AIN7_RANGE", 40014, QDM_FLOAT32},
    {"AIN0_RESOLUTION_INDEX", 41600, QDM_UINT16}, {"DAC0", 1000, QDM_FLOAT32},
    {"DAC0_BINARY", 51000, QDM_UINT32},           {"AIN0_BINARY", 44000, QDM_UINT32},
    {"AIN1_BINARY_CAPTURE", 44102, QDM_UINT32},   {"AIN2_BINARY_CAPTURE", 44104, QDM_UINT32},
    {"AIN3_BINARY_CAPTURE", 44106, QDM_UINT32},   {"AIN4_BINARY_CAPTURE", 44108, QDM_UINT32},
    {"AIN5_BINARY_CAPTURE", 44110, QDM_UINT32},   {"AIN6_BINARY_CAPTURE", 44112, QDM_UINT32},
    {"AIN7_BINARY_CAPTURE", 44114, QDM_UINT32},
};

// The count comes from the array itself, so adding a row needs no other change.
constexpr size_t kRegisterNameCount = sizeof kRegisterNames / sizeof kRegisterNames[0];

}  // namespace

// The match is exact and case-sensitive, so "product_id" or "" finds nothing; if a name appeared
// twice, the first row would win.
const RegisterName* FindRegisterName(const char* name) {
    if (name == nullptr) return nullptr;
    for (const RegisterName& entry : kRegisterNames) {
        if (std::strcmp(entry.name, name) == 0) return &entry;
    }
    return nullptr;
}

const RegisterName* RegisterNames(size_t* count) {
    // A null count is allowed; the table is still returned.
    if (count != nullptr) *count = kRegisterNameCount;
    return kRegisterNames;
}

}  // namespace qdm
