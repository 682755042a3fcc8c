// The records every test shares: the test context handed to each test function,
// the status codes, and the runner's record for one selected test.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "run/run_record.h"
#include "run/server_link.h"

namespace qdt {

// Status codes a test reports in EL.
enum TestStatus : int32_t {
    kStatusNotRun = 0,
    kStatusRunning = 1,
    kStatusPassed = 2,
    kStatusWarning = 3,
    kStatusError = 4,
    kStatusFatal = 5,
    kStatusSkipped = 6,
};

// The word printed for a status code; "?" for a code outside 0..6.
const char* StatusWord(int32_t status);

constexpr int kMaxTests = 50;
constexpr int kDetailSize = 200;
constexpr int kMsgSize = 500;
// reportIndex when no reporting test is selected.
constexpr int32_t kNoReportIndex = 0x10000000;

// The result lines of a run that go to the test server, in list order.
struct UploadRows {
    const char* lines[kMaxTests];
    int32_t count;
};

struct TestContext {
    const Platform* platform;  // the OS as the run reaches it: clocks, console, files, ports
    int32_t handle;
    int32_t usbHandle;
    int32_t ethernetHandle;
    int32_t wifiHandle;
    int32_t moduleId;
    uint32_t options;
    int32_t EL;
    double firmwareVersion;
    double bootstrapVersion;
    char Msg[kMsgSize];
    int32_t testCount;
    int32_t jigCode;
    int32_t jigType;
    double jigValues[6];
    ServerLink server;  // the test server connection; sock kNoServerSocket until connected
    bool isMax;
    bool hasWiFi;
    uint64_t serialNumber;
    int32_t reportIndex;
    char* resultLines[kMaxTests];
    UploadRows upload;  // the lines the results upload sends, kept by the runner
    RunRecord record;   // what this run has learned so far
};

// A context on platform with nothing learned yet: every field zero, and a
// server link over platform's sockets that is not connected.
inline TestContext EmptyContext(const Platform* platform) {
    TestContext context{};
    context.platform = platform;
    context.server = UnconnectedServerLink(platform);
    return context;
}

// EL Fatal with "Comm Error: " and the library code as "(%i)". Returns 1, the
// value a test returns on this path.
int ReportCommFailure(TestContext* context, int32_t code);

using TestFunction = int (*)(TestContext* context);

struct TestResult {
    const char* name;
    int32_t status;
    char detail[kDetailSize];
    TestFunction function;
    bool uploaded;  // the row's line belongs in the results upload (run/catalogue.h)
};

}  // namespace qdt
