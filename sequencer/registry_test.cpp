/*
 * Checks test-list selection through the registry: the list each option mask gives, the reporting
 * index, the row include and exclude rule, which rows the results upload keeps, the fifty-row cap,
 * and registry lookup. Select runs a module's builder on a fresh context and gathers the row
 * names, reportIndex and version.
 */
#include "sequencer/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "k5/catalogue.h"
#include "k6/k6_module.h"
#include "run/catalogue.h"

namespace qdt {
namespace {

// A test function for rows that are only selected, never run.
int AnyTest(TestContext*) {
    return 0;
}

// The outcome of one builder call: row names in list order, reportIndex as the builder left it,
// and the version text.
struct Selection {
    std::vector<std::string> names;
    int32_t reportIndex;
    std::string version;
};

// reportIndex starts at -1, so a builder that never writes it shows -1 rather than 0. The rows are
// static and reused across calls, yet each selected row must come back NotRun with an empty
// detail.
Selection Select(uint32_t options, int32_t moduleId = kK5ModuleId) {
    TestContext context = {};
    context.options = options;
    context.reportIndex = -1;
    static TestResult results[kMaxTests];
    const char* version = nullptr;
    const ModuleRow* module = FindModule(kModuleRegistry, moduleId);
    EXPECT_NE(nullptr, module);
    EXPECT_EQ(0, module->getTestList(&context, results, &version));
    Selection s;
    for (int i = 0; i < context.testCount; ++i) {
        EXPECT_EQ(kStatusNotRun, results[i].status);
        EXPECT_STREQ("", results[i].detail);
        s.names.push_back(results[i].name);
    }
    s.reportIndex = context.reportIndex;
    // A builder that leaves version null yields an empty string here.
    s.version = version != nullptr ? version : "";
    return s;
}

TEST(CatalogueTest, FunctionalStationList) {
    Selection s = Select(kFunctionalStationOptions);
    std::vector<std::string> expected = {
        "QDtestK5 Version",   "Open Dravlek",           "Firmware Version",
        "Hardware Version",   "Read Config File",       "Connect to QDTest Server",
        "Check SD Card",      "Load web pages",         "Recovery Version",
        "Serial Number",      "Ethernet MAC",           "Check Calibration",
        "System Time",        "Startup DAQ Settings",   "Device Name",
        "Temperature Sensor", "DIO Short Test",         "WiFi Test",
        "Ethernet test",      "AIn Noise (16b counts)", "Report Test Results"};
    EXPECT_EQ(expected, s.names);
    // Report Test Results is the last of 21 rows, at zero-based position 20.
    EXPECT_EQ(20, s.reportIndex);
    EXPECT_EQ("QDtestK5 1.25", s.version);
}

TEST(CatalogueTest, CalibrationStationList) {
    Selection s = Select(kCalibrationStationOptions);
    std::vector<std::string> expected = {"QDtestK5 Version",
                                         "Open Dravlek",
                                         "Firmware Version",
                                         "Hardware Version",
                                         "Read Config File",
                                         "Connect to QDTest Server",
                                         "Read Test Jig Info",
                                         "Self Diagnostic",
                                         "Check SD Card",
                                         "Load Recovery Image",
                                         "Recovery Version",
                                         "Serial Number",
                                         "Ethernet MAC",
                                         "Check Calibration",
                                         "Vs and Current",
                                         "Vmux",
                                         "System Time",
                                         "Startup DAQ Settings",
                                         "Device Name",
                                         "Temperature Sensor",
                                         "DIO Jig Test",
                                         "DAC Test",
                                         "WiFi Test",
                                         "Ethernet test",
                                         "AIn Noise (16b counts)",
                                         "Calibrate",
                                         "Reset",
                                         "Test AIn Accuracy",
                                         "Save Manufacturing Info",
                                         "Report Calibraion",
                                         "Update Calibration Log",
                                         "Report Test Results"};
    EXPECT_EQ(expected, s.names);
    // Position 30 of these 32 rows is Update Calibration Log, one before the last row.
    EXPECT_EQ(30, s.reportIndex);
}

// Bit 0x400 gives the same four-row list whatever station bits are set with it. That list has no
// reporting test, so reportIndex is kNoReportIndex.
TEST(CatalogueTest, ShortCatalogueWhateverOtherBits) {
    std::vector<std::string> expected = {"QDtestK5 Version", "Open Dravlek", "Test DIO Operation",
                                         "Analog Test"};
    for (uint32_t options :
         {0x400u, 0x400u | kCalibrationStationOptions, 0x400u | kFunctionalStationOptions}) {
        Selection s = Select(options);
        EXPECT_EQ(expected, s.names) << std::hex << options;
        EXPECT_EQ(kNoReportIndex, s.reportIndex) << std::hex << options;
    }
}

TEST(CatalogueTest, FunctionalMaskWithJig) {
    // Twenty functional rows less DIO Short Test plus five jig rows; the reporting
    // test stays last.
    Selection s = Select(0x830000);
    EXPECT_EQ(25u, s.names.size());
    EXPECT_EQ("Report Test Results", s.names.back());
    EXPECT_EQ(24, s.reportIndex);
    auto has = [&](const char* name) {
        for (const auto& n : s.names)
            if (n == name) return true;
        return false;
    };
    EXPECT_FALSE(has("DIO Short Test"));
    for (const char* added :
         {"Read Test Jig Info", "Vmux", "DIO Jig Test", "DAC Test", "Test AIn Accuracy"}) {
        EXPECT_TRUE(has(added)) << added;
    }
}

TEST(CatalogueTest, NoWiFiUnitListsWiFiInstalledInstead) {
    Selection s = Select(0x940000);
    bool installed = false;
    bool wifiTest = false;
    for (const auto& n : s.names) {
        installed |= n == "WiFi Installed?";
        wifiTest |= n == "WiFi Test";
    }
    EXPECT_TRUE(installed);
    EXPECT_FALSE(wifiTest);
    EXPECT_EQ(kNoReportIndex, s.reportIndex);  // no test server bit: no reporting test
}

// The cases require the following: with 0x40000000 in include, every other include bit must be set
// in options; without it, any one include bit is enough. Any exclude bit set in options rejects
// the row, even when the include rule matches.
TEST(CatalogueTest, RowRuleTable) {
    struct Case {
        uint32_t include;
        uint32_t exclude;
        uint32_t options;
        bool wanted;
    };
    const Case cases[] = {
        {0x40030080, 0, 0x30080, true},
        {0x40030080, 0, 0x10080, false},
        {0x40030080, 0, 0x20080, false},
        {0x40030080, 0, 0x30000, false},
        {0x840000, 0, 0x800000, true},
        {0x840000, 0, 0x40000, true},
        {0x840000, 0, 0x10000, false},
        // The all-bits marker in the mask does not help a row to match.
        {0x40030080, 0, 0x40000080, false},
        {0x840000, 0, 0x40000000, false},
        // Any bit of the mask, high ones included, can exclude a row.
        {0x840000, 0x80000000, 0x80800000, false},
        {0x840000, 0x80000000, 0x00800000, true},
        {0x800000, 0x20000, 0x820000, false},
    };
    for (const Case& c : cases) {
        TestEntry row = {"row", kK5ModuleId, AnyTest, c.include, c.exclude, 0};
        EXPECT_EQ(c.wanted, RowWanted(row, c.options))
            << std::hex << c.include << " " << c.exclude << " " << c.options;
    }
}

// What each station build uploads after a complete run: its report's lines up
// to the rows flagged as not uploaded, which stand together at the end of its
// list (the K6 station has no results upload, and flags nothing).
TEST(CatalogueTest, UploadedRowsOfEachStationBuild) {
    const struct {
        const char* name;
        uint32_t options;
        int32_t moduleId;
        std::vector<std::string> notUploaded;  // the list's last rows
    } builds[] = {
        {"functional", kFunctionalStationOptions, kK5ModuleId, {"Report Test Results"}},
        {"calibration",
         kCalibrationStationOptions,
         kK5ModuleId,
         {"Update Calibration Log", "Report Test Results"}},
        {"K6", kCalibrationStationOptions, kK6ModuleId, {}},
    };
    for (const auto& build : builds) {
        SCOPED_TRACE(build.name);
        TestContext context = {};
        context.options = build.options;
        static TestResult results[kMaxTests];
        const char* version = nullptr;
        const ModuleRow* module = FindModule(kModuleRegistry, build.moduleId);
        ASSERT_NE(nullptr, module);
        // Every shown builder writes the list into the static rows and sets testCount on this
        // zeroed context.
        module->getTestList(&context, results, &version);
        // Every test ran; its line is its name.
        std::vector<std::string> texts;
        texts.reserve(context.testCount);
        for (int32_t i = 0; i < context.testCount; ++i) texts.push_back(results[i].name);
        char* lines[kMaxTests] = {};
        // Pointers go into the strings held by texts, which is not changed again while upload is
        // checked.
        for (int32_t i = 0; i < context.testCount; ++i) lines[i] = &texts[i][0];
        UploadRows upload;
        CollectUploadRows(results, lines, context.testCount, &upload);

        // For calibration, 32 rows less 2 flagged gives 30, the same count the calibration run's
        // upload expects; functional gives 21 - 1 = 20.
        const size_t kept = texts.size() - build.notUploaded.size();
        ASSERT_EQ(static_cast<int32_t>(kept), upload.count);
        EXPECT_EQ(build.notUploaded, std::vector<std::string>(texts.begin() + kept, texts.end()));
        // The kept lines must match in order from the start, so flagged rows may only form the
        // tail.
        for (size_t i = 0; i < kept; ++i) EXPECT_EQ(texts[i], upload.lines[i]) << i;
    }
}

TEST(CatalogueTest, HighBitsInMaskDoNotChangeSelection) {
    Selection plain = Select(kCalibrationStationOptions);
    // 0x40000000 is the include marker of the rule table; setting it in options leaves the
    // calibration list unchanged.
    Selection high = Select(kCalibrationStationOptions | 0x40000000);
    EXPECT_EQ(plain.names, high.names);
}

// Options 0 match no row, and the K5 builder still overwrites the -1 start with kNoReportIndex.
TEST(CatalogueTest, EmptySelectionHasNoReportingTest) {
    Selection s = Select(0);
    EXPECT_TRUE(s.names.empty());
    EXPECT_EQ(kNoReportIndex, s.reportIndex);
}

// Sixty rows all match 0x1, yet SelectTests returns 50. The extra 51st slot keeps its sentinel
// name, showing nothing is written past the cap.
TEST(CatalogueTest, SelectionStopsAtFifty) {
    std::vector<TestEntry> many(60, TestEntry{"t", kK5ModuleId, AnyTest, 0x1, 0, 0});
    many.push_back(TestEntry{nullptr, 0, nullptr, 0, 0, 0});
    TestResult results[kMaxTests + 1];
    results[kMaxTests].name = "sentinel";
    EXPECT_EQ(kMaxTests, SelectTests(many.data(), 0x1, results));
    EXPECT_STREQ("sentinel", results[kMaxTests].name);
}

TEST(CatalogueTest, RegistryFindsBothModules) {
    ASSERT_NE(nullptr, FindModule(kModuleRegistry, kK5ModuleId));
    ASSERT_NE(nullptr, FindModule(kModuleRegistry, kK6ModuleId));
    // No row has id 7, so the scan reaches the null-operation terminator and returns nullptr.
    EXPECT_EQ(nullptr, FindModule(kModuleRegistry, 7));
    Selection k6 = Select(kCalibrationStationOptions, kK6ModuleId);
    EXPECT_EQ((std::vector<std::string>{"Open Dravlek", "Calibrate"}), k6.names);
    EXPECT_EQ("QDtestK6 0.08", k6.version);
    EXPECT_EQ(-1, k6.reportIndex);  // the K6 builder leaves reportIndex alone
}

}  // namespace
}  // namespace qdt
