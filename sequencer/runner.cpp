/*
 * Runs one station's tests and keeps the console report current. The constructor zeroes the
 * TestContext, finds the module row for moduleId and lets its list function fill the results
 * array, test count, reporting index and version text, then prints the first report. Run calls
 * each selected test function in order through that shared context, and FinishTest copies each
 * test's EL and Msg into its result row, its formatted line and the upload rows. A Fatal result
 * either ends the run or skips tests up to the reporting index. PrintReport redraws the whole
 * table after each change, and StationMain wraps one run in console setup and a final keypress.
 */
#include "sequencer/runner.h"

#include <cstring>

#include "base/text.h"
#include "dravlekm/QDM.h"
#include "platform/console.h"
#include "platform/env.h"
#include "run/catalogue.h"
#include "sequencer/clock_divider.h"
#include "station/server.h"

namespace qdt {

namespace {
constexpr int kReportBlankLines = 20;
}  // namespace

TestRunner::TestRunner(const Platform* platform, uint32_t options, int32_t moduleId,
                       const ModuleRow* registry)
    : moduleVersion("") {
    // Every context field starts zeroed, so a reader of a field whose setter was
    // skipped sees "nothing" (no server link, serial 0) rather than garbage.
    std::memset(&context, 0, sizeof context);
    std::memset(results, 0, sizeof results);
    std::memset(lines, 0, sizeof lines);
    context.platform = platform;
    context.server = UnconnectedServerLink(platform);
    context.moduleId = moduleId;
    context.options = options;
    context.reportIndex = kNoReportIndex;

    const ModuleRow* module = FindModule(registry, moduleId);
    moduleFound_ = module != nullptr;
    if (moduleFound_) {
        // The row's list function fills context.testCount, context.reportIndex, the results rows
        // and moduleVersion.
        module->getTestList(&context, results, &moduleVersion);
    } else {
        // No list can be built; the run will say so rather than report an empty pass.
        context.testCount = 0;
        moduleVersion = "no test module for this station";
    }
    CopyText(overall, "Not yet run");
    // Clamps the count into 0..kMaxTests so every loop over results and lines stays inside the
    // arrays.
    if (context.testCount > kMaxTests) context.testCount = kMaxTests;
    if (context.testCount < 0) context.testCount = 0;
    PrintReport();

    // These are cleared after the list function has run, so nothing it stored there carries into
    // the run; resultLines stay null until FinishTest fills them.
    context.handle = 0;
    context.usbHandle = 0;
    context.ethernetHandle = 0;
    context.wifiHandle = 0;
    for (char*& line : context.resultLines) line = nullptr;
}

bool TestRunner::Passed() const {
    return std::strcmp(overall, "** Passed **") == 0;
}

int TestRunner::Run() {
    if (!moduleFound_) {
        // Nothing could be selected, which is not a pass.
        CopyText(overall, "** Failed **");
        PrintReport();
        context.platform->env->SocketCleanup();
        return 0;
    }
    CopyText(overall, "** In Progress **");
    bool passed = true;
    int32_t i = 0;
    while (i < context.testCount) {
        TestResult& result = results[i];
        result.status = kStatusRunning;
        PrintReport();
        Print(context.platform->env, "Running Test\r\n");
        CopyText(result.detail, "All functions must fill Msg and EL");
        // EL and Msg are not reset between tests, so a test that sets neither inherits the
        // previous test's level and text.
        result.function(&context);
        Print(context.platform->env, "Test Complete\r\n");
        FinishTest(i);

        // Any level other than Passed fails the run, a Warning included, but only Fatal changes
        // which tests run.
        if (context.EL != kStatusPassed) passed = false;
        if (context.EL == kStatusFatal) {
            // Worked example: Fatal at 3 with reportIndex 7 and 9 tests marks 4..6 Skipped and
            // continues at 7; with reportIndex 2 nothing is skipped and the run goes on at 4.
            if (i < kFatalCutOff) break;
            int32_t next = i + 1;
            for (int32_t j = i + 1; j < context.reportIndex && j < context.testCount; ++j) {
                results[j].status = kStatusSkipped;
                CopyText(results[j].detail, "Skipped");
            }
            i = context.reportIndex > next ? context.reportIndex : next;
            continue;
        }
        ++i;
    }
    CopyText(overall, passed ? "** Passed **" : "** Failed **");
    PrintReport();
    // The run's server link ends with the run, before the socket layer is cleaned up.
    Disconnect(&context.server);
    context.platform->env->SocketCleanup();
    return 0;
}

void TestRunner::FinishTest(int32_t index) {
    TestResult& result = results[index];
    CopyText(result.detail, context.Msg);
    result.status = context.EL;
    // FormatText is bounded by the line buffer, so a long detail is cut, as the tests show with
    // 199 characters kept.
    FormatText(lines[index], sizeof lines[index], "%s : %s : %s", result.name,
               StatusWord(context.EL), result.detail);
    context.resultLines[index] = lines[index];
    // Rebuilt from every line so far, so the next test sees the upload rows of the tests before
    // it.
    CollectUploadRows(results, context.resultLines, context.testCount, &context.upload);
}

void TestRunner::PrintReport() {
    Env* env = context.platform->env;
    for (int i = 0; i < kReportBlankLines; ++i) Print(env, "\r\n");
    Print(env, "QDTest %0.02f, ", kFrameworkVersion);
    Print(env, "%s", moduleVersion != nullptr ? moduleVersion : "");
    Print(env, "\r\nOverall Result:           ");
    Print(env, "%s", overall);
    Print(env, "\r\n\r\n");
    Print(env, "-TEST-                      -RESULT-    -DETAILS-\r\n");
    for (int32_t i = 0; i < context.testCount; ++i) {
        // Name and status are padded to fixed widths; a name exactly kNameColumnWidth long runs
        // straight into the status column.
        Print(env, " %-*s%-*s%s\r\n", kNameColumnWidth, results[i].name, kStatusColumnWidth,
              StatusWord(results[i].status), results[i].detail);
    }
}

int StationMain(const Platform& platform, uint32_t options, int32_t moduleId) {
    Env* env = platform.env;
    env->PlaceConsole(0, 0, 840, 680);
    double libraryVersion = 0.0;
    QDM_ReadLibraryConfigS("QDM_LIBRARY_VERSION", &libraryVersion);
    Print(env, "QDM Version = %f\r\n\r\n", libraryVersion);
    RunClockDividerCheck(env);
    {
        // The runner lives only in this block, so it is gone before the prompt is printed.
        TestRunner runner(&platform, options, moduleId);
        runner.Run();
    }
    Print(env, "Press Enter key to continue");
    // End of input (no terminal) ends the program as Enter would.
    env->ReadConsoleChar();
    return 0;
}

}  // namespace qdt
