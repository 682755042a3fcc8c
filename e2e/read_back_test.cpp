// Flash cells that do not program and page reads that misread, in every record
// the station writes: a unit must never end holding another serial, MAC or
// constant than the one the station printed and the test server was told.
// A fault that one more write mends passes; one that stays fails its test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "e2e/bench_run_test_util.h"

namespace e2e {
namespace {

constexpr uint32_t kIdentityRecord = 0x3C3000;
constexpr uint32_t kMacRecord = 0x3C3014;
constexpr uint32_t kDac0Slope = 0x3C4080;  // constant 32, big-endian

const char* const kCal = "qdtest-calibration";
const char* const kFun = "qdtest-functional";
const char* const kPassed = "** Passed **";
const char* const kFailed = "** Failed **";

struct ReadBackCase {
    const char* label;
    const char* base;
    const char* fault;
    const char* program;
    const char* overall;
    ExpectedRow row;
    int64_t cell;  // the faulted byte's address, -1 for none to check
    int wanted;    // what a passing run leaves there
};

void PrintTo(const ReadBackCase& c, std::ostream* out) {
    *out << c.label;
}

class ReadBackTest : public BenchRunTest, public ::testing::WithParamInterface<ReadBackCase> {
  protected:
    std::vector<uint8_t> Flash(uint32_t address, uint32_t length) {
        std::vector<uint8_t> bytes(length);
        EXPECT_EQ(0, bench.unit().ReadFlash(address, bytes.data(), length));
        return bytes;
    }

    // The value of an item "LABEL:VALUE" of the calibration upload, or NaN.
    static double CalItem(const sim::QdtsUpload& upload, const std::string& label) {
        for (const std::string& item : upload.items) {
            if (item.compare(0, label.size() + 1, label + ":") == 0) {
                return std::strtod(item.c_str() + label.size() + 1, nullptr);
            }
        }
        return std::nan("");
    }
};

TEST_P(ReadBackTest, TheUnitHoldsWhatTheStationReported) {
    const ReadBackCase& c = GetParam();
    StartBench(c.base, c.fault);
    StationRun run = Run(c.program);
    EXPECT_EQ(c.overall, run.overall);
    const ReportRow* row = run.Row(c.row.name);
    ASSERT_NE(nullptr, row) << c.row.name;
    EXPECT_EQ(c.row.status, row->status) << row->detail;
    EXPECT_TRUE(std::regex_match(row->detail, std::regex(c.row.detail)))
        << c.row.name << ": \"" << row->detail << "\"";

    if (c.cell >= 0 && run.overall == kPassed) {
        EXPECT_EQ(c.wanted, Flash(static_cast<uint32_t>(c.cell), 1)[0]);
    }

    // Every upload names the serial the unit holds: its flash record once
    // written whole, else the default it reports (none before the test ran);
    // a calibration upload names the constants its flash holds.
    const std::vector<uint8_t> identity = Flash(kIdentityRecord, 12);
    const ReportRow* serialRow = run.Row("Serial Number");
    const bool serialRan =
        serialRow != nullptr && serialRow->status != "-" && serialRow->status != "Skipped";
    const uint32_t heldSerial = !serialRan                      ? 0
                                : serialRow->status == "Passed" ? qdt::GetU32LE(&identity[8])
                                                                : 450010000u;
    for (const sim::QdtsUpload& upload : bench.server().Uploads()) {
        EXPECT_EQ(heldSerial, upload.serialNumber) << upload.line;
        if (upload.verb == "cal") {
            const double uploaded = CalItem(upload, "DAC0 Slope");
            const std::vector<uint8_t> word = Flash(kDac0Slope, 4);
            EXPECT_EQ(static_cast<float>(uploaded), qdt::GetF32BE(word.data()));
        }
    }
    const ReportRow* mac = run.Row("Ethernet MAC");
    if (mac != nullptr && mac->status == "Passed") {
        const std::vector<uint8_t> record = Flash(kMacRecord, 8);
        char text[64];
        std::snprintf(text, sizeof text, "%02X.%02X.%02X.%02X.%02X.%02X", record[2], record[3],
                      record[4], record[5], record[6], record[7]);
        EXPECT_NE(std::string::npos, mac->detail.find(text)) << mac->detail;
        EXPECT_EQ(0, record[0]);
        EXPECT_EQ(0, record[1]);
    }
}

// Bit 0 of the new serial's low byte (0x92) and bit 6 of the DAC0 slope's
// third byte (13193.56 is 46 4E 26 3D) are 0 in what the station writes; a
// weak cell leaves them 1: serial 450010003, slope 13209.56.
INSTANTIATE_TEST_SUITE_P(
    Bench, ReadBackTest,
    ::testing::Values(
        ReadBackCase{"SerialWeakOnce",
                     "good-unit",
                     "fault.weak_bit = 3C3008 0 1\n",
                     kCal,
                     kPassed,
                     {"Serial Number", "Passed", "New Serial: 450010002"},
                     0x3C3008,
                     0x92},
        ReadBackCase{"SerialDeadCell",
                     "good-unit",
                     "fault.weak_bit = 3C3008 0\n",
                     kCal,
                     kFailed,
                     {"Serial Number", "Fatal",
                      "Failed to write SN \\(2\\): flash 0x3C3008 reads 0x93, not 0x92"},
                     -1,
                     0},
        // The third read of the serial's byte is the one the MAC write starts
        // from: its bit 1 read as 0 would be written back (serial 450010000).
        ReadBackCase{"SerialMisreadUnderTheMacWrite",
                     "good-unit",
                     "fault.read_flip = 3C3008 1 3\n",
                     kCal,
                     kPassed,
                     {"Ethernet MAC", "Passed", "MAC Written: 5A\\.1D\\.40\\.00\\.20\\.01"},
                     0x3C3008,
                     0x92},
        ReadBackCase{"MacDeadCell",
                     "good-unit",
                     "fault.weak_bit = 3C3018 0\n",
                     kCal,
                     kFailed,
                     {"Ethernet MAC", "Fatal",
                      "Write Failed: 5A\\.1D\\.40\\.00\\.20\\.01: flash 0x3C3018 reads 0x41, "
                      "not 0x40"},
                     -1,
                     0},
        ReadBackCase{"Dac0SlopeWeakOnce",
                     "good-unit",
                     "fault.weak_bit = 3C4082 6 1\n",
                     kCal,
                     kPassed,
                     {"Calibrate", "Passed", "Cal Constants Written"},
                     0x3C4082,
                     0x26},
        ReadBackCase{"Dac0SlopeDeadCell",
                     "good-unit",
                     "fault.weak_bit = 3C4082 6\n",
                     kCal,
                     kFailed,
                     {"Calibrate", "Fatal",
                      "Cal Constants Write Failed: flash 0x3C4082 reads 0x66, not 0x26"},
                     -1,
                     0},
        // 'K' (0x4B) of the record's title.
        ReadBackCase{"ManufacturingRecordDeadCell",
                     "good-unit",
                     "fault.weak_bit = 3C6000 2\n",
                     kCal,
                     kFailed,
                     {"Save Manufacturing Info", "Fatal",
                      "Write Failed: flash 0x3C6000 reads 0x4F, not 0x4B"},
                     -1,
                     0},
        ReadBackCase{"CalibrationLogWeakOnce",
                     "good-unit",
                     "fault.weak_bit = 3C7000 2 1\n",
                     kCal,
                     kPassed,
                     {"Update Calibration Log", "Passed", "Data written"},
                     0x3C7000,
                     0x4B},
        // The zero padding after the 65536-byte web-page file.
        ReadBackCase{"WebPagesWeakOnce",
                     "good-functional",
                     "fault.weak_bit = 10000 0 1\n",
                     kFun,
                     kPassed,
                     {"Load web pages", "Passed", "Loaded 65536 bytes"},
                     0x10000,
                     0x00},
        ReadBackCase{
            "WebPagesDeadCell",
            "good-functional",
            "fault.weak_bit = 10000 0\n",
            kFun,
            kFailed,
            {"Load web pages", "Fatal", "Webpage load failed: flash 0x010000 reads 0x01, not 0x00"},
            -1,
            0}),
    [](const ::testing::TestParamInfo<ReadBackCase>& info) { return info.param.label; });

}  // namespace
}  // namespace e2e
