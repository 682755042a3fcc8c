/*
 * Holds the K5 test tables, full and short, each ending in a row of nulls, with rows in run order,
 * each row carrying name, module, function and option masks. GetTestListK5 picks the short table
 * when the options carry the short-catalogue bit and filters it through SelectTests into the
 * caller's results. It then records which selected row does the final reporting, writes "QDtestK5
 * " plus the formatted module version into the context record, and stores the count of selected
 * tests.
 */
#include "k5/catalogue.h"

#include "base/text.h"
#include "calibration/test_functions.h"
#include "firmware/test_functions.h"
#include "k5/test_functions.h"
#include "station/test_functions.h"

namespace qdt {

// The full K5 catalogue in run order.
const TestEntry kK5Catalogue[] = {
    {"QDtestK5 Version", kK5ModuleId, TestQDtestK5Version, kIncludeEveryStation, 0, 0},
    {"Open Dravlek", kK5ModuleId, TestOpenDravlek, kIncludeEveryStation | kOptionShortCatalogue, 0,
     0},
    {"Firmware Version", kK5ModuleId, TestFirmwareVersion, kIncludeEveryStation, 0, 0},
    {"Hardware Version", kK5ModuleId, TestHardwareVersion, kIncludeEveryStation, 0, 0},
    {"Read Config File", kK5ModuleId, TestReadConfigFile, kIncludeEveryStation, 0, 0},
    {"Connect to QDTest Server", kK5ModuleId, TestConnectToServer, kOptionTestServer, 0, 0},
    {"Read Test Jig Info", kK5ModuleId, TestReadTestJigInfo, kOptionTestJig, 0, 0},
    {"Self Diagnostic", kK5ModuleId, TestSelfDiagnostic, kOptionCalibrationStation, 0, 0},
    {"Check SD Card", kK5ModuleId, TestCheckSDCard, kIncludeEveryStation, 0, 0},
    {"Load Recovery Image", kK5ModuleId, TestLoadRecoveryImage, kIncludeJigCalibration, 0, 0},
    {"Load web pages", kK5ModuleId, TestLoadWebPages, kOptionFunctionalStation, 0, 0},
    {"Recovery Version", kK5ModuleId, TestRecoveryVersion, kIncludeEveryStation, 0, 0},
    {"Serial Number", kK5ModuleId, TestSerialNumber, kIncludeEveryStation, 0, 0},
    {"Ethernet MAC", kK5ModuleId, TestEthernetMAC, kIncludeEveryStation, 0, 0},
    {"Check Calibration", kK5ModuleId, TestCheckCalibration, kIncludeEveryStation, 0, 0},
    {"Vs and Current", kK5ModuleId, TestVsAndCurrent, kOptionCalibrationStation, 0, 0},
    {"Vmux", kK5ModuleId, TestVmux, kOptionTestJig, 0, 0},
    {"System Time", kK5ModuleId, TestSystemTime, kIncludeEveryStation, 0, 0},
    {"Startup DAQ Settings", kK5ModuleId, TestStartupDAQSettings, kIncludeEveryStation, 0, 0},
    {"Device Name", kK5ModuleId, TestDeviceName, kIncludeEveryStation, 0, 0},
    {"Temperature Sensor", kK5ModuleId, TestTemperatureSensor, kIncludeEveryStation, 0, 0},
    {"DIO Short Test", kK5ModuleId, TestDIOShort, kOptionFunctionalStation, kOptionTestJig, 0},
    {"DIO Jig Test", kK5ModuleId, TestDIOJig, kIncludeAllBits | kOptionTestJig, 0, 0},
    {"DAC Test", kK5ModuleId, TestDAC, kOptionTestJig, 0, 0},
    {"WiFi Test", kK5ModuleId, TestWiFi, kIncludeEveryStation, kOptionNoWiFi, 0},
    {"WiFi Installed?", kK5ModuleId, TestWiFiInstalled, kOptionNoWiFi, 0, 0},
    {"Ethernet test", kK5ModuleId, TestEthernet, kIncludeEveryStation, 0, 0},
    {"AIn Noise (16b counts)", kK5ModuleId, TestAInNoise, kIncludeEveryStation, 0, 0},
    {"Calibrate", kK5ModuleId, TestCalibrate, kIncludeJigCalibration, 0, 0},
    {"Reset", kK5ModuleId, TestReset, kOptionCalibrationStation, 0, 0},
    {"Test AIn Accuracy", kK5ModuleId, TestAInAccuracy, kOptionTestJig, 0, 0},
    {"Save Manufacturing Info", kK5ModuleId, TestSaveManufacturingInfo, kIncludeJigCalibration, 0,
     0},
    {"Report Calibraion", kK5ModuleId, TestReportCalibration,
     kIncludeJigCalibration | kOptionTestServer, 0, 0},
    {"Update Calibration Log", kK5ModuleId, TestUpdateCalibrationLog, kIncludeJigCalibration, 0,
     kRowNotUploaded},
    {"Report Test Results", kK5ModuleId, TestReportTestResults, kOptionTestServer, 0,
     kRowNotUploaded},
    {nullptr, 0, nullptr, 0, 0, 0},
};

// The short K5 catalogue, used when the option mask has the short-catalogue bit.
const TestEntry kK5ShortCatalogue[] = {
    {"QDtestK5 Version", kK5ModuleId, TestQDtestK5Version, kOptionShortCatalogue, 0, 0},
    {"Open Dravlek", kK5ModuleId, TestOpenDravlek, kOptionShortCatalogue, 0, 0},
    {"Test DIO Operation", kK5ModuleId, TestDIOOperation, kOptionShortCatalogue, 0, 0},
    {"Analog Test", kK5ModuleId, TestAnalog, kOptionShortCatalogue, 0, 0},
    {nullptr, 0, nullptr, 0, 0, 0},
};

// Always returns 0; the selected count goes into context->testCount.
int GetTestListK5(TestContext* context, TestResult* results, const char** moduleVersion) {
    // A reference into the record, so the text built below lives in the context and the pointer
    // handed back through moduleVersion stays valid as long as the context does.
    char(&version)[kModuleVersionSize] = context->record.moduleVersion;
    const TestEntry* catalogue =
        (context->options & kOptionShortCatalogue) != 0 ? kK5ShortCatalogue : kK5Catalogue;
    int32_t count = SelectTests(catalogue, context->options, results);

    // A calibration run reports through the calibration log row, and any other run through the
    // results row. Neither function is in the short table, so there reportIndex stays
    // kNoReportIndex.
    TestFunction reporting = (context->options & kOptionCalibrationRun) != 0
                                 ? TestUpdateCalibrationLog
                                 : TestReportTestResults;
    context->reportIndex = kNoReportIndex;
    for (int32_t i = 0; i < count; ++i) {
        // The loop keeps overwriting, so if several rows matched, the last one would win.
        if (results[i].function == reporting) context->reportIndex = i;
    }

    char number[64];
    CopyText(version, "QDtestK5 ");
    // Two decimals: a version of 1.5 would give "QDtestK5 1.50".
    Format64(number, "%0.02f", kK5ModuleVersion);
    AppendText(version, number);
    *moduleVersion = context->record.moduleVersion;

    context->testCount = count;
    return 0;
}

}  // namespace qdt
