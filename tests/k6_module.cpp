/*
 * Defines the K6 test catalogue, which ends with an all-null entry, and builds the test list from
 * it as selected by the context options. It hands back a version string such as "QDtestK6 0.08".
 */
#include "tests/k6_module.h"

#include "sequencer/test_functions.h"
#include "sequencer/text.h"

namespace qdt {

namespace {
constexpr double kK6ModuleVersion = 0.08;
}

const TestEntry kK6Catalogue[] = {
    {"Open Dravlek", kK6ModuleId, TestOpenDravlekK6, 0x840400, 0},
    {"Calibrate", kK6ModuleId, TestCalibrateK6, 0x40000080, 0},
    {nullptr, 0, nullptr, 0, 0},
};

int GetTestListK6(TestContext* context, TestResult* results, const char** moduleVersion) {
    // This is static so that the pointer returned through moduleVersion stays valid after the call
    // returns, and each call rewrites it.
    static char version[256];
    context->testCount = SelectTests(kK6Catalogue, context->options, results);
    char number[64];
    CopyText(version, "QDtestK6 ");
    Format64(number, "%0.02f", kK6ModuleVersion);
    AppendText(version, number);
    *moduleVersion = version;
    return 0;
}

}  // namespace qdt
