// The test runner: selects the tests of one module for the station option mask,
// runs them in order with the Fatal and skip rules, and prints the results table.
#pragma once

#include <cstdint>

#include "run/context.h"
#include "sequencer/registry.h"

namespace qdt {

// A Fatal before this position ends the run; from it on, tests are skipped instead.
constexpr int32_t kFatalCutOff = 3;
constexpr int kNameColumnWidth = 28;
constexpr int kStatusColumnWidth = 12;

class TestRunner {
  public:
    // Selects the tests and prints the first report. The run reaches the OS
    // through platform, which must outlive the runner.
    TestRunner(const Platform* platform, uint32_t options, int32_t moduleId = kK5ModuleId,
               const ModuleRow* registry = kModuleRegistry);
    TestRunner(const TestRunner&) = delete;
    TestRunner& operator=(const TestRunner&) = delete;

    // Runs the selected tests and prints the final report. Returns 0.
    int Run();
    // Prints the whole results table.
    void PrintReport();
    // True when the run ended with "** Passed **".
    bool Passed() const;

    TestContext context;
    TestResult results[kMaxTests];
    char lines[kMaxTests][kDetailSize];
    char overall[kDetailSize];
    const char* moduleVersion;

  private:
    void FinishTest(int32_t index);

    bool moduleFound_;
};

// Program entry for a station build on platform: console, library version,
// clock-divider check, one run, then waits for one character. Returns the exit code 0.
int StationMain(const Platform& platform, uint32_t options, int32_t moduleId = kK5ModuleId);

}  // namespace qdt
