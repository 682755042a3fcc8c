// The reporting tests run in-process against the simulated K5 and the simulated
// test server: the uploads as the server received them and the records as the
// unit's flash holds them (whole runs: sequencer/module_runs_test.cpp).
#include <cstring>
#include <string>
#include <vector>

#include "base/text.h"
#include "calibration/cal_constants.h"
#include "device/flash.h"
#include "run/catalogue.h"
#include "run/simulated_k5_test_util.h"
#include "station/server_test_util.h"
#include "station/test_functions.h"

namespace qdt {
namespace {

using Bytes = std::vector<uint8_t>;

// Set as the context's serial in SetUp; the results upload at the end of the first results test
// shows it as "0x" and sixteen hex digits.
constexpr uint64_t kSerial = 450010002;  // 000000001ad29b92
// Wed Dec  9 18:39:25 2026 UTC.
constexpr int64_t kTestTime = 1796841565;
// The line BuildRecordText writes for kTestTime. The day of the month is padded to width three, so
// 9 gives two spaces after "Dec". The line ends in a lone "\n" rather than "\r\n" because
// AsctimeText supplies only a line feed.
constexpr const char* kTestTimeLine = "  Time of test (UTC): Wed Dec  9 18:39:25 2026\n";
// These three sizes repeat the private constants of reporting.cpp. Slot() only covers the whole
// log if kSlots times kSlotSize equals kFlashPageSize.
constexpr size_t kRecordSize = 1024;
constexpr size_t kSlotSize = 512;
constexpr int kSlots = 8;

// Reads the version the same way LibraryVersion in reporting.cpp does and formats it with the same
// "%0.04f". The expected text therefore follows whatever library the test links against, instead
// of a fixed number.
std::string LibraryVersionText() {
    double version = 0.0;
    QDM_ReadLibraryConfigS("QDM_LIBRARY_VERSION", &version);
    char text[64];
    FormatText(text, sizeof text, "%0.04f", version);
    return text;
}

// The lines both records share, for the context the tests set up.
std::string CommonLines(const char* title) {
    // Values come from SetUp and print with four decimals: 1.0215 stays "1.0215" and 0.95 becomes
    // "0.9500". The module version is written here as the literal "1.2500" the records must show.
    return std::string(title) + kTestTimeLine + "  QDM Version: " + LibraryVersionText() + "\r\n" +
           "  QDTestK5 Version: 1.2500\r\n"
           "  Jig type: 3\r\n"
           "  Jig code: 5890\r\n"
           "  Firmware Version: 1.0215\r\n"
           "  Bootstrap Version: 0.9500\r\n";
}

// An empty acc text still leaves the line "  Acc Result: " followed by "\r\n", as in the runs that
// set only calResultText.
std::string LogEntry(const std::string& cal, const std::string& acc) {
    return CommonLines("K5 Calibration Info:\r\n") + "  Cal Result: " + cal +
           "\r\n  Acc Result: " + acc + "\r\n";
}

// text NUL-padded to size bytes.
Bytes Padded(const std::string& text, size_t size) {
    // The zero fill stands for the NUL padding the station writes after its text.
    Bytes bytes(size, 0);
    // Text longer than size is cut at size bytes with no terminator. For example, a 600-byte text
    // padded to 512 keeps its first 512 bytes.
    std::memcpy(bytes.data(), text.data(), text.size() < size ? text.size() : size);
    return bytes;
}

// Builds on SimulatedK5Test, whose env, context, model, transport and platform members these tests
// use directly.
class ReportingTest : public testing_util::SimulatedK5Test {
  protected:
    void SetUp() override {
        SimulatedK5Test::SetUp();
        // Fixes WallSeconds(), so both records carry kTestTimeLine.
        env.wallSeconds = kTestTime;
        context.serialNumber = kSerial;
        context.jigType = 3;
        context.jigCode = 5890;
        context.firmwareVersion = 1.0215;
        context.bootstrapVersion = 0.95;
    }
    void TearDown() override {
        // Runs for every test, including those that never connected.
        Disconnect(&context.server);
        SimulatedK5Test::TearDown();
    }

    // Drops any earlier link first, so a test can call this again after a case left a link open. A
    // failed ASSERT returns only from this helper, and the calling test then goes on.
    void ConnectServer() {
        Disconnect(&context.server);
        ASSERT_EQ(0, qdts.ConnectLink(&context.server));
    }

    // Reads the simulated device's flash through the model, without a device handle.
    Bytes Flash(uint32_t address, size_t length) {
        Bytes bytes(length);
        model.ReadFlash(address, bytes.data(), static_cast<uint32_t>(length));
        return bytes;
    }
    // Plants bytes directly in the model's flash, to stand for an earlier, existing or torn
    // record.
    void FillFlash(uint32_t address, const Bytes& bytes) {
        model.WriteFlash(address, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    // Slot n starts n * 512 bytes into the log. For example, slot 2 starts at
    // kCalibrationLogAddress + 1024.
    Bytes Slot(int slot) {
        return Flash(kCalibrationLogAddress + static_cast<uint32_t>(slot) * kSlotSize, kSlotSize);
    }

    // Simulated test server; its model keeps every upload it received.
    LocalQdts qdts;
};

// --- Report Calibraion ---

TEST_F(ReportingTest, CalibrationUploadCarriesThe43ItemsInOrder) {
    ConnectServer();
    // Each constant i gets i + 0.5, so item i is expected to end in ":i.500000000".
    for (int i = 0; i < kCalConstantCount; ++i)
        context.record.calResults[i] = static_cast<float>(i) + 0.5f;
    // Item 0 gets a small negative value, to check the sign and the nine decimals in the upload.
    context.record.calResults[0] = -0.000315f;
    // The name ends in "\r\n" and the serial has a "\n" in the middle. The upload must hold only
    // the text before the first line end of each.
    CopyText(context.record.meterName, "HEWLETT-PACKARD,34401A,0,11-5-2\r\n");
    CopyText(context.record.meterSerial, "CAL 2026-01\nspare");

    EXPECT_EQ(0, TestReportCalibration(&context));
    EXPECT_EQ(kStatusPassed, context.EL);
    // 43 is kCalibrationItemCount: the 41 constants plus the meter name and serial items.
    EXPECT_STREQ("Sent 43 cal points. ", context.Msg);

    const std::vector<sim::QdtsUpload> uploads = qdts.model.Uploads();
    ASSERT_EQ(1u, uploads.size());
    EXPECT_EQ("cal", uploads[0].verb);
    EXPECT_EQ(kSerial, uploads[0].serialNumber);
    const char* const ranges[] = {"10.0V", "1.00V", "0.10V", "0.01V"};
    const char* const parts[] = {"PSlope", "NSlope", "Center", "Offset"};
    std::vector<std::string> labels;
    // The label order is HS then HR, each over four ranges and four parts: 2 × 4 × 4 = 32 labels.
    // The nine singles below bring the total to 41, one per constant.
    for (const char* group : {"HS", "HR"}) {
        for (const char* range : ranges) {
            for (const char* part : parts) {
                labels.push_back(std::string(group) + " " + range + " " + part);
            }
        }
    }
    for (const char* label : {"DAC0 Slope", "DAC0 Offset", "DAC1 Slope", "DAC1 Offset",
                              "Temp Slope", "Temp Offset", "IS 10uA", "IS 200uA", "I Bias"}) {
        labels.push_back(label);
    }
    ASSERT_EQ(43u, uploads[0].items.size());
    // Each item reaches the server as its label, a colon and the value with nine decimals.
    EXPECT_EQ("HS 10.0V PSlope:-0.000315000", uploads[0].items[0]);
    for (int i = 1; i < kCalConstantCount; ++i) {
        char value[64];
        FormatText(value, sizeof value, ":%d.500000000", i);
        EXPECT_EQ(labels[i] + value, uploads[0].items[i]) << i;
    }
    // The meter's identity alone, cut at its first line end.
    EXPECT_EQ("Meter Name: HEWLETT-PACKARD,34401A,0,11-5-2", uploads[0].items[41]);
    EXPECT_EQ("Meter Serial: CAL 2026-01", uploads[0].items[42]);
}

// A fresh context has all results at zero and empty meter texts. Both meter items are still sent,
// each holding only its label prefix.
TEST_F(ReportingTest, CalibrationUploadSendsMeterItemsWithEmptyNames) {
    ConnectServer();
    EXPECT_EQ(0, TestReportCalibration(&context));
    const std::vector<sim::QdtsUpload> uploads = qdts.model.Uploads();
    ASSERT_EQ(1u, uploads.size());
    ASSERT_EQ(43u, uploads[0].items.size());
    EXPECT_EQ("HS 10.0V PSlope:0.000000000", uploads[0].items[0]);
    EXPECT_EQ("Meter Name: ", uploads[0].items[41]);
    EXPECT_EQ("Meter Serial: ", uploads[0].items[42]);
}

// --- Server failures of both uploads ---

struct ServerFailureCase {
    const char* name;
    bool connected;
    // The answer the simulated server is scripted to give.
    sim::QdtsAnswer answer;
    // The status code used with QdtsAnswer::kStatus.
    int32_t status;
    const char* msg;
};

// Both uploads share ReportServerFailure. They return 1 for a failed upload, whereas the flash
// tests return 0 for theirs.
TEST_F(ReportingTest, ServerFailuresAreFatalCommErrors) {
    const ServerFailureCase cases[] = {
        {"no link", false, sim::QdtsAnswer::kNormal, 0, "Comm Error: (3)"},
        {"status 0", true, sim::QdtsAnswer::kNoNumber, 0, "Comm Error: (10)"},
        {"refused", true, sim::QdtsAnswer::kStatus, 503, "Comm Error: (503)"},
    };
    const TestFunction tests[] = {TestReportCalibration, TestReportTestResults};
    context.testCount = 1;
    for (const ServerFailureCase& c : cases) {
        for (TestFunction test : tests) {
            SCOPED_TRACE(c.name);
            // Disconnecting at every pass means the "no link" case never inherits a link from an
            // earlier pass.
            Disconnect(&context.server);
            if (c.connected) {
                ConnectServer();
                qdts.model.ScriptAnswer(c.answer, c.status);
            }
            context.EL = kStatusPassed;
            EXPECT_EQ(1, test(&context));
            EXPECT_EQ(kStatusFatal, context.EL);
            EXPECT_STREQ(c.msg, context.Msg);
        }
    }
    // Not one of the failed requests counts as a received upload.
    EXPECT_TRUE(qdts.model.Uploads().empty());
}

// --- Report Test Results ---

TEST_F(ReportingTest, ResultsSendTheRowsHandedOverAndEveryHandleIsClosed) {
    ConnectServer();
    OpenDevice();
    int32_t ethernet = 0;
    int32_t wifi = 0;
    // Two more transport handles stand in for the Ethernet and Wi-Fi links, opened beside the USB
    // handle that OpenDevice set up.
    ASSERT_EQ(0, qdm::OpenTransport(&transport, &ethernet));
    ASSERT_EQ(0, qdm::OpenTransport(&transport, &wifi));
    // After the Ethernet test the traffic handle is the Ethernet one.
    context.ethernetHandle = ethernet;
    context.wifiHandle = wifi;
    // The traffic handle equals the Ethernet handle, so that handle is closed twice.
    // TestReportTestResults ignores the library's refusal of the second close.
    context.handle = ethernet;
    const int32_t usb = context.usbHandle;

    // The runner's upload list, not the result lines, is what goes out.
    char lines[2][kDetailSize] = {"D : Passed : not handed over", "E : Passed : nor this"};
    // These result lines are in place only to show they are not sent.
    context.testCount = 6;
    context.resultLines[0] = lines[0];
    context.resultLines[5] = lines[1];
    // Only these upload rows, with upload.count, decide what goes out.
    context.upload.lines[0] = "A : Passed : one";
    context.upload.lines[1] = "B : Passed : two";
    context.upload.lines[2] = "C : Fatal : x";
    context.upload.count = 3;

    EXPECT_EQ(0, TestReportTestResults(&context));
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("Sent 3 results. ", context.Msg);
    const std::vector<sim::QdtsUpload> uploads = qdts.model.Uploads();
    ASSERT_EQ(1u, uploads.size());
    // The wire form is verb "qtest", the serial in hex, the rows joined by ';' inside braces, and
    // then "\r\n".
    EXPECT_EQ("qtest 0x000000001ad29b92 {A : Passed : one;B : Passed : two;C : Fatal : x}\r\n",
              uploads[0].line);

    // Each handle was already closed by the test under test, so a further close is refused.
    for (int32_t handle : {usb, ethernet, wifi}) {
        EXPECT_EQ(QDM_INVALID_HANDLE, QDM_Close(handle)) << handle;
    }
}

TEST_F(ReportingTest, ResultsOfAnEmptyListSendAnEmptyUpload) {
    ConnectServer();
    char line[kDetailSize] = "A : Passed : one";
    context.resultLines[0] = line;
    context.testCount = 1;
    // With a count of 0, the upload is sent with empty braces even though a result line exists.
    context.upload.count = 0;
    EXPECT_EQ(0, TestReportTestResults(&context));
    EXPECT_STREQ("Sent 0 results. ", context.Msg);
    const std::vector<sim::QdtsUpload> uploads = qdts.model.Uploads();
    ASSERT_EQ(1u, uploads.size());
    EXPECT_EQ("qtest 0x000000001ad29b92 {}\r\n", uploads[0].line);
}

// --- Save Manufacturing Info ---

TEST_F(ReportingTest, ManufacturingRecordIsWrittenOnceOnAnErasedRegion) {
    OpenDevice();
    const std::string record = CommonLines("K5 Manufacturing Info:\r\n");
    EXPECT_EQ(0, TestSaveManufacturingInfo(&context));
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("Data written", context.Msg);
    // The record fills all 1024 bytes: the text, then NUL bytes up to the end.
    EXPECT_EQ(Padded(record, kRecordSize), Flash(kManufacturingAddress, kRecordSize));
    // The rest of the page is left as it was.
    EXPECT_EQ(Bytes(kFlashPageSize - kRecordSize, 0xFF),
              Flash(kManufacturingAddress + kRecordSize, kFlashPageSize - kRecordSize));
    // The record is also printed to the console.
    EXPECT_NE(std::string::npos, env.console.find(record));

    // A later run finds it and leaves it alone.
    env.wallSeconds += 3600;
    // A new time and jig type would make a rewritten record differ from the first one.
    context.jigType = 9;
    // Clearing the counters here means the two checks below count only the second call: no erase
    // and no programmed chunk.
    model.ResetCounters();
    EXPECT_EQ(0, TestSaveManufacturingInfo(&context));
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("Already written", context.Msg);
    EXPECT_EQ(Padded(record, kRecordSize), Flash(kManufacturingAddress, kRecordSize));
    EXPECT_EQ(0u, model.Counters().flashErases);
    EXPECT_EQ(0u, model.Counters().flashWriteChunks);
}

TEST_F(ReportingTest, ManufacturingRecordStartingWithTheMarkIsNeverRewritten) {
    OpenDevice();
    Bytes old(kRecordSize, 0x00);
    // Its first 14 characters, "K5 Manufacturi", are the mark, so the remaining text does not
    // matter.
    const char text[] = "K5 Manufacturiwhatever text follows";
    std::memcpy(old.data(), text, sizeof text - 1);
    FillFlash(kManufacturingAddress, old);
    EXPECT_EQ(0, TestSaveManufacturingInfo(&context));
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("Already written", context.Msg);
    EXPECT_EQ(old, Flash(kManufacturingAddress, kRecordSize));

    // One character short of the mark is not a record.
    old[13] = 'X';
    FillFlash(kManufacturingAddress, old);
    EXPECT_EQ(0, TestSaveManufacturingInfo(&context));
    EXPECT_STREQ("Data written", context.Msg);
    EXPECT_EQ(Padded(CommonLines("K5 Manufacturing Info:\r\n"), kRecordSize),
              Flash(kManufacturingAddress, kRecordSize));
}

// A write cut short leaves the record's first bytes programmed and the rest
// erased: it is written again, whole.
TEST_F(ReportingTest, IncompleteManufacturingRecordIsWrittenAgain) {
    OpenDevice();
    const Bytes whole = Padded(CommonLines("K5 Manufacturing Info:\r\n"), kRecordSize);
    // The cuts are 14 bytes (the mark alone), 32 bytes, and 1022 bytes (two short of the whole).
    // Every one of them still starts with the mark and still holds an erased byte.
    for (size_t cut : {size_t{14}, size_t{32}, size_t{kRecordSize - 2}}) {
        Bytes torn(kRecordSize, 0xFF);
        std::memcpy(torn.data(), whole.data(), cut);
        FillFlash(kManufacturingAddress, torn);
        EXPECT_EQ(0, TestSaveManufacturingInfo(&context)) << cut;
        EXPECT_EQ(kStatusPassed, context.EL) << cut;
        EXPECT_STREQ("Data written, incomplete record replaced", context.Msg) << cut;
        EXPECT_EQ(whole, Flash(kManufacturingAddress, kRecordSize)) << cut;
        // After the repair the record holds only text and NUL bytes, so the next call leaves it
        // alone.
        EXPECT_EQ(0, TestSaveManufacturingInfo(&context)) << cut;
        EXPECT_STREQ("Already written", context.Msg) << cut;
    }
}

// --- Update Calibration Log ---

TEST_F(ReportingTest, FirstLogEntryTakesSlotZeroAndMovesTheErasedBytesDown) {
    // On an erased page, every slot is all 0xFF. Such slots are not counted as dropped entries,
    // and the shift simply moves erased bytes into slots 1 to 7.
    OpenDevice();
    CopyText(context.record.calResultText, "Calibration Done");
    CopyText(context.record.accResultText, "Accuracy Good");
    EXPECT_EQ(0, TestUpdateCalibrationLog(&context));
    EXPECT_EQ(kStatusPassed, context.EL);
    EXPECT_STREQ("Data written", context.Msg);
    const std::string entry = LogEntry("Calibration Done", "Accuracy Good");
    EXPECT_EQ(Padded(entry, kSlotSize), Slot(0));
    for (int slot = 1; slot < kSlots; ++slot) EXPECT_EQ(Bytes(kSlotSize, 0xFF), Slot(slot)) << slot;
    EXPECT_NE(std::string::npos, env.console.find(entry));
}

TEST_F(ReportingTest, LogKeepsTheEightNewestEntries) {
    OpenDevice();
    // Nine runs on eight slots: run 1 is moved out of slot 7 by the ninth run.
    for (int run = 1; run <= 9; ++run) {
        FormatText(context.record.calResultText, sizeof context.record.calResultText, "run %d",
                   run);
        EXPECT_EQ(0, TestUpdateCalibrationLog(&context));
        ASSERT_STREQ("Data written", context.Msg) << run;
    }
    for (int slot = 0; slot < kSlots; ++slot) {
        // Slot s holds run 9 - s. For example, slot 0 holds run 9 and slot 7 holds run 2.
        EXPECT_EQ(Padded(LogEntry("run " + std::to_string(9 - slot), ""), kSlotSize), Slot(slot))
            << slot;
    }
}

TEST_F(ReportingTest, LongLogEntryEndsTerminatedInsideItsSlot) {
    OpenDevice();
    CopyText(context.record.calResultText, "older entry");
    ASSERT_EQ(0, TestUpdateCalibrationLog(&context));
    const Bytes older = Slot(0);

    // Result texts of kResultTextSize - 1 characters make the entry longer than 512 bytes.
    std::memset(context.record.calResultText, 'C', kResultTextSize - 1);
    context.record.calResultText[kResultTextSize - 1] = '\0';
    std::memset(context.record.accResultText, 'A', kResultTextSize - 1);
    context.record.accResultText[kResultTextSize - 1] = '\0';
    EXPECT_EQ(0, TestUpdateCalibrationLog(&context));
    EXPECT_STREQ("Data written", context.Msg);

    const std::string entry = LogEntry(context.record.calResultText, context.record.accResultText);
    // Only the first 511 bytes are kept, followed by one NUL.
    Bytes expected(entry.begin(), entry.begin() + kSlotSize - 1);
    expected.push_back(0);
    EXPECT_EQ(expected, Slot(0));
    EXPECT_EQ(older, Slot(1));
    // Only two runs have written, so slot 2 is still erased.
    EXPECT_EQ(Bytes(kSlotSize, 0xFF), Slot(2));
}

TEST_F(ReportingTest, IncompleteLogEntriesAreDroppedWhenTheLogMovesDown) {
    OpenDevice();
    CopyText(context.record.calResultText, "older");
    ASSERT_EQ(0, TestUpdateCalibrationLog(&context));
    CopyText(context.record.calResultText, "newer");
    ASSERT_EQ(0, TestUpdateCalibrationLog(&context));
    const Bytes older = Slot(1);
    // The newer entry's write was cut short after 100 bytes; the rest erased.
    Bytes page(kFlashPageSize, 0xFF);
    const Bytes newer = Slot(0);
    std::memcpy(page.data(), newer.data(), 100);
    std::memcpy(page.data() + kSlotSize, older.data(), kSlotSize);
    FillFlash(kCalibrationLogAddress, page);

    CopyText(context.record.calResultText, "again");
    EXPECT_EQ(0, TestUpdateCalibrationLog(&context));
    EXPECT_EQ(kStatusPassed, context.EL);
    // Slot 0 is reset to erased and counted before the shift. That erased slot then moves to slot
    // 1, and the older entry moves to slot 2. Slots 2 to 6 were all erased, so none of them adds
    // to the count of 1.
    EXPECT_STREQ("Data written, incomplete entries dropped: 1", context.Msg);
    EXPECT_EQ(Padded(LogEntry("again", ""), kSlotSize), Slot(0));
    EXPECT_EQ(Bytes(kSlotSize, 0xFF), Slot(1));
    EXPECT_EQ(older, Slot(2));
    for (int slot = 3; slot < kSlots; ++slot) EXPECT_EQ(Bytes(kSlotSize, 0xFF), Slot(slot)) << slot;
}

// --- Flash failures of both records ---

TEST_F(ReportingTest, UnreadableRecordsAreNotWritten) {
    OpenDevice();
    CopyText(context.record.calResultText, "kept");
    ASSERT_EQ(0, TestUpdateCalibrationLog(&context));
    // Snapshots taken before the faults, to show the reads left both regions unchanged.
    const Bytes log = Flash(kCalibrationLogAddress, kFlashPageSize);
    const Bytes record = Flash(kManufacturingAddress, kRecordSize);

    sim::K5Faults faults;
    faults.busyEveryWindowRead = true;  // every read is answered "read again"
    model.SetFaults(faults);
    model.ResetCounters();
    // Both tests stop after the failed read. They return 0 with the plain "Write Failed" message
    // and report no flash difference.
    for (TestFunction test : {TestSaveManufacturingInfo, TestUpdateCalibrationLog}) {
        context.EL = kStatusPassed;
        EXPECT_EQ(0, test(&context));
        EXPECT_EQ(kStatusFatal, context.EL);
        EXPECT_STREQ("Write Failed", context.Msg);
    }
    // Neither test erased or programmed anything.
    EXPECT_EQ(0u, model.Counters().flashErases);
    EXPECT_EQ(0u, model.Counters().flashWriteChunks);
    model.SetFaults(sim::K5Faults{});
    EXPECT_EQ(log, Flash(kCalibrationLogAddress, kFlashPageSize));
    EXPECT_EQ(record, Flash(kManufacturingAddress, kRecordSize));
}

TEST_F(ReportingTest, FailedFlashWritesAreFatal) {
    OpenDevice();
    sim::K5Faults faults;
    // The expected message is exactly "Write Failed", so nothing follows it for these failures
    // either.
    faults.failEveryWrite = true;
    model.SetFaults(faults);
    for (TestFunction test : {TestSaveManufacturingInfo, TestUpdateCalibrationLog}) {
        context.EL = kStatusPassed;
        EXPECT_EQ(0, test(&context));
        EXPECT_EQ(kStatusFatal, context.EL);
        EXPECT_STREQ("Write Failed", context.Msg);
    }
}

// After a skip the context holds nothing: no server, no serial, no jig data,
// and on a dead device no handle. Every reporting test still ends in a report.
TEST_F(ReportingTest, ReportingAfterASkipWithAnEmptyContext) {
    // An empty context has no server link and no open device handle.
    context = EmptyContext(&platform);
    context.options = kCalibrationStationOptions;
    context.testCount = 32;
    const struct {
        TestFunction test;
        const char* msg;
    } cases[] = {
        {TestSaveManufacturingInfo, "Write Failed"},
        {TestReportCalibration, "Comm Error: (3)"},
        {TestUpdateCalibrationLog, "Write Failed"},
        {TestReportTestResults, "Comm Error: (3)"},
    };
    for (const auto& c : cases) {
        // The return values are not checked because they differ: the flash tests return 0 and the
        // server tests return 1.
        c.test(&context);
        // No link gives the same "Comm Error: (3)" as the "no link" case above, and no handle
        // makes each flash read fail.
        EXPECT_EQ(kStatusFatal, context.EL);
        EXPECT_STREQ(c.msg, context.Msg);
    }
}

}  // namespace
}  // namespace qdt
