// Good units through both K5 stations: every row of the report, what reached the
// test server and what the unit's flash holds; and a second run on the same unit.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "base/byte_order.h"
#include "e2e/bench_run_test_util.h"

namespace e2e {
namespace {

// Flash addresses of the records the calibration run writes; the test reads them back from the
// simulated unit.
constexpr uint32_t kIdentityRecord = 0x3C3000;
constexpr uint32_t kMacRecord = 0x3C3014;
constexpr uint32_t kCalibrationRecord = 0x3C4000;
constexpr uint32_t kManufacturingRecord = 0x3C6000;
constexpr uint32_t kCalibrationLog = 0x3C7000;
// The little-endian word the identity record must open with; the test only compares it.
constexpr uint32_t kSerialMarker = 0x7DE1BE08;

// Every row of a first calibration run on a fresh good-unit unit, in report order, each detail a
// whole-match regex. The second run's list is built from it with With and the four rows that read
// differently then.
const std::vector<ExpectedRow> kCalibrationFirstRun = {
    {"QDtestK5 Version", "Passed", "QDtestK5 1\\.25, QDM 1\\.0100"},
    {"Open Dravlek", "Passed", "Dravlek K5-Max Found"},
    {"Firmware Version", "Passed", "FW 1\\.0215, BS 0\\.9500, FC 200"},
    {"Hardware Version", "Passed", "HW 1\\.30"},
    {"Read Config File", "Passed", "Entries Found: 8, 0"},
    {"Connect to QDTest Server", "Passed", "Connected to Server"},
    {"Read Test Jig Info", "Passed", "Jig found: \\(6,5,5\\)"},
    {"Self Diagnostic", "Passed", "No problems detected\\."},
    {"Check SD Card", "Passed", "SD Card Mounted\\."},
    {"Load Recovery Image", "Passed", "Recovery Image 0\\.6606 Loaded"},
    {"Recovery Version", "Passed", "0\\.6606"},
    {"Serial Number", "Passed", "New Serial: 450010002"},
    {"Ethernet MAC", "Passed", "MAC Written: 5A\\.1D\\.40\\.00\\.20\\.01"},
    {"Check Calibration", "Passed", "Calibration Blank"},
    {"Vs and Current", "Passed", "Vs: 5\\.\\d{3}V, Is: 0\\.1\\d{2}A"},
    {"Vmux", "Passed", "Vm\\+: 12\\.\\d{3}V, Vm-: -12\\.\\d{3}V"},
    {"System Time", "Passed", "delta: -?[0-2] \\. Set to: \\d+"},
    {"Startup DAQ Settings", "Passed", "Factory settings detected"},
    {"Device Name", "Passed", "Name: My_K5_0002"},
    {"Temperature Sensor", "Passed", "Tin: 300\\.00K, Tex: 298\\.\\d\\dK"},
    {"DIO Jig Test", "Passed", "8 tests passed"},
    {"DAC Test", "Passed", "All tests passed\\."},
    {"WiFi Test", "Passed", "WiFi Good\\. Ver: 3\\.20"},
    {"Ethernet test", "Passed", "5000 Stream Scans\\."},
    {"AIn Noise (16b counts)", "Passed", "Noise: [0-9.,]+"},
    {"Calibrate", "Passed", "Cal Constants Written"},
    {"Reset", "Passed", "Soft reset issued"},
    {"Test AIn Accuracy", "Passed", "0 [0-9.,]+"},
    {"Save Manufacturing Info", "Passed", "Data written"},
    {"Report Calibraion", "Passed", "Sent 43 cal points\\. "},
    {"Update Calibration Log", "Passed", "Data written"},
    {"Report Test Results", "Passed", "Sent 30 results\\. "},
};

// The figures of "Test AIn Accuracy" on a Max unit (HS ranges 0 to 3, then HR
// ranges 0 and 3, percent of span) and each one's limit. The bench's unit keeps
// the residual non-linearity and noise a calibrated converter has, so the
// figures are small but not all zero, and well inside their limits.
void ExpectAccuracyWellInsideLimits(const StationRun& run) {
    const ReportRow* row = run.Row("Test AIn Accuracy");
    ASSERT_NE(nullptr, row);
    // One limit per figure, in the order given above: HS 0 to 3, then HR 0 and 3.
    const double limits[] = {0.01, 0.01, 0.02, 0.1, 0.01, 0.1};
    std::istringstream in(row->detail);
    // The detail opens with an integer ahead of the figures; it is read so the figures can follow,
    // and its value is not checked here.
    int retries = -1;
    ASSERT_TRUE(static_cast<bool>(in >> retries)) << row->detail;
    double largest = 0.0;
    for (double limit : limits) {
        double figure = -1.0;
        char comma = ',';
        // Reading a double stops at the comma after it, and the read into comma below takes that
        // comma so the next figure reads cleanly; both reads skip whitespace.
        ASSERT_TRUE(static_cast<bool>(in >> figure)) << row->detail;
        EXPECT_GE(figure, 0.0) << row->detail;
        // Half the limit: e.g. HS range 3 has limit 0.1, so its figure must be at most 0.05.
        EXPECT_LE(figure, limit / 2) << row->detail;
        if (figure > largest) largest = figure;
        in >> comma;
    }
    // All six figures at exactly zero would mean the bench left out the residual error, so at
    // least one must be positive.
    EXPECT_GT(largest, 0.0) << "a real unit is never exact: " << row->detail;
}

class GoodUnitTest : public BenchRunTest {
  protected:
    // Reads length bytes of the unit's flash at address. A nonzero return from ReadFlash is only
    // an EXPECT failure, so the caller still gets the vector.
    std::vector<uint8_t> Flash(uint32_t address, uint32_t length) {
        std::vector<uint8_t> bytes(length);
        EXPECT_EQ(0, bench.unit().ReadFlash(address, bytes.data(), length));
        return bytes;
    }
    // Counts every upload whose verb matches exactly, whatever its serial.
    int CountUploads(const char* verb) {
        int n = 0;
        for (const sim::QdtsUpload& upload : bench.server().Uploads()) n += upload.verb == verb;
        return n;
    }
};

TEST_F(GoodUnitTest, CalibrationStationThenASecondRunOnTheSameUnit) {
    StartBench("good-unit");
    StationRun first = Run("qdtest-calibration");
    EXPECT_EQ("** Passed **", first.overall);
    ExpectRows(first, kCalibrationFirstRun);
    ExpectAccuracyWellInsideLimits(first);

    // What reached the test server: one serial, one MAC, the calibration and the results.
    EXPECT_EQ(std::vector<uint32_t>{450010002u}, bench.server().SerialsHandedOut());
    EXPECT_EQ(1u, bench.server().MacsHandedOut().size());
    EXPECT_EQ(1, CountUploads("cal"));
    ASSERT_EQ(1, CountUploads("test"));
    // Any upload that is not "cal" is held to 30 items, so this loop also expects no upload under
    // another verb. 43 and 30 match "Sent 43 cal points" and "Sent 30 results".
    for (const sim::QdtsUpload& upload : bench.server().Uploads()) {
        EXPECT_EQ(450010002u, upload.serialNumber) << upload.line;
        size_t expected = upload.verb == "cal" ? 43u : 30u;
        EXPECT_EQ(expected, upload.items.size()) << upload.verb;
    }

    // What the unit's flash holds.
    std::vector<uint8_t> identity = Flash(kIdentityRecord, 12);
    // Identity record: marker at bytes 0..3, zero at 4..7 and serial at 8..11, all little-endian.
    EXPECT_EQ(kSerialMarker, qdt::GetU32LE(&identity[0]));
    EXPECT_EQ(0u, qdt::GetU32LE(&identity[4]));
    EXPECT_EQ(450010002u, qdt::GetU32LE(&identity[8]));
    // Two zero bytes, then the six MAC bytes in the order the Ethernet MAC row prints them.
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0x5A, 0x1D, 0x40, 0x00, 0x20, 0x01}),
              Flash(kMacRecord, 8));
    // Compared against all 0xFF, the erased state, to show the record was programmed.
    EXPECT_NE(std::vector<uint8_t>(512, 0xFF), Flash(kCalibrationRecord, 512));
    std::vector<uint8_t> record = Flash(kManufacturingRecord, 14);
    EXPECT_EQ(0, std::memcmp(record.data(), "K5 Manufacturi", 14));
    // The first run's log entry fills the first 512 bytes; the next 512 stay erased until the
    // second run below writes them.
    EXPECT_NE(std::vector<uint8_t>(512, 0xFF), Flash(kCalibrationLog, 512));
    EXPECT_EQ(std::vector<uint8_t>(512, 0xFF), Flash(kCalibrationLog + 512, 512));

    // The same unit again, after a power cycle: identity kept, record kept, a second log entry.
    bench.unit().Restart(0);
    StationRun second = Run("qdtest-calibration");
    EXPECT_EQ("** Passed **", second.overall);
    // Only these four rows differ: the identity is read back instead of assigned, the calibration
    // is found good, and the manufacturing record is not rewritten.
    ExpectRows(second, With(kCalibrationFirstRun,
                            {{"Serial Number", "Passed", "Serial Number: 450010002"},
                             {"Ethernet MAC", "Passed", "MAC: 5A\\.1D\\.40\\.00\\.20\\.01"},
                             {"Check Calibration", "Passed", "Calibration Good"},
                             {"Save Manufacturing Info", "Passed", "Already written"}}));
    // Still one serial: the second run reads the unit's serial rather than asking the server for
    // another.
    EXPECT_EQ(1u, bench.server().SerialsHandedOut().size());
    EXPECT_NE(std::vector<uint8_t>(512, 0xFF), Flash(kCalibrationLog + 512, 512));
}

TEST_F(GoodUnitTest, FunctionalStationPassesACalibratedUnit) {
    StartBench("good-unit");
    // The functional run here follows a passing calibration run on the same unit. On failure the
    // last 5000 characters of the console are printed, or all of it when shorter.
    StationRun calibration = Run("qdtest-calibration");
    ASSERT_EQ("** Passed **", calibration.overall) << calibration.console.substr(
        calibration.console.size() > 5000 ? calibration.console.size() - 5000 : 0);
    // The jig is detached before the restart; the functional rows expected below include no Read
    // Test Jig Info row.
    bench.unit().With([&](sim::K5Parts& parts) { parts.jig.SetAttached(false); });
    bench.unit().Restart(0);

    StationRun run = Run("qdtest-functional");
    EXPECT_EQ("** Passed **", run.overall);
    ExpectRows(run, {
                        {"QDtestK5 Version", "Passed", "QDtestK5 1\\.25, QDM 1\\.0100"},
                        {"Open Dravlek", "Passed", "Dravlek K5-Max Found"},
                        {"Firmware Version", "Passed", "FW 1\\.0215, BS 0\\.9500, FC 200"},
                        {"Hardware Version", "Passed", "HW 1\\.30"},
                        {"Read Config File", "Passed", "Entries Found: 8, 0"},
                        {"Connect to QDTest Server", "Passed", "Connected to Server"},
                        {"Check SD Card", "Passed", "SD Card Mounted\\."},
                        {"Load web pages", "Passed", "Loaded 65536 bytes"},
                        {"Recovery Version", "Passed", "0\\.6606"},
                        {"Serial Number", "Passed", "Serial Number: 450010002"},
                        {"Ethernet MAC", "Passed", "MAC: 5A\\.1D\\.40\\.00\\.20\\.01"},
                        {"Check Calibration", "Passed", "Calibration Good"},
                        {"System Time", "Passed", "K5: \\d+, delta: -?[0-2]"},
                        {"Startup DAQ Settings", "Passed", "Factory settings detected"},
                        {"Device Name", "Passed", "Name: My_K5_0002"},
                        {"Temperature Sensor", "Passed", "Tin: 300\\.00K"},
                        {"DIO Short Test", "Passed", "All tests passed"},
                        {"WiFi Test", "Passed", "WiFi Good\\. Ver: 3\\.20"},
                        {"Ethernet test", "Passed", "Ethernet connection good\\."},
                        {"AIn Noise (16b counts)", "Passed", "Noise: [0-9.,]+"},
                        {"Report Test Results", "Passed", "Sent 20 results\\. "},
                    });
    // Exactly one qtest upload, with the 20 items its Report Test Results row reports.
    int qtest = 0;
    for (const sim::QdtsUpload& upload : bench.server().Uploads()) {
        if (upload.verb != "qtest") continue;
        ++qtest;
        EXPECT_EQ(20u, upload.items.size());
    }
    EXPECT_EQ(1, qtest);
}

}  // namespace
}  // namespace e2e
