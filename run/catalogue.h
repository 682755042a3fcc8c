// Catalogue rows, the station option bits and the selection of rows by the
// option mask; every module builds its test list from these.
#pragma once

#include <cstdint>

#include "run/context.h"

namespace qdt {

// Station option bits.
constexpr uint32_t kOptionCalibrationMaskBit = 0x1;
constexpr uint32_t kOptionRestoreFactorySettings = 0x20;
constexpr uint32_t kOptionAssignSerial = 0x40;
constexpr uint32_t kOptionCalibrationRun = 0x80;
constexpr uint32_t kOptionAssignMac = 0x100;
constexpr uint32_t kOptionShortCatalogue = 0x400;
constexpr uint32_t kOptionSetSystemTime = 0x1000;
constexpr uint32_t kOptionTestServer = 0x10000;
constexpr uint32_t kOptionTestJig = 0x20000;
constexpr uint32_t kOptionCalibrationStation = 0x40000;
constexpr uint32_t kOptionNoWiFi = 0x100000;
constexpr uint32_t kOptionFunctionalStation = 0x800000;
// Include flag: the row needs all its low-24 include bits.
constexpr uint32_t kIncludeAllBits = 0x40000000;
constexpr uint32_t kIncludeOptionBits = 0xFFFFFF;

// The option masks of the station builds.
constexpr uint32_t kFunctionalStationOptions = kOptionFunctionalStation | kOptionTestServer;
constexpr uint32_t kCalibrationStationOptions =
    kOptionCalibrationStation | kOptionTestJig | kOptionTestServer | kOptionSetSystemTime |
    kOptionAssignMac | kOptionCalibrationRun | kOptionAssignSerial | kOptionRestoreFactorySettings |
    kOptionCalibrationMaskBit;
static_assert(kFunctionalStationOptions == 0x810000, "functional station mask");
static_assert(kCalibrationStationOptions == 0x711E1, "calibration station mask");

// Include masks the catalogues share: rows of both station kinds, and rows that
// need a calibration run on a test jig.
constexpr uint32_t kIncludeEveryStation = kOptionFunctionalStation | kOptionCalibrationStation;
constexpr uint32_t kIncludeJigCalibration =
    kIncludeAllBits | kOptionTestJig | kOptionCalibrationRun;

// Row flags.
// The row's result line is not part of the results upload: the upload itself
// (Report Test Results) and the calibration log entry written after the last
// uploaded row (Update Calibration Log).
constexpr uint32_t kRowNotUploaded = 0x1;

constexpr int32_t kK5ModuleId = 2;
// Version of the test framework, sent to the test server and shown in the report.
constexpr double kFrameworkVersion = 0.65;
// Version of the K5 test module, shown in the report header and the records.
constexpr double kK5ModuleVersion = 1.25;
constexpr int32_t kK6ModuleId = 3;

struct TestEntry {
    const char* name;
    int32_t moduleId;
    TestFunction function;
    uint32_t includeFlags;
    uint32_t excludeFlags;
    uint32_t rowFlags;  // kRow* bits
};

using GetTestListFunction = int (*)(TestContext* context, TestResult* results,
                                    const char** moduleVersion);

// True when the row is wanted under the option mask.
bool RowWanted(const TestEntry& row, uint32_t options);
// Fills results with the wanted rows of catalogue (at most kMaxTests); returns the count.
int32_t SelectTests(const TestEntry* catalogue, uint32_t options, TestResult* results);

// What a run uploads, decided here only: the result lines of the rows that are
// not flagged kRowNotUploaded, in list order, up to the first of them that has
// no line (a test that did not run: not yet, or skipped after a Fatal). The
// texts a run keeps for the calibration log (RunRecord's calResultText and
// accResultText) go to the device's flash through Update Calibration Log and
// never into the upload. Fills upload from the first count results and their
// lines (null for a test that has not run).
void CollectUploadRows(const TestResult* results, char* const* lines, int32_t count,
                       UploadRows* upload);

}  // namespace qdt
