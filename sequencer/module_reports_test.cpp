// Whole K5 runs through the runner with the real catalogue, the reporting tests
// real and every other test a stand-in, against the simulated K5 and the
// simulated test server: what a run uploads and leaves in the unit's flash.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/text.h"
#include "device/flash.h"
#include "dravlekm/QDM.h"
#include "k5/catalogue.h"
#include "k5/test_functions.h"
#include "run/catalogue.h"
#include "run/simulated_k5_test_util.h"
#include "sequencer/runner.h"
#include "station/server_test_util.h"
#include "station/test_functions.h"

namespace qdt {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kSerial = 450010002;
constexpr size_t kRecordSize = 1024;
constexpr size_t kSlotSize = 512;

class K5ReportRunTest : public testing_util::SimulatedK5Test {
  protected:
    Bytes Flash(uint32_t address, size_t length) {
        Bytes bytes(length);
        model.ReadFlash(address, bytes.data(), static_cast<uint32_t>(length));
        return bytes;
    }
    Bytes Slot(int slot) {
        return Flash(kCalibrationLogAddress + static_cast<uint32_t>(slot) * kSlotSize, kSlotSize);
    }

    LocalQdts qdts;
};

// The real K5 catalogue with stand-ins for every test but Open Dravlek, the
// server connection and the four reporting tests. A stand-in passes, except
// the one at g_fatalAt, which is Fatal.
TestResult* g_results = nullptr;
constexpr const char* kAccuracyText = "stand-in accuracy";
int32_t g_fatalAt = -1;

int StandIn(TestContext* context) {
    int32_t position = 0;
    while (g_results[position].status != kStatusRunning) ++position;
    context->serialNumber = kSerial;
    // The accuracy text is kept for the calibration log.
    if (std::strcmp(g_results[position].name, "Test AIn Accuracy") == 0) {
        CopyText(context->record.accResultText, kAccuracyText);
    }
    context->EL = position == g_fatalAt ? kStatusFatal : kStatusPassed;
    CopyText(context->Msg, position == g_fatalAt ? "stand-in failed" : "ok");
    return 0;
}

bool KeptInRun(TestFunction f) {
    for (TestFunction kept :
         {TestOpenDravlek, TestConnectToServer, TestSaveManufacturingInfo, TestReportCalibration,
          TestUpdateCalibrationLog, TestReportTestResults}) {
        if (f == kept) return true;
    }
    return false;
}

int StandInList(TestContext* context, TestResult* results, const char** moduleVersion) {
    GetTestListK5(context, results, moduleVersion);
    g_results = results;
    for (int32_t i = 0; i < context->testCount; ++i) {
        if (!KeptInRun(results[i].function)) results[i].function = StandIn;
    }
    return 0;
}

const ModuleRow kStandInRegistry[] = {{"GetTestList", kK5ModuleId, StandInList},
                                      {nullptr, 0, nullptr}};

struct RunCase {
    const char* name;
    uint32_t options;
    int32_t fatalAt;
    const char* verb;
    size_t lines;
    bool calibrationUploaded;
};

TEST_F(K5ReportRunTest, StationRunsReportTheLinesOfTheTestsThatRan) {
    const RunCase cases[] = {
        {"functional, complete", kFunctionalStationOptions, -1, "qtest", 20, false},
        {"functional, Fatal at the 8th test", kFunctionalStationOptions, 7, "qtest", 8, false},
        {"calibration, complete", kCalibrationStationOptions, -1, "test", 30, true},
        {"calibration, Fatal at the 8th test", kCalibrationStationOptions, 7, "test", 8, false},
        // A calibration run without the jig has no calibration log entry: only
        // its own row is left out.
        {"calibration run without a jig", kCalibrationStationOptions & ~kOptionTestJig, -1, "qtest",
         21, false},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        g_fatalAt = c.fatalAt;
        const size_t before = qdts.model.Uploads().size();
        TestRunner runner(&platform, c.options, kK5ModuleId, kStandInRegistry);
        qdts.Aim(&runner.context.server);
        runner.Run();

        std::vector<sim::QdtsUpload> uploads = qdts.model.Uploads();
        uploads.erase(uploads.begin(), uploads.begin() + static_cast<long>(before));
        ASSERT_EQ(c.calibrationUploaded ? 2u : 1u, uploads.size());
        if (c.calibrationUploaded) {
            EXPECT_EQ("cal", uploads[0].verb);
            EXPECT_EQ(43u, uploads[0].items.size());
        }
        const sim::QdtsUpload& results = uploads.back();
        EXPECT_EQ(c.verb, results.verb);
        EXPECT_EQ(kSerial, results.serialNumber);
        ASSERT_EQ(c.lines, results.items.size());
        for (size_t i = 0; i < c.lines; ++i) EXPECT_EQ(runner.lines[i], results.items[i]) << i;
        for (const std::string& item : results.items) {
            EXPECT_EQ(std::string::npos, item.find(kAccuracyText)) << item;
        }

        const int32_t last = runner.context.testCount - 1;
        EXPECT_EQ(kStatusPassed, runner.results[last].status) << runner.results[last].detail;
        EXPECT_EQ("Sent " + std::to_string(c.lines) + " results. ",
                  std::string(runner.results[last].detail));
        EXPECT_EQ(QDM_INVALID_HANDLE, QDM_Close(runner.context.usbHandle));
    }
    // The calibration runs left their records in the unit's flash: the
    // manufacturing record once, a log entry from each run.
    const Bytes record = Flash(kManufacturingAddress, kRecordSize);
    EXPECT_EQ(0, std::memcmp(record.data(), "K5 Manufacturing Info:\r\n", 24));
    EXPECT_EQ(0, std::memcmp(Slot(0).data(), "K5 Calibration Info:\r\n", 22));
    EXPECT_EQ(0, std::memcmp(Slot(1).data(), "K5 Calibration Info:\r\n", 22));
    // The complete run's entry holds the accuracy text the upload left out.
    const Bytes complete = Slot(1);
    EXPECT_NE(
        std::string::npos,
        std::string(complete.begin(), complete.end()).find("  Acc Result: stand-in accuracy\r\n"));
    EXPECT_EQ(Bytes(kSlotSize, 0xFF), Slot(2));
}

}  // namespace
}  // namespace qdt
