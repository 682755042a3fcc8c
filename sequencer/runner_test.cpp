/*
 * Exercises TestRunner against a scripted module whose twelve test functions record each call and
 * the upload rows they were handed, then set EL and Msg from g_steps. ScriptedList selects from
 * g_catalogue with SelectTests and sets the reporting index, and kScriptedRegistry offers it as
 * module 9. All of this is global state, so the fixture's Script rewrites it before each runner is
 * built. The cases check call order, Fatal and skip rules, inherited levels and text, truncation,
 * and the exact console bytes captured by FakeEnv.
 */
#include "sequencer/runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "platform/fake_platform.h"

namespace qdt {
namespace {

// What scripted test i does when called.
struct Step {
    int32_t el;       // -1: leave EL as it is
    const char* msg;  // nullptr: leave Msg as it is
};

// Bounds g_steps, g_names and the scripted functions; Script's count must not exceed it.
constexpr int kScripted = 12;
Step g_steps[kScripted];
std::vector<int> g_calls;
// The upload rows each scripted test was handed, one text per call.
std::vector<std::string> g_uploadSeen;
// ScriptedList copies this into the context, so set it before building a runner.
int32_t g_reportIndex = kNoReportIndex;
// One entry more than the scripted tests, so a zeroed entry always follows the last one Script
// fills.
TestEntry g_catalogue[kScripted + 1];
const char* g_names[kScripted] = {"T0", "T1", "T2", "T3", "T4",  "T5",
                                  "T6", "T7", "T8", "T9", "T10", "T11"};

template <int I>
int Scripted(TestContext* context) {
    g_calls.push_back(I);
    std::string seen;
    // The rows are captured before the step's level and text are applied, joined with ";", for
    // example "T0 : Passed : ok;".
    for (int32_t i = 0; i < context->upload.count; ++i)
        seen += std::string(context->upload.lines[i]) + ";";
    g_uploadSeen.push_back(seen);
    if (g_steps[I].el >= 0) context->EL = g_steps[I].el;
    if (g_steps[I].msg != nullptr) CopyText(context->Msg, g_steps[I].msg);
    return 0;
}

const TestFunction kScriptedFunctions[kScripted] = {
    Scripted<0>, Scripted<1>, Scripted<2>, Scripted<3>, Scripted<4>,  Scripted<5>,
    Scripted<6>, Scripted<7>, Scripted<8>, Scripted<9>, Scripted<10>, Scripted<11>};

// Returns 0 after selecting by the runner's option mask and reporting the fixed version text.
int ScriptedList(TestContext* context, TestResult* results, const char** version) {
    context->testCount = SelectTests(g_catalogue, context->options, results);
    context->reportIndex = g_reportIndex;
    *version = "Scripted 1.00";
    return 0;
}

// Module id 9 matches the moduleId each test passes; the null row ends the registry.
const ModuleRow kScriptedRegistry[] = {{"GetTestList", 9, ScriptedList}, {nullptr, 0, nullptr}};

class RunnerTest : public ::testing::Test {
  protected:
    void SetUp() override { Script(kScripted); }

    // Sets up count passing tests named T0.. with the given reporting position.
    void Script(int count, int32_t reportIndex = kNoReportIndex) {
        g_calls.clear();
        g_uploadSeen.clear();
        g_reportIndex = reportIndex;
        // Clears every entry, the spare one included, so a longer earlier script leaves no stale
        // tests behind.
        for (int i = 0; i <= kScripted; ++i) g_catalogue[i] = TestEntry{};
        for (int i = 0; i < count; ++i) {
            g_steps[i] = Step{kStatusPassed, "ok"};
            // Each entry uses option mask 0x1, which the runners below pass, so every scripted
            // test is selected.
            g_catalogue[i] = TestEntry{g_names[i], 9, kScriptedFunctions[i], 0x1, 0, 0};
        }
    }

    // Searches again from one past each hit, so overlapping occurrences are counted too.
    static int Count(const std::string& haystack, const std::string& needle) {
        int n = 0;
        for (size_t at = haystack.find(needle); at != std::string::npos;
             at = haystack.find(needle, at + 1))
            ++n;
        return n;
    }

    FakeEnv env;
    Platform platform = PlatformWith(&env);
};

// Each line reads name, status word and detail joined by " : ", and the socket layer is cleaned up
// once.
TEST_F(RunnerTest, AllPassingRunPasses) {
    Script(4);
    TestRunner runner(&platform, 0x1, 9, kScriptedRegistry);
    runner.Run();
    EXPECT_STREQ("** Passed **", runner.overall);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), g_calls);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(kStatusPassed, runner.results[i].status);
        ASSERT_NE(nullptr, runner.context.resultLines[i]);
    }
    EXPECT_STREQ("T2 : Passed : ok", runner.context.resultLines[2]);
    EXPECT_EQ(1, env.socketCleanups);
}

// Fatal at positions 0, 1 and 2, all below kFatalCutOff, stops the run even though reportIndex 5
// is set.
TEST_F(RunnerTest, FatalInFirstThreeEndsRun) {
    for (int fatalAt = 0; fatalAt < 3; ++fatalAt) {
        Script(6, 5);
        g_steps[fatalAt] = Step{kStatusFatal, "dead"};
        TestRunner runner(&platform, 0x1, 9, kScriptedRegistry);
        runner.Run();
        EXPECT_EQ(static_cast<size_t>(fatalAt + 1), g_calls.size()) << fatalAt;
        EXPECT_STREQ("** Failed **", runner.overall);
        for (int j = fatalAt + 1; j < 6; ++j) {
            // Tests after the stop keep the constructor's state: not run, empty detail, no line.
            EXPECT_EQ(kStatusNotRun, runner.results[j].status) << fatalAt << " " << j;
            EXPECT_STREQ("", runner.results[j].detail);
            EXPECT_EQ(nullptr, runner.context.resultLines[j]);
        }
    }
}

// Fatal at 3 with reportIndex 7 skips 4..6 and resumes at 7, so 7 and 8 still run.
TEST_F(RunnerTest, LateFatalSkipsUpToReportingTest) {
    Script(9, 7);
    g_steps[3] = Step{kStatusFatal, "dead"};
    TestRunner runner(&platform, 0x1, 9, kScriptedRegistry);
    runner.Run();
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 7, 8}), g_calls);
    for (int j = 4; j < 7; ++j) {
        EXPECT_EQ(kStatusSkipped, runner.results[j].status);
        EXPECT_STREQ("Skipped", runner.results[j].detail);
        EXPECT_EQ(nullptr, runner.context.resultLines[j]);
    }
    EXPECT_STREQ("** Failed **", runner.overall);
}

// Each test is handed the upload rows of the tests before it: a reporting test
// at the end, flagged not uploaded, gets the lines up to the first skipped test.
TEST_F(RunnerTest, ReportingTestIsHandedTheRowsBeforeTheGap) {
    Script(6, 5);
    // The reporting test is flagged as not uploaded, so its own line never joins the rows.
    g_catalogue[5].rowFlags = kRowNotUploaded;
    g_steps[3] = Step{kStatusFatal, "dead"};
    TestRunner runner(&platform, 0x1, 9, kScriptedRegistry);
    runner.Run();
    ASSERT_EQ((std::vector<int>{0, 1, 2, 3, 5}), g_calls);
    EXPECT_EQ("", g_uploadSeen[0]);
    EXPECT_EQ("T0 : Passed : ok;", g_uploadSeen[1]);
    // g_uploadSeen[4] belongs to the fifth call, test 5; test 3's Fatal line is among its rows.
    EXPECT_EQ("T0 : Passed : ok;T1 : Passed : ok;T2 : Passed : ok;T3 : Fatal : dead;",
              g_uploadSeen[4]);
    // Its own line is not added once it has run.
    EXPECT_EQ(4, runner.context.upload.count);
}

TEST_F(RunnerTest, LateFatalWithReportingTestNextOrEarlierSkipsNothing) {
    struct Case {
        int32_t fatalAt;
        int32_t reportIndex;
    };
    // A reporting index of 5 (the next test), 4 (the Fatal one) or 2 (earlier) leaves an empty
    // skip range, so all seven run.
    for (Case c : {Case{4, 5}, Case{4, 4}, Case{4, 2}}) {
        Script(7, c.reportIndex);
        g_steps[c.fatalAt] = Step{kStatusFatal, "dead"};
        TestRunner runner(&platform, 0x1, 9, kScriptedRegistry);
        runner.Run();
        EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6}), g_calls) << c.reportIndex;
        for (int j = 0; j < 7; ++j) EXPECT_NE(kStatusSkipped, runner.results[j].status);
    }
}

// With no reporting test, every test after the Fatal one is marked Skipped and none is called.
TEST_F(RunnerTest, LateFatalWithoutReportingTestSkipsTheRest) {
    Script(6, kNoReportIndex);
    g_steps[3] = Step{kStatusFatal, "dead"};
    TestRunner runner(&platform, 0x1, 9, kScriptedRegistry);
    runner.Run();
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), g_calls);
    EXPECT_EQ(kStatusSkipped, runner.results[4].status);
    EXPECT_EQ(kStatusSkipped, runner.results[5].status);
}

// With no tests the pass flag is never cleared, so an empty selection passes.
TEST_F(RunnerTest, EmptySelectionPasses) {
    Script(0);
    TestRunner runner(&platform, 0x1, 9, kScriptedRegistry);
    runner.Run();
    EXPECT_STREQ("** Passed **", runner.overall);
    EXPECT_TRUE(g_calls.empty());
}

// Module 42 is not in the registry, so the run fails without calling anything.
TEST_F(RunnerTest, UnknownModuleFails) {
    TestRunner runner(&platform, 0x1, 42, kScriptedRegistry);
    runner.Run();
    EXPECT_STREQ("** Failed **", runner.overall);
    EXPECT_TRUE(g_calls.empty());
}

// A Warning does not stop the run, but the overall result is Failed.
TEST_F(RunnerTest, OneWarningFailsTheRun) {
    Script(5);
    g_steps[2] = Step{kStatusWarning, "meh"};
    TestRunner runner(&platform, 0x1, 9, kScriptedRegistry);
    runner.Run();
    EXPECT_EQ(5u, g_calls.size());
    EXPECT_STREQ("** Failed **", runner.overall);
}

TEST_F(RunnerTest, TestThatSetsNothingInheritsLevelAndText) {
    Script(3);
    g_steps[0] = Step{kStatusWarning, "first"};
    // Test 1 sets nothing and takes test 0's Warning and "first"; test 2 sets only its text and
    // keeps the level.
    g_steps[1] = Step{-1, nullptr};
    g_steps[2] = Step{-1, "own text"};
    TestRunner runner(&platform, 0x1, 9, kScriptedRegistry);
    runner.Run();
    EXPECT_EQ(kStatusWarning, runner.results[1].status);
    EXPECT_STREQ("first", runner.results[1].detail);
    EXPECT_EQ(kStatusWarning, runner.results[2].status);
    EXPECT_STREQ("own text", runner.results[2].detail);
}

TEST_F(RunnerTest, DetailAndLineCutAt199) {
    Script(1);
    std::string longMsg(300, 'm');
    // A 300-character message is cut to 199 in the detail, and the formatted line is cut to 199 as
    // well.
    g_steps[0] = Step{kStatusPassed, longMsg.c_str()};
    TestRunner runner(&platform, 0x1, 9, kScriptedRegistry);
    runner.Run();
    EXPECT_EQ(std::string(199, 'm'), runner.results[0].detail);
    std::string line = runner.context.resultLines[0];
    EXPECT_EQ(199u, line.size());
    EXPECT_EQ(0u, line.find("T0 : Passed : mmm"));
}

// The report is printed once by the constructor, once before each of the five tests and once at
// the end.
TEST_F(RunnerTest, ReportPrintedCountPlusTwoTimes) {
    Script(5);
    TestRunner runner(&platform, 0x1, 9, kScriptedRegistry);
    runner.Run();
    EXPECT_EQ(5 + 2, Count(env.console, "-TEST-                      -RESULT-    -DETAILS-\r\n"));
    EXPECT_EQ(5, Count(env.console, "Running Test\r\nTest Complete\r\n"));
}

TEST_F(RunnerTest, ReportBytes) {
    Script(2);
    g_catalogue[0].name = "A name of exactly 28 chars..";
    g_catalogue[1].name = "Short";
    g_steps[1] = Step{kStatusWarning, "detail"};
    TestRunner runner(&platform, 0x1, 9, kScriptedRegistry);
    // Clearing the console after construction drops the first report, so the tail compared below
    // is the final one.
    env.console.clear();
    runner.Run();
    std::string blank;
    for (int i = 0; i < 20; ++i) blank += "\r\n";
    // The 28-character name fills its column, so "Passed" follows it with no space.
    std::string expected = blank +
                           "QDTest 0.65, Scripted 1.00\r\n"
                           "Overall Result:           ** Failed **\r\n\r\n"
                           "-TEST-                      -RESULT-    -DETAILS-\r\n"
                           " A name of exactly 28 chars..Passed      ok\r\n"
                           " Short                       Warning     detail\r\n";
    ASSERT_GE(env.console.size(), expected.size());
    EXPECT_EQ(expected, env.console.substr(env.console.size() - expected.size()));
}

// Before Run, the constructor's report shows "Not yet run" and a "-" status for each test.
TEST_F(RunnerTest, FirstReportShowsEveryTestNotRun) {
    Script(1);
    TestRunner runner(&platform, 0x1, 9, kScriptedRegistry);
    EXPECT_NE(std::string::npos, env.console.find("Overall Result:           Not yet run\r\n"));
    EXPECT_NE(std::string::npos, env.console.find(" T0                          -           \r\n"));
}

TEST_F(RunnerTest, ContextStartsZeroedWithHandlesClear) {
    Script(1);
    // Options are stored unchanged; the serial number is 0 from the zeroing, and the server link
    // starts unconnected.
    TestRunner runner(&platform, 0x1234, 9, kScriptedRegistry);
    EXPECT_EQ(kNoServerSocket, runner.context.server.sock);
    EXPECT_EQ(0u, runner.context.serialNumber);
    EXPECT_EQ(0x1234u, runner.context.options);
    EXPECT_EQ(9, runner.context.moduleId);
    EXPECT_EQ(0, runner.context.handle);
}

// Uses the default module and registry with no device on FakeEnv, so the run fails, and the prompt
// is the last output.
TEST(StationMainTest, StartupSequenceAndEndOfInput) {
    FakeEnv env;
    const Platform platform = PlatformWith(&env);
    EXPECT_EQ(0, StationMain(platform, kFunctionalStationOptions));
    const std::string& out = env.console;
    EXPECT_EQ(1, env.placements);
    EXPECT_EQ(840, env.lastPlacement[2]);
    EXPECT_EQ(680, env.lastPlacement[3]);
    EXPECT_EQ(0u, out.find("QDM Version = 1.010000\r\n\r\nTest 0.000, "));
    EXPECT_NE(std::string::npos, out.find("No Dravleks found (1227)"));
    EXPECT_NE(std::string::npos, out.find("Overall Result:           ** Failed **"));
    const std::string tail = "Press Enter key to continue";
    EXPECT_EQ(out.size() - tail.size(), out.rfind(tail));
}

}  // namespace
}  // namespace qdt
