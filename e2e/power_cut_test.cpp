// Power cuts in the middle of the station's flash writes, each followed by a
// second run on the same flash (kept in a file, as the unit keeps it through a
// power cycle): the first run must not pass the interrupted step, the second
// must notice what the cut left, never pass it, and leave the unit good.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "e2e/bench_run_test_util.h"
#include "e2e/unit_flash.h"
#include "sim/upgrade_image.h"

namespace e2e {
namespace {

struct PowerCutCase {
    const char* label;
    const char* base;                    // shipped scenario, both runs
    const char* cut;                     // scenario lines of the first run
    const char* program;                 // station build
    const char* interrupted;             // the row the cut hits
    std::vector<ExpectedRow> secondRun;  // rows of the second run that must read so
};

void PrintTo(const PowerCutCase& c, std::ostream* out) {
    *out << c.label;
}

// Runs on one unit whose flash is kept in a file of the test's directory.
class FlashFileRuns {
  protected:
    void MakeDirectory() {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir = FreshDirectory(name);
    }

    // Starts a bench from the shipped scenario base (none when null) plus extra
    // lines on the shared flash file, runs the program, stops the bench.
    StationRun RunOn(sim::Bench* bench, const char* base, const std::string& extra,
                     const char* program) {
        sim::Scenario scenario;
        std::string error;
        if (base != nullptr) {
            EXPECT_EQ(0, sim::LoadScenario(ScenarioPath(base), &scenario, &error)) << error;
        }
        EXPECT_EQ(0, sim::ParseScenario(extra, &scenario, &error)) << error;
        sim::BenchConfig config;
        config.workDir = dir + "/work";
        config.flashFile = dir + "/flash.bin";
        StationRun run;
        if (bench->Start(config, scenario, &error) != 0) {
            ADD_FAILURE() << error;
            return run;
        }
        run = RunStation(program, *bench, config.workDir, kRunTimeoutSeconds);
        EXPECT_TRUE(run.finished) << program << " did not end";
        return run;
    }

    static std::vector<uint8_t> Flash(sim::Bench& bench, uint32_t address, uint32_t length) {
        std::vector<uint8_t> bytes(length);
        EXPECT_EQ(0, bench.unit().ReadFlash(address, bytes.data(), length));
        return bytes;
    }

    // The identity record is whole: marker, zero word, a serial of the range,
    // the MAC's zero bytes and a value in the maker's block.
    static void ExpectWholeIdentity(sim::Bench& bench) {
        const std::vector<uint8_t> mac = Flash(bench, kIdentityRecord + 20, 8);
        EXPECT_EQ((std::vector<uint8_t>{0, 0, 0x5A, 0x1D, 0x40}),
                  std::vector<uint8_t>(mac.begin(), mac.begin() + 5));
        EXPECT_NE(0xFF, mac[7]);
        const std::vector<uint8_t> identity = Flash(bench, kIdentityRecord, 12);
        EXPECT_EQ(kSerialMarker, qdt::GetU32LE(&identity[0]));
        EXPECT_EQ(0u, qdt::GetU32LE(&identity[4]));
        const uint32_t serial = qdt::GetU32LE(&identity[8]);
        EXPECT_GE(serial, 450010002u);
        EXPECT_LE(serial, 460010000u);
    }

    static void ExpectRows(const StationRun& run, const std::vector<ExpectedRow>& rows) {
        for (const ExpectedRow& expected : rows) {
            const ReportRow* row = run.Row(expected.name);
            ASSERT_NE(nullptr, row) << expected.name;
            EXPECT_EQ(expected.status, row->status) << expected.name << ": " << row->detail;
            EXPECT_TRUE(std::regex_match(row->detail, std::regex(expected.detail)))
                << expected.name << ": \"" << row->detail << "\"";
        }
    }

    static std::string Tail(const StationRun& run) {
        return run.console.substr(run.console.size() > 4000 ? run.console.size() - 4000 : 0);
    }

    std::string dir;
};

class PowerCutTest : public ::testing::TestWithParam<PowerCutCase>, protected FlashFileRuns {
  protected:
    void SetUp() override { MakeDirectory(); }

    StationRun RunOnce(sim::Bench* bench, const std::string& extra) {
        return RunOn(bench, GetParam().base, extra, GetParam().program);
    }
};

TEST_P(PowerCutTest, TheSecondRunNoticesWhatTheCutLeftAndMendsIt) {
    const PowerCutCase& c = GetParam();
    {
        sim::Bench first;
        StationRun run = RunOnce(&first, c.cut);
        EXPECT_EQ("** Failed **", run.overall);
        const ReportRow* row = run.Row(c.interrupted);
        ASSERT_NE(nullptr, row) << c.interrupted;
        EXPECT_EQ("Fatal", row->status) << row->detail;
    }

    sim::Bench second;
    StationRun run = RunOnce(&second, "");
    EXPECT_EQ("** Passed **", run.overall) << Tail(run);
    ExpectRows(run, c.secondRun);

    // The unit is good: every record whole.
    ExpectWholeIdentity(second);
    if (std::string(c.program) == "qdtest-calibration") {
        const std::vector<uint8_t> constants =
            Flash(second, kCalibrationRecord, kCalibrationRecordBytes);
        for (uint32_t i = 0; i < kCalibrationRecordBytes; i += 4) {
            EXPECT_NE(0xFFFFFFFFu, qdt::GetU32BE(&constants[i])) << "constant " << i / 4;
        }
        const std::vector<uint8_t> record =
            Flash(second, kManufacturingRecord, kManufacturingRecordBytes);
        EXPECT_EQ(0, std::memcmp(record.data(), "K5 Manufacturing Info:\r\n", 24));
        EXPECT_EQ(record.end(), std::find(record.begin(), record.end(), 0xFF));
        const std::vector<uint8_t> newest = Flash(second, kCalibrationLog, kLogSlotBytes);
        EXPECT_EQ(0, std::memcmp(newest.data(), "K5 Calibration Info:\r\n", 22));
        EXPECT_EQ(newest.end(), std::find(newest.begin(), newest.end(), 0xFF));
    } else {
        std::vector<uint8_t> expected = sim::MakeWebPagesFile(kWebPagesBytes, 7);
        expected.resize(kWebPagesBytes + 4, 0);
        EXPECT_TRUE(expected == Flash(second, 0, kWebPagesBytes + 4));
    }
}

const char* const kCal = "qdtest-calibration";
const char* const kFun = "qdtest-functional";

INSTANTIATE_TEST_SUITE_P(
    Bench, PowerCutTest,
    ::testing::Values(
        // The second chunk of the constants half programmed: the words from
        // 12 on read erased, so the record is never "Calibration Good".
        PowerCutCase{"CalibrationConstants",
                     "good-unit",
                     "fault.power_cut_program_at = 2 3C4000\n",
                     kCal,
                     "Calibrate",
                     {{"Serial Number", "Passed", "Serial Number: 450010002"},
                      {"Check Calibration", "Passed", "Calibration Incomplete: word 12 erased"},
                      {"Calibrate", "Passed", "Cal Constants Written"}}},
        // The serial's two low bytes programmed, its high bytes still erased.
        PowerCutCase{"IdentitySerial",
                     "good-unit",
                     "fault.power_cut_program_at = 1 3C3000\n"
                     "fault.power_cut_bytes = 10\n",
                     kCal,
                     "Serial Number",
                     {{"Serial Number", "Passed",
                       "New Serial: 45001000\\d, damaged record 4294941586 replaced"},
                      {"Ethernet MAC", "Passed", "MAC Written: 5A\\.1D\\.40\\.00\\.20\\.01"}}},
        // The MAC record's first four bytes programmed (the serial's write took
        // the page's first 128 programs): the unit takes up 5A.1D.FF.FF.FF.FF.
        PowerCutCase{"IdentityMac",
                     "good-unit",
                     "fault.power_cut_program_at = 129 3C3000\n"
                     "fault.power_cut_bytes = 24\n",
                     kCal,
                     "Ethernet MAC",
                     {{"Serial Number", "Passed", "Serial Number: 450010002"},
                      {"Ethernet MAC", "Passed",
                       "MAC Written: 5A\\.1D\\.40\\.00\\.20\\.01, damaged record replaced"}}},
        // A unit whose record holds the default serial: writing a new one
        // erases the identity page, and the cut leaves it half erased.
        PowerCutCase{"IdentityErase",
                     "good-unit",
                     "unit.serial = 450010000\n"
                     "unit.mac = 5A1D40012345\n"
                     "fault.power_cut_erase_at = 1 3C3000\n",
                     kCal,
                     "Serial Number",
                     {{"Serial Number", "Passed", "New Serial: 45001000\\d"},
                      {"Ethernet MAC", "Passed", "MAC Written: .*"}}},
        PowerCutCase{"WebPagesLoad",
                     "good-functional",
                     "fault.power_cut_program_at = 1000\n",
                     kFun,
                     "Load web pages",
                     {{"Load web pages", "Passed", "Loaded 65536 bytes"}}},
        // The record's title programmed, the rest still erased.
        PowerCutCase{
            "ManufacturingRecord",
            "good-unit",
            "fault.power_cut_program_at = 2 3C6000\n",
            kCal,
            "Save Manufacturing Info",
            {{"Check Calibration", "Passed", "Calibration Good"},
             {"Save Manufacturing Info", "Passed", "Data written, incomplete record replaced"}}},
        PowerCutCase{
            "CalibrationLog",
            "good-unit",
            "fault.power_cut_program_at = 3 3C7000\n",
            kCal,
            "Update Calibration Log",
            {{"Save Manufacturing Info", "Passed", "Already written"},
             {"Update Calibration Log", "Passed", "Data written, incomplete entries dropped: 1"}}}),
    [](const ::testing::TestParamInfo<PowerCutCase>& info) { return info.param.label; });

// A cut in a calibration-station run, then the unit on the functional
// station: it cannot mend what the cut left, so it must refuse it, never pass
// it as good.
struct FunctionalAfterCutCase {
    const char* label;
    const char* cut;          // scenario lines of the calibration run
    const char* interrupted;  // the calibration run's row the cut hits
    ExpectedRow row;          // the functional run's row that must read so
};

void PrintTo(const FunctionalAfterCutCase& c, std::ostream* out) {
    *out << c.label;
}

class FunctionalAfterCutTest : public ::testing::TestWithParam<FunctionalAfterCutCase> {};

TEST_P(FunctionalAfterCutTest, TheFunctionalStationRefusesWhatTheCutLeft) {
    const FunctionalAfterCutCase& c = GetParam();
    std::string name = std::string("FunctionalAfterCut.") + c.label;
    const std::string dir = FreshDirectory(name);
    auto runOnce = [&dir](const std::string& lines, const char* program) {
        sim::Scenario scenario;
        std::string error;
        EXPECT_EQ(0, sim::LoadScenario(ScenarioPath("good-unit"), &scenario, &error)) << error;
        EXPECT_EQ(0, sim::ParseScenario(lines, &scenario, &error)) << error;
        sim::BenchConfig config;
        config.workDir = dir + "/work";
        config.flashFile = dir + "/flash.bin";
        sim::Bench bench;
        StationRun run;
        if (bench.Start(config, scenario, &error) != 0) {
            ADD_FAILURE() << error;
            return run;
        }
        run = RunStation(program, bench, config.workDir, kRunTimeoutSeconds);
        EXPECT_TRUE(run.finished) << program << " did not end";
        return run;
    };

    StationRun first = runOnce(c.cut, "qdtest-calibration");
    EXPECT_EQ("** Failed **", first.overall);
    const ReportRow* cutRow = first.Row(c.interrupted);
    ASSERT_NE(nullptr, cutRow) << c.interrupted;
    EXPECT_EQ("Fatal", cutRow->status) << cutRow->detail;

    StationRun run = runOnce("unit.jig = 0\n", "qdtest-functional");
    EXPECT_EQ("** Failed **", run.overall);
    const ReportRow* row = run.Row(c.row.name);
    ASSERT_NE(nullptr, row) << c.row.name;
    EXPECT_EQ(c.row.status, row->status) << row->detail;
    EXPECT_TRUE(std::regex_match(row->detail, std::regex(c.row.detail)))
        << c.row.name << ": \"" << row->detail << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Bench, FunctionalAfterCutTest,
    ::testing::Values(
        // The constants' last word (I Bias, bytes 160..163: the sixth chunk)
        // cut after 2 bytes: its value still lies within the tolerance, the
        // zero words after it read erased.
        FunctionalAfterCutCase{
            "ConstantsLastWord",
            "fault.power_cut_program_at = 6 3C4000\n"
            "fault.power_cut_bytes = 2\n",
            "Calibrate",
            {"Check Calibration", "Fatal", "Calibration Incomplete: word 41 erased"}},
        // The recovery header cut after its version (12 bytes), after its
        // second version (16 bytes), and in its second chunk.
        FunctionalAfterCutCase{"RecoveryHeader12",
                               "fault.power_cut_program_at = 1 382000\n"
                               "fault.power_cut_bytes = 12\n",
                               "Load Recovery Image",
                               {"Recovery Version", "Fatal", "0\\.6606, Bad Header: incomplete"}},
        FunctionalAfterCutCase{"RecoveryHeader16",
                               "fault.power_cut_program_at = 1 382000\n"
                               "fault.power_cut_bytes = 16\n",
                               "Load Recovery Image",
                               {"Recovery Version", "Fatal", "0\\.6606, Bad Header: incomplete"}},
        FunctionalAfterCutCase{"RecoveryHeaderSecondChunk",
                               "fault.power_cut_program_at = 2 382000\n",
                               "Load Recovery Image",
                               {"Recovery Version", "Fatal", "0\\.6606, Bad Header: incomplete"}}),
    [](const ::testing::TestParamInfo<FunctionalAfterCutCase>& info) { return info.param.label; });

// Power cuts at every word of the identity record: in the MAC's write (the
// page's program 129 is the MAC write's first chunk, 257 the chunk of its
// zero bytes) and in the identity page's erase that writing a serial over the
// default one needs. After the cut, a functional run must not take a torn
// record as the unit's identity, and a calibration run must mend it and pass.
struct IdentityCutCase {
    std::string label;
    std::string cut;                       // scenario lines of the first run
    const char* interrupted;               // the row the cut hits
    std::vector<ExpectedRow> functional;   // identity rows of the functional run
    std::vector<ExpectedRow> calibration;  // identity rows of the mending run
};

void PrintTo(const IdentityCutCase& c, std::ostream* out) {
    *out << c.label;
}

// Cut positions with the same outcome, and that outcome.
struct IdentityCutGroup {
    const char* kind;  // "mac", "zero" or "erase"
    int from;          // bytes done before the cut, every word from..to
    int to;
    std::vector<ExpectedRow> functional;
    std::vector<ExpectedRow> calibration;
};

const char* const kFunctionalBench =
    "station = qdtest-functional\nunit.max = 1\nunit.wifi = 1\nunit.jig = 0\nunit.sd_card = 1\n";
const char* const kNewSerial = "New Serial: 45001000\\d";
const char* const kNewMac = "MAC Written: 5A\\.1D\\.40\\.00\\.20\\.0\\d";
const char* const kOldMac = "MAC: 5A\\.1D\\.40\\.01\\.23\\.45";

std::vector<IdentityCutCase> IdentityCutCases() {
    const std::vector<IdentityCutGroup> groups = {
        // The MAC's chunk cut before its value: the record reads erased.
        {"mac",
         2,
         22,
         {{"Serial Number", "Passed", "Serial Number: 450010002"},
          {"Ethernet MAC", "Warning", "Default MAC: 5A\\.1D\\.40\\.00\\.20\\.00"}},
         {{"Serial Number", "Passed", "Serial Number: 450010002"},
          {"Ethernet MAC", "Passed", kNewMac}}},
        {"mac",
         24,
         24,
         {{"Serial Number", "Passed", "Serial Number: 450010002"},
          {"Ethernet MAC", "Fatal", "Damaged MAC record: 5A\\.1D\\.FF\\.FF\\.FF\\.FF"}},
         {{"Serial Number", "Passed", "Serial Number: 450010002"},
          {"Ethernet MAC", "Passed",
           "MAC Written: 5A\\.1D\\.40\\.00\\.20\\.0\\d, damaged record replaced"}}},
        {"mac",
         26,
         26,
         {{"Serial Number", "Passed", "Serial Number: 450010002"},
          {"Ethernet MAC", "Fatal", "Damaged MAC record: 5A\\.1D\\.40\\.00\\.FF\\.FF"}},
         {{"Serial Number", "Passed", "Serial Number: 450010002"},
          {"Ethernet MAC", "Passed",
           "MAC Written: 5A\\.1D\\.40\\.00\\.20\\.0\\d, damaged record replaced"}}},
        // The value whole, its zero bytes not yet programmed.
        {"zero",
         20,
         20,
         {{"Ethernet MAC", "Passed", "MAC: 5A\\.1D\\.40\\.00\\.20\\.01"}},
         {{"Ethernet MAC", "Passed", "MAC: 5A\\.1D\\.40\\.00\\.20\\.01, damaged record mended"}}},
        // The erase took the marker (and the serial's first bytes): the old
        // default serial, or what is left of it, is no serial.
        {"erase",
         2,
         8,
         {{"Serial Number", "Fatal", "Damaged SN record: 450010000"}},
         {{"Serial Number", "Passed", "New Serial: 45001000\\d, damaged record 450010000 replaced"},
          {"Ethernet MAC", "Passed", kOldMac}}},
        {"erase",
         10,
         10,
         {{"Serial Number", "Fatal", "Damaged SN record: 450035711"}},
         {{"Serial Number", "Passed", "New Serial: 45001000\\d, damaged record 450035711 replaced"},
          {"Ethernet MAC", "Passed", kOldMac}}},
        {"erase",
         12,
         20,
         {{"Serial Number", "Warning", "Default Serial: 450010000"},
          {"Ethernet MAC", "Passed", kOldMac}},
         {{"Serial Number", "Passed", kNewSerial}, {"Ethernet MAC", "Passed", kOldMac}}},
        // Only the MAC's zero bytes erased: the value is whole and kept.
        {"erase",
         22,
         22,
         {{"Serial Number", "Warning", "Default Serial: 450010000"},
          {"Ethernet MAC", "Passed", kOldMac}},
         {{"Serial Number", "Passed", kNewSerial},
          {"Ethernet MAC", "Passed", "MAC: 5A\\.1D\\.40\\.01\\.23\\.45, damaged record mended"}}},
        {"erase",
         24,
         24,
         {{"Serial Number", "Warning", "Default Serial: 450010000"},
          {"Ethernet MAC", "Fatal", "Damaged MAC record: FF\\.FF\\.40\\.01\\.23\\.45"}},
         {{"Serial Number", "Passed", kNewSerial},
          {"Ethernet MAC", "Passed",
           "MAC Written: 5A\\.1D\\.40\\.00\\.20\\.0\\d, damaged record replaced"}}},
        {"erase",
         26,
         26,
         {{"Serial Number", "Warning", "Default Serial: 450010000"},
          {"Ethernet MAC", "Fatal", "Damaged MAC record: FF\\.FF\\.FF\\.FF\\.23\\.45"}},
         {{"Serial Number", "Passed", kNewSerial},
          {"Ethernet MAC", "Passed",
           "MAC Written: 5A\\.1D\\.40\\.00\\.20\\.0\\d, damaged record replaced"}}},
        // Writing the serial over the default one rewrites the page after its
        // erase; the MAC's zero bytes are erased first and programmed last, so
        // a cut in the rewrite's first chunk (the page's program 1) leaves them
        // erased before a MAC cut short.
        {"rewrite",
         26,
         26,
         {{"Serial Number", "Warning", "Default Serial: 450010000"},
          {"Ethernet MAC", "Fatal", "Damaged MAC record: 5A\\.1D\\.40\\.01\\.FF\\.FF"}},
         {{"Serial Number", "Passed", kNewSerial},
          {"Ethernet MAC", "Passed",
           "MAC Written: 5A\\.1D\\.40\\.00\\.20\\.0\\d, damaged record replaced"}}},
        // The whole record erased.
        {"erase",
         28,
         28,
         {{"Serial Number", "Warning", "Default Serial: 450010000"},
          {"Ethernet MAC", "Warning", "Default MAC: 5A\\.1D\\.40\\.00\\.20\\.00"}},
         {{"Serial Number", "Passed", kNewSerial}, {"Ethernet MAC", "Passed", kNewMac}}},
    };
    std::vector<IdentityCutCase> cases;
    for (const IdentityCutGroup& g : groups) {
        for (int bytes = g.from; bytes <= g.to; bytes += 2) {
            IdentityCutCase c;
            const std::string kind = g.kind;
            c.label = kind + std::to_string(bytes);
            const std::string cutBytes = "fault.power_cut_bytes = " + std::to_string(bytes) + "\n";
            if (kind == "erase" || kind == "rewrite") {
                c.cut =
                    std::string("unit.serial = 450010000\nunit.mac = 5A1D40012345\n") +
                    (kind == "erase" ? "fault.power_cut_erase_at" : "fault.power_cut_program_at") +
                    " = 1 3C3000\n" + cutBytes;
                c.interrupted = "Serial Number";
            } else {
                c.cut = std::string("fault.power_cut_program_at = ") +
                        (kind == "mac" ? "129" : "257") + " 3C3000\n" + cutBytes;
                c.interrupted = "Ethernet MAC";
            }
            c.functional = g.functional;
            c.calibration = g.calibration;
            cases.push_back(c);
        }
    }
    return cases;
}

class IdentityCutTest : public ::testing::TestWithParam<IdentityCutCase>, protected FlashFileRuns {
  protected:
    void SetUp() override { MakeDirectory(); }
};

TEST_P(IdentityCutTest, TornIdentityIsNeverTakenAndTheNextCalibrationRunMendsIt) {
    const IdentityCutCase& c = GetParam();
    {
        sim::Bench first;
        StationRun run = RunOn(&first, "good-unit", c.cut, kCal);
        EXPECT_EQ("** Failed **", run.overall);
        const ReportRow* row = run.Row(c.interrupted);
        ASSERT_NE(nullptr, row) << c.interrupted << "\n" << Tail(run);
        EXPECT_EQ("Fatal", row->status) << row->detail;
    }
    {
        sim::Bench functional;
        // The functional bench without good-functional's identity and
        // calibration, which would be written over what the cut left.
        StationRun run = RunOn(&functional, nullptr, kFunctionalBench, kFun);
        ExpectRows(run, c.functional);
    }
    sim::Bench mending;
    StationRun run = RunOn(&mending, "good-unit", "", kCal);
    EXPECT_EQ("** Passed **", run.overall) << Tail(run);
    ExpectRows(run, c.calibration);
    ExpectWholeIdentity(mending);
}

INSTANTIATE_TEST_SUITE_P(Bench, IdentityCutTest, ::testing::ValuesIn(IdentityCutCases()),
                         [](const ::testing::TestParamInfo<IdentityCutCase>& info) {
                             return info.param.label;
                         });

}  // namespace
}  // namespace e2e
