#include "k5/catalogue.h"

#include "base/text.h"
#include "calibration/test_functions.h"
#include "firmware/test_functions.h"
#include "k5/test_functions.h"
#include "station/test_functions.h"

namespace qdt {

// The full K5 catalogue in run order.
const TestEntry kK5Catalogue[] = {
    {"QDtestK5 Version", kK5ModuleId, TestQDtestK5Version, 0x840000, 0},
    {"Open Dravlek", kK5ModuleId, TestOpenDravlek, 0x840400, 0},
    {"Firmware Version", kK5ModuleId, TestFirmwareVersion, 0x840000, 0},
    {"Hardware Version", kK5ModuleId, TestHardwareVersion, 0x840000, 0},
    {"Read Config File", kK5ModuleId, TestReadConfigFile, 0x840000, 0},
    {"Connect to QDTest Server", kK5ModuleId, TestConnectToServer, 0x10000, 0},
    {"Read Test Jig Info", kK5ModuleId, TestReadTestJigInfo, 0x20000, 0},
    {"Self Diagnostic", kK5ModuleId, TestSelfDiagnostic, 0x40000, 0},
    {"Check SD Card", kK5ModuleId, TestCheckSDCard, 0x840000, 0},
    {"Load Recovery Image", kK5ModuleId, TestLoadRecoveryImage, 0x40020080, 0},
    {"Load web pages", kK5ModuleId, TestLoadWebPages, 0x800000, 0},
    {"Recovery Version", kK5ModuleId, TestRecoveryVersion, 0x840000, 0},
    {"Serial Number", kK5ModuleId, TestSerialNumber, 0x840000, 0},
    {"Ethernet MAC", kK5ModuleId, TestEthernetMAC, 0x840000, 0},
    {"Check Calibration", kK5ModuleId, TestCheckCalibration, 0x840000, 0},
    {"Vs and Current", kK5ModuleId, TestVsAndCurrent, 0x40000, 0},
    {"Vmux", kK5ModuleId, TestVmux, 0x20000, 0},
    {"System Time", kK5ModuleId, TestSystemTime, 0x840000, 0},
    {"Startup DAQ Settings", kK5ModuleId, TestStartupDAQSettings, 0x840000, 0},
    {"Device Name", kK5ModuleId, TestDeviceName, 0x840000, 0},
    {"Temperature Sensor", kK5ModuleId, TestTemperatureSensor, 0x840000, 0},
    {"DIO Short Test", kK5ModuleId, TestDIOShort, 0x800000, 0x20000},
    {"DIO Jig Test", kK5ModuleId, TestDIOJig, 0x40020000, 0},
    {"DAC Test", kK5ModuleId, TestDAC, 0x20000, 0},
    {"WiFi Test", kK5ModuleId, TestWiFi, 0x840000, 0x100000},
    {"WiFi Installed?", kK5ModuleId, TestWiFiInstalled, 0x100000, 0},
    {"Ethernet test", kK5ModuleId, TestEthernet, 0x840000, 0},
    {"AIn Noise (16b counts)", kK5ModuleId, TestAInNoise, 0x840000, 0},
    {"Calibrate", kK5ModuleId, TestCalibrate, 0x40020080, 0},
    {"Reset", kK5ModuleId, TestReset, 0x40000, 0},
    {"Test AIn Accuracy", kK5ModuleId, TestAInAccuracy, 0x20000, 0},
    {"Save Manufacturing Info", kK5ModuleId, TestSaveManufacturingInfo, 0x40020080, 0},
    {"Report Calibraion", kK5ModuleId, TestReportCalibration, 0x40030080, 0},
    {"Update Calibration Log", kK5ModuleId, TestUpdateCalibrationLog, 0x40020080, 0},
    {"Report Test Results", kK5ModuleId, TestReportTestResults, 0x10000, 0},
    {nullptr, 0, nullptr, 0, 0},
};

// The short K5 catalogue, used when the option mask has the short-catalogue bit.
const TestEntry kK5ShortCatalogue[] = {
    {"QDtestK5 Version", kK5ModuleId, TestQDtestK5Version, kOptionShortCatalogue, 0},
    {"Open Dravlek", kK5ModuleId, TestOpenDravlek, kOptionShortCatalogue, 0},
    {"Test DIO Operation", kK5ModuleId, TestDIOOperation, kOptionShortCatalogue, 0},
    {"Analog Test", kK5ModuleId, TestAnalog, kOptionShortCatalogue, 0},
    {nullptr, 0, nullptr, 0, 0},
};

int GetTestListK5(TestContext* context, TestResult* results, const char** moduleVersion) {
    char(&version)[kModuleVersionSize] = context->record.moduleVersion;
    const TestEntry* catalogue =
        (context->options & kOptionShortCatalogue) != 0 ? kK5ShortCatalogue : kK5Catalogue;
    int32_t count = SelectTests(catalogue, context->options, results);

    TestFunction reporting = (context->options & kOptionCalibrationRun) != 0
                                 ? TestUpdateCalibrationLog
                                 : TestReportTestResults;
    context->reportIndex = kNoReportIndex;
    for (int32_t i = 0; i < count; ++i) {
        if (results[i].function == reporting) context->reportIndex = i;
    }

    char number[64];
    CopyText(version, "QDtestK5 ");
    Format64(number, "%0.02f", kK5ModuleVersion);
    AppendText(version, number);
    *moduleVersion = version;

    context->testCount = count;
    return 0;
}

}  // namespace qdt
