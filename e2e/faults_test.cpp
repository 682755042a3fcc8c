// Full station runs against the simulated bench with faults switched on: the
// failing row, what the Fatal rule does to the rows after it, and what still
// reaches the test server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/bench_run_test_util.h"

namespace e2e {
namespace {

// One run's expectations: the scenario and extra lines to load, the program to run, the rows whose
// status and detail are pinned, and counts that cover every other row without naming it. A case
// therefore lists only the rows its fault changes.
struct FaultCase {
    const char* label;
    const char* base;   // shipped scenario
    const char* extra;  // lines added to it
    const char* program;
    std::vector<ExpectedRow> rows;  // rows that must read so (others: see below)
    const char* firstFailure;       // the first row not Passed
    int skipped;                    // rows "Skipped" by a late Fatal
    int notRun;                     // rows left "-" by an early Fatal
    const char* uploadVerb;         // results upload expected ("" for none)
    // Item count of that single results upload; ignored when uploadVerb is empty, since then no
    // results upload may appear at all.
    int uploadLines;
};

// gtest calls this to print a parameter in failure messages and test listings; printing only the
// label keeps them readable instead of a byte dump of the struct.
void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.label;
}

// Takes the bench and the Run helper from BenchRunTest, and one FaultCase per instantiated test
// through GetParam.
class FaultRunTest : public BenchRunTest, public ::testing::WithParamInterface<FaultCase> {};

// Each case loads its scenario and runs one station program, then checks the result in three
// passes: the pinned rows by name, a tally over every row, and the results uploads the server
// recorded.
TEST_P(FaultRunTest, ReportsTheFaultAndKeepsTheRules) {
    const FaultCase& c = GetParam();
    // The base scenario is loaded and the extra lines are added to it, e.g. "server.script =
    // mac=close" on top of good-unit in ServerClosesInTheMiddle.
    StartBench(c.base, c.extra);
    StationRun run = Run(c.program);
    // Every case here expects the failed verdict, whatever status its first non-Passed row has.
    EXPECT_EQ("** Failed **", run.overall);

    for (const ExpectedRow& expected : c.rows) {
        // Rows are looked up by name, so a pinned name the report lacks stops this test at the
        // ASSERT instead of passing unchecked.
        const ReportRow* row = run.Row(expected.name);
        ASSERT_NE(nullptr, row) << expected.name;
        EXPECT_EQ(expected.status, row->status) << expected.name;
        // regex_match needs the pattern to cover the whole detail, so pinned details escape dots
        // and parentheses and spell out trailing text such as the space after "Sent 10 results.".
        EXPECT_TRUE(std::regex_match(row->detail, std::regex(expected.detail)))
            << expected.name << ": \"" << row->detail << "\"";
    }
    // These tallies run over all rows, pinned or not, so rows a case does not pin are still held
    // to its counts and first failure.
    int skipped = 0;
    int notRun = 0;
    std::string firstFailure;
    for (const ReportRow& row : run.rows) {
        // The comparisons yield bool, which adds as 0 or 1.
        skipped += row.status == "Skipped";
        notRun += row.status == "-";
        // Any status other than exactly "Passed" counts, Warning and Error included; in DioShort
        // the first such row is "Check Calibration", ahead of the pinned "DIO Short Test" Error.
        if (firstFailure.empty() && row.status != "Passed") firstFailure = row.name;
        // A Skipped row must also carry "Skipped" as its detail, whereas the no-unit test below
        // expects "-" rows with an empty detail.
        if (row.status == "Skipped") {
            EXPECT_EQ("Skipped", row.detail);
        }
    }
    // firstFailure stays empty when every row passed; every case here names a row, so a fully
    // passing run fails this check.
    EXPECT_EQ(c.firstFailure, firstFailure);
    // In every case here one of skipped and notRun is zero: UnitUnplugged has 20 rows Skipped
    // after its Fatal, while UnknownFlashChip and OldFirmwareOnTheCalibrationStation leave 29 rows
    // at "-" after a Fatal at Firmware Version.
    EXPECT_EQ(c.skipped, skipped);
    EXPECT_EQ(c.notRun, notRun);

    // Only results uploads are counted; uploads under any other verb, such as "cal", are passed
    // over.
    int uploads = 0;
    for (const sim::QdtsUpload& upload : bench.server().Uploads()) {
        if (upload.verb != "test" && upload.verb != "qtest") continue;
        ++uploads;
        // Each results upload must use the case's verb, "test" from the calibration program and
        // "qtest" from the functional one in these cases.
        EXPECT_EQ(c.uploadVerb, upload.verb);
        // uploadLines is an int in the case table, cast here to match items.size().
        EXPECT_EQ(static_cast<size_t>(c.uploadLines), upload.items.size());
    }
    // An empty uploadVerb demands no results upload, anything else exactly one.
    // LongServerReplyThenRefusedUpload expects none even though its script answers qtest with
    // status 500, so an upload the server refused does not show up here.
    EXPECT_EQ(std::string(c.uploadVerb).empty() ? 0 : 1, uploads);
}

// Program names passed to Run: the calibration station and the functional station.
const char* const kCal = "qdtest-calibration";
const char* const kFun = "qdtest-functional";

// A hello reply longer than one receive whose tail reads as a reply of its own
// ("200"), then the server refuses the results upload.
const std::string kLongHelloThenRefusal =
    "server.script = hello=raw:200 " + std::string(495, 'A') + "200; qtest=status:500\n";

// Cases are named by label, so each label must be unique and usable as a gtest name. The counts
// trace the Fatal rule: a Fatal at Serial Number skips 18 later rows yet still uploads 12 results.
// One at Calibrate skips 4 and uploads 26, and one at Test AIn Accuracy skips 2 and uploads 28.
// Report Test Results itself may still end Fatal (ServerRefusesConnections) or Passed
// (UnitUnplugged).
INSTANTIATE_TEST_SUITE_P(
    Bench, FaultRunTest,
    ::testing::Values(
        // The unit goes away mid-run: the reporting tests still run and report.
        FaultCase{"UnitUnplugged",
                  "unit-unplugged",
                  "",
                  kCal,
                  {{"Load Recovery Image", "Fatal", "Comm Error: \\(1230\\)"},
                   {"Update Calibration Log", "Fatal", "Write Failed"},
                   {"Report Test Results", "Passed", "Sent 10 results\\. "}},
                  "Load Recovery Image",
                  20,
                  0,
                  "test",
                  10},
        FaultCase{"ServerRefusesConnections",
                  "server-down",
                  "",
                  kCal,
                  {{"Connect to QDTest Server", "Fatal", "Connection Error \\(3\\)"},
                   {"Update Calibration Log", "Passed", "Data written"},
                   {"Report Test Results", "Fatal", "Comm Error: \\(10\\)"}},
                  "Connect to QDTest Server",
                  24,
                  0,
                  "",
                  0},
        // The long reply is read whole: the refusal is the upload's answer.
        FaultCase{"LongServerReplyThenRefusedUpload",
                  "good-functional",
                  kLongHelloThenRefusal.c_str(),
                  kFun,
                  {{"Connect to QDTest Server", "Passed", "Connected to Server"},
                   {"Report Test Results", "Fatal", "Comm Error: \\(500\\)"}},
                  "Report Test Results",
                  0,
                  0,
                  "",
                  0},
        FaultCase{"ServerClosesInTheMiddle",
                  "good-unit",
                  "server.script = mac=close\n",
                  kCal,
                  {{"Serial Number", "Passed", "New Serial: 450010002"},
                   {"Ethernet MAC", "Fatal", "Failed to get MAC from QDTS"},
                   {"Report Test Results", "Fatal", "Comm Error: \\(3\\)"}},
                  "Ethernet MAC",
                  17,
                  0,
                  "",
                  0},
        FaultCase{"ServerRefusesASerialNumber",
                  "good-unit",
                  "server.script = serial=status:404\n",
                  kCal,
                  {{"Serial Number", "Fatal", "SN System Failure: 404"},
                   {"Report Test Results", "Passed", "Sent 12 results\\. "}},
                  "Serial Number",
                  18,
                  0,
                  "test",
                  12},
        FaultCase{"PresetFileGivesTheIdentity",
                  "good-unit",
                  "preset.Serial = 1AD2A4B9\npreset.MAC_L = 40012345\npreset.MAC_H = 5A1D\n"
                  "meter.absent = 1\n",
                  kCal,
                  {{"Serial Number", "Passed", "Reused Serial: 450012345"},
                   {"Ethernet MAC", "Passed", "MAC Written: 5A\\.1D\\.40\\.01\\.23\\.45"},
                   {"Calibrate", "Fatal", "HP34401A not found"}},
                  "Calibrate",
                  4,
                  0,
                  "test",
                  26},
        FaultCase{"NoMeter",
                  "no-meter",
                  "",
                  kCal,
                  {{"AIn Noise (16b counts)", "Passed", "Noise: [0-9.,]+"},
                   {"Calibrate", "Fatal", "HP34401A not found"},
                   {"Update Calibration Log", "Passed", "Data written"},
                   {"Report Test Results", "Passed", "Sent 26 results\\. "}},
                  "Calibrate",
                  4,
                  0,
                  "test",
                  26},
        FaultCase{"MeterStopsAnsweringDuringCalibration",
                  "good-unit",
                  "meter.silent_read_at = 5\n",
                  kCal,
                  {{"Calibrate", "Fatal", "HP Communication Failure"}},
                  "Calibrate",
                  4,
                  0,
                  "test",
                  26},
        // Calibrate takes 16 readings; from the 17th on, in Test AIn Accuracy,
        // the meter answers "+NAN": no reading, no pass.
        FaultCase{"MeterAnswersNaNDuringAccuracy",
                  "good-unit",
                  "meter.nan_reads_from = 17\n",
                  kCal,
                  {{"Calibrate", "Passed", "Cal Constants Written"},
                   {"Test AIn Accuracy", "Fatal", "HP Communication Failure"}},
                  "Test AIn Accuracy",
                  2,
                  0,
                  "test",
                  28},
        FaultCase{"UnitReadsNaNDuringAccuracy",
                  "good-unit",
                  "fault.nan_volts = 8\n",
                  kCal,
                  {{"Calibrate", "Passed", "Cal Constants Written"},
                   {"Test AIn Accuracy", "Fatal", "Acc Err: HS 0 nan, 0\\.010"}},
                  "Test AIn Accuracy",
                  2,
                  0,
                  "test",
                  28},
        // The unit refuses every write of the jig source's level from the accuracy
        // test's first (the 148th of the run) on, and holds a constant 0.076 % off:
        // the refusal fails the test with the unit's code; the constant alone is
        // caught by the measurement.
        FaultCase{"SourceLevelRefusedDuringAccuracy",
                  "good-unit",
                  "fault.refuse_write = 30014 148\nfault.cal_word_scale = 0 1.00076\n",
                  kCal,
                  {{"Calibrate", "Passed", "Cal Constants Written"},
                   {"Test AIn Accuracy", "Fatal", "Comm Error: \\(1303\\)"}},
                  "Test AIn Accuracy",
                  2,
                  0,
                  "test",
                  28},
        FaultCase{"SourceLevelRefusedFromTheFirstAccuracyPoint",
                  "good-unit",
                  "fault.refuse_write = 30014 149\nfault.cal_word_scale = 0 1.00076\n",
                  kCal,
                  {{"Test AIn Accuracy", "Fatal", "Comm Error: \\(1303\\)"}},
                  "Test AIn Accuracy",
                  2,
                  0,
                  "test",
                  28},
        FaultCase{"CalibrationConstantOffIsCaughtByAccuracy",
                  "good-unit",
                  "fault.cal_word_scale = 0 1.00076\n",
                  kCal,
                  {{"Test AIn Accuracy", "Fatal", "Acc Err: HS 0 0\\.028, 0\\.010"}},
                  "Test AIn Accuracy",
                  2,
                  0,
                  "test",
                  28},
        // A refused level during calibration (the run's 140th: range 0's plus point).
        FaultCase{"SourceLevelRefusedDuringCalibrate",
                  "good-unit",
                  "fault.refuse_write = 30014 140\n",
                  kCal,
                  {{"Calibrate", "Fatal", "Comm Error: \\(1303\\)"}},
                  "Calibrate",
                  4,
                  0,
                  "test",
                  26},
        FaultCase{"IdentityPageWriteFails",
                  "good-unit",
                  "fault.flash_write_page = 3C3000\n",
                  kCal,
                  {{"Serial Number", "Fatal", "Failed to write SN \\(2361\\)"}},
                  "Serial Number",
                  18,
                  0,
                  "test",
                  12},
        FaultCase{"DioShort",
                  "dio-short",
                  "unit.serial = 450012345\nunit.mac = 5A1D40012345\n",
                  kFun,
                  {{"Serial Number", "Passed", "Serial Number: 450012345"},
                   {"DIO Short Test", "Error", "Possible short DIO#: 5, 6"},
                   {"Report Test Results", "Passed", "Sent 20 results\\. "}},
                  "Check Calibration",
                  0,
                  0,
                  "qtest",
                  20},
        FaultCase{"JigCodeMismatch",
                  "good-unit",
                  "unit.jig_wired_code = 3\n",
                  kCal,
                  {{"Read Test Jig Info", "Fatal", "Code mismatch: \\(6,5,3\\)"}},
                  "Read Test Jig Info",
                  23,
                  0,
                  "test",
                  7},
        FaultCase{"UnknownFlashChip",
                  "good-unit",
                  "unit.flash_chip = 20 64\n",
                  kCal,
                  {{"Firmware Version", "Fatal", "Unknown flash chip: 20"}},
                  "Firmware Version",
                  0,
                  29,
                  "",
                  0},
        FaultCase{"OldFirmwareOnTheFunctionalStation",
                  "old-firmware",
                  "unit.jig = 0\n",
                  kFun,
                  {{"Firmware Version", "Warning",
                    "FW 1\\.0214, BS 0\\.9500, FC 200, FW 1\\.0215 Required"},
                   {"Hardware Version", "Warning", "HW 1\\.30"}},
                  "Firmware Version",
                  0,
                  0,
                  "qtest",
                  20},
        FaultCase{"OldFirmwareOnTheCalibrationStation",
                  "old-firmware",
                  "",
                  kCal,
                  {{"Firmware Version", "Fatal",
                    "FW 1\\.0214, BS 0\\.9500, FC 200, FW 1\\.0215 Required"}},
                  "Firmware Version",
                  0,
                  29,
                  "",
                  0},
        FaultCase{"SerialWrittenButUnitNotRestarted",
                  "good-unit",
                  "unit.pending_serial = 450012345\n",
                  kCal,
                  {{"Serial Number", "Fatal", "Power cycle the K5 and try again\\."}},
                  "Serial Number",
                  18,
                  0,
                  "test",
                  12},
        // A server one reply line ahead of the station, which then refuses the
        // results: the line too many is never taken as a reply, on either station.
        FaultCase{"LineTooManyAfterTheCalibrationReply",
                  "good-unit",
                  "server.script = cal=extra; test=raw:500 REJECTED\n",
                  kCal,
                  {{"Report Calibraion", "Passed", "Sent 43 cal points\\. "},
                   {"Report Test Results", "Fatal", "Comm Error: \\(14\\), unasked input \"200\""}},
                  "Report Test Results",
                  0,
                  0,
                  "",
                  0},
        FaultCase{"MacReplySentTwice",
                  "good-unit",
                  "server.script = mac=twice; test=raw:500 REJECTED\n",
                  kCal,
                  {{"Ethernet MAC", "Passed", "MAC Written: 5A\\.1D\\.40\\.00\\.20\\.01"},
                   {"Report Calibraion", "Fatal",
                    "Comm Error: \\(14\\), unasked input \"200 0x5A1D40002001\""},
                   {"Update Calibration Log", "Passed", "Data written"},
                   {"Report Test Results", "Fatal", "Comm Error: \\(3\\)"}},
                  "Report Calibraion",
                  0,
                  0,
                  "",
                  0},
        FaultCase{"HelloReplySentTwiceToTheCalibrationStation",
                  "good-unit",
                  "server.script = hello=twice; test=raw:500 REJECTED\n",
                  kCal,
                  {{"Connect to QDTest Server", "Passed", "Connected to Server"},
                   {"Serial Number", "Fatal", "SN System Failure: 14, unasked input \"200\""},
                   {"Report Test Results", "Fatal", "Comm Error: \\(3\\)"}},
                  "Serial Number",
                  18,
                  0,
                  "",
                  0},
        FaultCase{"HelloReplySentTwiceForASerialisedUnit",
                  "good-unit",
                  "unit.serial = 450012345\nunit.mac = 5A1D40012345\n"
                  "server.script = hello=twice; test=raw:500 REJECTED\n",
                  kCal,
                  {{"Serial Number", "Passed", "Serial Number: 450012345"},
                   {"Report Calibraion", "Fatal", "Comm Error: \\(14\\), unasked input \"200\""},
                   {"Update Calibration Log", "Passed", "Data written"},
                   {"Report Test Results", "Fatal", "Comm Error: \\(3\\)"}},
                  "Report Calibraion",
                  0,
                  0,
                  "",
                  0},
        FaultCase{"HelloReplySentTwiceToTheFunctionalStation",
                  "good-functional",
                  "server.script = hello=twice; qtest=raw:500 REJECTED\n",
                  kFun,
                  {{"Connect to QDTest Server", "Passed", "Connected to Server"},
                   {"Report Test Results", "Fatal", "Comm Error: \\(14\\), unasked input \"200\""}},
                  "Report Test Results",
                  0,
                  0,
                  "",
                  0},
        // Server values wider than their field are refused, not cut down.
        FaultCase{
            "ServerSerialWiderThan32Bits",
            "good-unit",
            "server.script = serial=raw:200 0x11AD29B92\n",
            kCal,
            {{"Serial Number", "Fatal", "SN System Failure: 13, bad reply \"200 0x11AD29B92\""}},
            "Serial Number",
            18,
            0,
            "test",
            12},
        FaultCase{"ServerMacWiderThan48Bits",
                  "good-unit",
                  "server.script = mac=raw:200 0xFFFF5A1D40002001\n",
                  kCal,
                  {{"Serial Number", "Passed", "New Serial: 450010002"},
                   {"Ethernet MAC", "Fatal",
                    "Failed to get MAC from QDTS, bad reply \"200 0xFFFF5A1D40002001\""}},
                  "Ethernet MAC",
                  17,
                  0,
                  "test",
                  13}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.label; });

// Without a unit, both programs stop at Open Dravlek: the first row passes, the second is Fatal,
// and every row after it stays at "-" with no detail. So no reporting row runs and nothing is
// uploaded.
TEST_F(BenchRunTest, NoUnitEndsTheRunAtOpenDravlek) {
    StartBench("no-unit");
    // Both programs run on the one bench started above, with no restart between them.
    for (const char* program : {"qdtest-functional", "qdtest-calibration"}) {
        StationRun run = Run(program);
        EXPECT_EQ("** Failed **", run.overall);
        // At least three rows, so rows[0] and rows[1] exist and the loop below checks one later
        // row or more.
        ASSERT_GE(run.rows.size(), 3u);
        // The row before Open Dravlek needs no unit and passes.
        EXPECT_EQ("Passed", run.rows[0].status);
        EXPECT_EQ("Open Dravlek", run.rows[1].name);
        EXPECT_EQ("Fatal", run.rows[1].status);
        EXPECT_EQ("No Dravleks found (1227)", run.rows[1].detail);
        // Rows from index 2 on were never run.
        for (size_t i = 2; i < run.rows.size(); ++i) {
            EXPECT_EQ("-", run.rows[i].status) << run.rows[i].name;
            EXPECT_EQ("", run.rows[i].detail) << run.rows[i].name;
        }
    }
    // Holds for both runs together: neither sent anything to the server, unlike the later Fatals
    // in the cases above, whose reporting rows still upload.
    EXPECT_TRUE(bench.server().Uploads().empty());
}

}  // namespace
}  // namespace e2e
