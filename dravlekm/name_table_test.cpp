/*
 * Checks the name table against the names the station uses. Each name must be found under its own
 * spelling, and the table must hold exactly those names. Every entry needs a known type and must
 * fit in the 16-bit register space without overlapping another entry. Wrong or empty names must
 * find nothing.
 */
#include "dravlekm/name_table.h"

#include <gtest/gtest.h>

#include <string>

#include "dravlekm/QDM.h"

namespace qdm {
namespace {

// Registers a value of the type takes: one for 16-bit, two for the other codes.
int32_t Registers(int32_t type) {
    return type == QDM_UINT16 ? 1 : 2;
}

TEST(NameTable, HoldsEveryNameTheStationUsesWithoutOverlap) {
    std::vector<std::string> names = {"STREAM_ENABLE", "PRODUCT_ID",  "AIN0_RESOLUTION_INDEX",
                                      "DAC0",          "DAC0_BINARY", "AIN0_BINARY"};
    for (int n = 0; n < 8; ++n) names.push_back("AIN" + std::to_string(n) + "_RANGE");
    for (int n = 1; n < 8; ++n) names.push_back("AIN" + std::to_string(n) + "_BINARY_CAPTURE");
    for (const std::string& name : names) {
        const RegisterName* entry = FindRegisterName(name.c_str());
        ASSERT_NE(nullptr, entry) << name;
        EXPECT_EQ(name, entry->name);
    }
    size_t count = 0;
    const RegisterName* table = RegisterNames(&count);
    EXPECT_EQ(names.size(), count);
    for (size_t i = 0; i < count; ++i) {
        const RegisterName& a = table[i];
        EXPECT_TRUE(a.type == QDM_UINT16 || a.type == QDM_UINT32 || a.type == QDM_FLOAT32)
            << a.name;
        EXPECT_GE(a.address, 0);
        // The last register used must not pass 65535; a two-register value starting at 65535 would
        // end at 65536 and fail.
        EXPECT_LE(a.address + Registers(a.type) - 1, 65535) << a.name;
        for (size_t j = i + 1; j < count; ++j) {
            const RegisterName& b = table[j];
            // Two entries are apart when one ends at or before the other starts. For example,
            // AIN0_RANGE spans 40000-40001 and AIN1_RANGE starts at 40002, so the pair passes.
            const bool apart = a.address + Registers(a.type) <= b.address ||
                               b.address + Registers(b.type) <= a.address;
            EXPECT_TRUE(apart) << a.name << " and " << b.name;
        }
    }
    EXPECT_EQ(nullptr, FindRegisterName("AIN8_RANGE"));
    EXPECT_EQ(nullptr, FindRegisterName("product_id"));
    EXPECT_EQ(nullptr, FindRegisterName(""));
    EXPECT_EQ(nullptr, FindRegisterName(nullptr));
}

}  // namespace
}  // namespace qdm
