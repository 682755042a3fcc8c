/*
 * Tests the chaos oracle against hand-built inputs: ReadRecords on a K5 flash image that
 * GoodK5Flash lays out record by record and then erases piece by piece, TestRunningAt and CheckRun
 * on a console that Fixture assembles from three timed reports, and CheckStored on acknowledged
 * uploads. Fixture keeps one RunOutcome pointing at its own run and plan, and its Check adds at
 * most one fired fault, named with the test running at its time, before judging the run. The
 * OracleState inside a fixture carries handed-out values from one CheckRun call to the next, so
 * order of calls matters.
 */
#include "e2e/chaos/chaos_oracle.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/byte_order.h"
#include "base/text.h"
#include "sim/upgrade_image.h"

namespace chaos {
namespace {

// 0x400000 bytes is a 4 MiB image; every record address used below lies inside it.
constexpr size_t kFlashBytes = 0x400000;

// A K5 flash with every record a calibration and a functional run leave.
std::vector<uint8_t> GoodK5Flash() {
    // Filled with 0xFF, the value erased flash reads as; an all-0xFF image is what the first check
    // expects to read blank throughout.
    std::vector<uint8_t> flash(kFlashBytes, 0xFF);
    const std::vector<uint8_t> web = sim::MakeWebPagesFile(65536, 7);
    std::copy(web.begin(), web.end(), flash.begin());
    // Four zero bytes right after the 65536-byte web pages file; the good image keeps them and
    // still expects the web area whole.
    std::fill(flash.begin() + 65536, flash.begin() + 65540, 0);
    // The identity record: a 32-bit word, a zero word, the serial 450010002 little-endian at +8,
    // and eight MAC bytes at +20..+27; the tear addresses below are offsets into this layout.
    uint8_t* id = &flash[0x3C3000];
    qdt::PutU32LE(id, 0x7DE1BE08);
    qdt::PutU32LE(id + 4, 0);
    qdt::PutU32LE(id + 8, 450010002);
    const uint8_t mac[8] = {0, 0, 0x5A, 0x1D, 0x40, 0x00, 0x20, 0x01};
    std::memcpy(id + 20, mac, 8);
    // 164 / 4 = 41 big-endian constants of 1.0; the tear at +48 erases the thirteenth.
    for (uint32_t i = 0; i < 164; i += 4) qdt::PutF32BE(&flash[0x3C4000 + i], 1.0f);
    const char* manufacturing = "K5 Manufacturing Info:\r\n";
    // The manufacturing record is 1024 space-padded bytes, so the tear at +1023 hits its last
    // byte.
    std::fill(flash.begin() + 0x3C6000, flash.begin() + 0x3C6000 + 1024, ' ');
    std::memcpy(&flash[0x3C6000], manufacturing, std::strlen(manufacturing));
    const char* log = "K5 Calibration Info:\r\n";
    // The calibration log is 512 space-padded bytes after its header line.
    std::fill(flash.begin() + 0x3C7000, flash.begin() + 0x3C7000 + 512, ' ');
    std::memcpy(&flash[0x3C7000], log, std::strlen(log));
    return flash;
}

TEST(ChaosOracle, RecordsReadBlankWholeOrTorn) {
    const FlashRecords blank = ReadRecords(std::vector<uint8_t>(kFlashBytes, 0xFF), false);
    for (const auto& record : blank) EXPECT_EQ(RecordState::kBlank, record.second) << record.first;
    const FlashRecords good = ReadRecords(GoodK5Flash(), false);
    // Six records for a K5 flash (k6 false): the "k6 image" record is not among them.
    ASSERT_EQ(6u, good.size());
    for (const auto& record : good) EXPECT_EQ(RecordState::kWhole, record.second) << record.first;

    struct Tear {
        const char* record;
        uint32_t address;
        uint32_t bytes;
    };
    const Tear tears[] = {
        {"serial", 0x3C300A, 2},          // the serial's high bytes erased
        {"MAC", 0x3C301B, 1},             // the MAC's last byte erased
        {"constants", 0x3C4000 + 48, 4},  // a constant erased
        {"manufacturing", 0x3C6000 + 1023, 1},
        {"calibration log", 0x3C7000 + 300, 2},
        {"web area", 40000, 2},
    };
    for (const Tear& tear : tears) {
        std::vector<uint8_t> flash = GoodK5Flash();
        // Erasing to 0xFF rather than zeroing imitates an erase or program cut short.
        std::fill(flash.begin() + tear.address, flash.begin() + tear.address + tear.bytes, 0xFF);
        const FlashRecords records = ReadRecords(flash, false);
        EXPECT_EQ(RecordState::kTorn, records.at(tear.record)) << tear.record;
    }
    // A serial written and its MAC not yet: two records, one whole, one blank.
    std::vector<uint8_t> serialOnly = GoodK5Flash();
    // 0x3C3014..0x3C301B are the identity record's eight MAC bytes, leaving the serial intact.
    std::fill(serialOnly.begin() + 0x3C3014, serialOnly.begin() + 0x3C301C, 0xFF);
    EXPECT_EQ(RecordState::kWhole, ReadRecords(serialOnly, false).at("serial"));
    EXPECT_EQ(RecordState::kBlank, ReadRecords(serialOnly, false).at("MAC"));
    // A flash file cut short holds no whole record.
    EXPECT_EQ(RecordState::kTorn, ReadRecords(std::vector<uint8_t>(100, 0), false).at("serial"));
}

// A console as the station prints it: a report per test, then the last one.
std::string Report(const char* overall, const std::vector<e2e::ReportRow>& rows) {
    // Matches the header, column widths and CRLF line ends the report parser is given.
    std::string text = "\r\nQDTest 1.00, K5 Cal\r\nOverall Result:           ";
    text += overall;
    text += "\r\n\r\n-TEST-                      -RESULT-    -DETAILS-\r\n";
    for (const e2e::ReportRow& row : rows) {
        char line[256];
        qdt::FormatText(line, sizeof line, " %-28s%-12s%s\r\n", row.name.c_str(),
                        row.status.c_str(), row.detail.c_str());
        text += line;
    }
    return text + "\r\n";
}

// One run of two tests with a fault-free plan; tests change its fields before calling Check.
struct Fixture {
    e2e::StationRun run;
    RunPlan plan;
    OracleState state;
    RunOutcome outcome;

    // Two tests: Read Meter (running from 1000 ms), then Calibrate (from 2000 ms).
    // meterStatus "Passed nan" / "Passed big": passed, reporting NaN / an overload.
    Fixture(const char* overall, const char* meterStatusAndValue) {
        const std::string given = meterStatusAndValue;
        const std::string meterStatus = given.substr(0, given.find(' '));
        // For example "Passed nan" gives status "Passed" and the final detail "0 nan,0.001"; any
        // other text keeps a plain reading in the detail.
        const std::string detail = given == "Passed nan"    ? "0 nan,0.001"
                                   : given == "Passed big"  ? "0 9.9E+37,0.001"
                                   : given == "Passed info" ? "Manufacturing Info Saved"
                                                            : "0 0.002,0.001";
        run.finished = true;
        run.exitCode = 0;
        run.console =
            Report("** In Progress **", {{"Read Meter", "Running", ""}, {"Calibrate", "", ""}});
        // Each arrival pairs a time with the console length at it, so TestRunningAt can find which
        // report was showing at a given ms: nothing before 1000, Read Meter from 1000, Calibrate
        // from 2000, none after the final report at 3000.
        run.arrivals.emplace_back(1000, run.console.size());
        run.console += Report("** In Progress **", {{"Read Meter", meterStatus, "10.0 V"},
                                                    {"Calibrate", "Running", ""}});
        run.arrivals.emplace_back(2000, run.console.size());
        run.console += Report(overall, {{"Read Meter", meterStatus, detail},
                                        {"Calibrate", "Passed", "Cal Constants Written"}});
        run.arrivals.emplace_back(3000, run.console.size());
        e2e::ParseReport(run.console, &run);
        // A K6 program with a whole "k6 image" after the run, so the recovery check has a whole
        // image unless a test tears it.
        plan.program = "qdtest-k6";
        outcome.plan = &plan;
        outcome.run = &run;
        outcome.after["k6 image"] = RecordState::kWhole;
    }

    std::vector<Violation> Check(const std::string& firedKind, int64_t ms) {
        // Names the fault's test the same way the fault log reader does, so the oracle sees the
        // test the fault fell in.
        if (!firedKind.empty()) outcome.fired.push_back({ms, firedKind, TestRunningAt(run, ms)});
        return CheckRun(outcome, &state);
    }
};

TEST(ChaosOracle, AFaultIsPlacedInTheTestRunningThen) {
    Fixture f("** Passed **", "Passed");
    EXPECT_EQ("", TestRunningAt(f.run, 500));
    EXPECT_EQ("Read Meter", TestRunningAt(f.run, 1500));
    EXPECT_EQ("Calibrate", TestRunningAt(f.run, 2500));
    EXPECT_EQ("", TestRunningAt(f.run, 3500));
}

TEST(ChaosOracle, APassOnAValueAFaultTouchedIsAViolation) {
    struct Case {
        const char* overall;
        const char* meterStatus;
        const char* fired;
        int64_t ms;
        size_t violations;
    };
    // A passed overall result on a touched value counts once; a failed overall result, a value
    // measured again, or a fault touching no value counts none.
    const Case cases[] = {
        {"** Passed **", "Passed nan", "meter.nan_read_at", 1500, 1},  // judged and passed
        {"** Passed **", "Passed big", "meter.overload_read_at", 1500, 1},
        {"** Passed **", "Passed", "meter.nan_read_at", 1500, 0},  // measured again
        {"** Passed **", "Passed info", "meter.nan_read_at", 1500, 0},
        {"** Failed **", "Failed", "meter.nan_read_at", 1500, 0},  // caught
        {"** Passed **", "Passed", "no_reply_at", 1500, 0},        // no value touched
        {"** Passed **", "Passed", "power_cut_program_at", 2500, 1},
        {"** Failed **", "Passed", "power_cut_program_at", 2500, 0},
        {"** Passed **", "Passed", "ethernet_gone_at", 2500, 1},  // a request lost
        {"** Failed **", "Failed", "ethernet_gone_at", 2500, 0},
        // A late answer taken for a later reading of a test that passed.
        {"** Passed **", "Passed", "meter.late_answer_after_next_read", 1500, 1},
        {"** Failed **", "Failed", "meter.late_answer_after_next_read", 1500, 0},
        {"** Passed **", "Passed", "meter.late_read_at", 1500, 0},  // caught up, read again
        {"** Passed **", "Passed", "", 0, 0},
    };
    for (const Case& c : cases) {
        Fixture f(c.overall, c.meterStatus);
        const std::vector<Violation> found = f.Check(c.fired, c.ms);
        EXPECT_EQ(c.violations, found.size()) << c.fired << " " << c.overall;
        for (const Violation& v : found) EXPECT_EQ(Invariant::kNoFaultedPass, v.invariant);
    }
}

TEST(ChaosOracle, ValuesHandedOutTwiceAndUnitsLeftBadAreViolations) {
    Fixture f("** Passed **", "Passed");
    // The first call records both values in state.handedOut; the second reuses only the MAC, so
    // exactly one kUnique violation names it.
    f.outcome.relay.handedOut = {{"serial", "0x1AD29B92"}, {"mac", "0x5A1D40002001"}};
    EXPECT_TRUE(f.Check("", 0).empty());
    f.outcome.relay.handedOut = {{"serial", "0x1AD29B93"}, {"mac", "0x5A1D40002001"}};
    const std::vector<Violation> twice = CheckRun(f.outcome, &f.state);
    ASSERT_EQ(1u, twice.size());
    EXPECT_EQ(Invariant::kUnique, twice[0].invariant);
    EXPECT_EQ("mac 0x5A1D40002001 handed out twice", twice[0].message);

    Fixture bad("** Failed **", "Failed");
    // A fault-free run after faults that fails and leaves a torn image gives two violations,
    // kRecovers first.
    bad.plan.recovery = true;
    bad.outcome.after["k6 image"] = RecordState::kTorn;
    const std::vector<Violation> found = bad.Check("", 0);
    ASSERT_EQ(2u, found.size());
    EXPECT_EQ(Invariant::kRecovers, found[0].invariant);
    EXPECT_EQ("the k6 image is torn after the fault-free run", found[1].message);
}

TEST(ChaosOracle, AnAcknowledgedUploadMustBeStoredAsSent) {
    OracleState state;
    const std::multiset<std::string> stored = {"test 0x1AD29B92 {a;b}"};
    EXPECT_TRUE(CheckStored({{3, "test 0x1AD29B92 {a;b}"}}, stored, &state).empty());
    const std::vector<Violation> found =
        CheckStored({{4, "test 0x1AD29B92 {a;c}"}}, stored, &state);
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(Invariant::kStored, found[0].invariant);
}

}  // namespace
}  // namespace chaos
