// The module registry: maps a device-module id to the operation that builds
// its test list.
#pragma once

#include <cstdint>

#include "run/catalogue.h"

namespace qdt {

struct ModuleRow {
    const char* operation;
    int32_t moduleId;
    GetTestListFunction getTestList;
};

// The registry, ending with a row whose operation is null.
extern const ModuleRow kModuleRegistry[];

// First registry row with the module id, or nullptr.
const ModuleRow* FindModule(const ModuleRow* registry, int32_t moduleId);

}  // namespace qdt
