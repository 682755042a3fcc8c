/*
 * Holds the registry rows for the K5 and K6 list builders, and finds a module's row by scanning up
 * to the null-operation terminator.
 */
#include "sequencer/registry.h"

#include "k5/catalogue.h"
#include "k6/k6_module.h"

namespace qdt {

const ModuleRow kModuleRegistry[] = {
    {"GetTestList", kK5ModuleId, GetTestListK5},
    {"GetTestList", kK6ModuleId, GetTestListK6},
    {nullptr, 0, nullptr},
};

const ModuleRow* FindModule(const ModuleRow* registry, int32_t moduleId) {
    for (const ModuleRow* row = registry; row->operation != nullptr; ++row) {
        if (row->moduleId == moduleId) return row;
    }
    return nullptr;
}

}  // namespace qdt
