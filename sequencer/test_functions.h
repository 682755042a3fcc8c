// Every test function the catalogues name. Each takes the test context, reports
// through EL and Msg, and returns an int that the runner ignores.
#pragma once

#include "sequencer/context.h"

namespace qdt {

// K5 identification, settings, analog, digital and network tests.
int TestQDtestK5Version(TestContext* context);
int TestOpenDravlek(TestContext* context);
int TestFirmwareVersion(TestContext* context);
int TestHardwareVersion(TestContext* context);
int TestRecoveryVersion(TestContext* context);
int TestStartupDAQSettings(TestContext* context);
int TestDeviceName(TestContext* context);
int TestSystemTime(TestContext* context);
int TestReset(TestContext* context);
int TestSelfDiagnostic(TestContext* context);
int TestVsAndCurrent(TestContext* context);
int TestVmux(TestContext* context);
int TestTemperatureSensor(TestContext* context);
int TestDIOShort(TestContext* context);
int TestDIOJig(TestContext* context);
int TestDAC(TestContext* context);
int TestAnalog(TestContext* context);
int TestDIOOperation(TestContext* context);
int TestWiFiInstalled(TestContext* context);
int TestWiFi(TestContext* context);
int TestEthernet(TestContext* context);
int TestCheckSDCard(TestContext* context);
int TestReadTestJigInfo(TestContext* context);

// Station services.
int TestReadConfigFile(TestContext* context);
int TestConnectToServer(TestContext* context);
int TestSerialNumber(TestContext* context);
int TestEthernetMAC(TestContext* context);
int TestReportCalibration(TestContext* context);
int TestReportTestResults(TestContext* context);
int TestSaveManufacturingInfo(TestContext* context);
int TestUpdateCalibrationLog(TestContext* context);

// Firmware images.
int TestLoadRecoveryImage(TestContext* context);
int TestLoadWebPages(TestContext* context);

// Bench instruments and calibration.
int TestCheckCalibration(TestContext* context);
int TestCalibrate(TestContext* context);
int TestAInAccuracy(TestContext* context);
int TestAInNoise(TestContext* context);

// K6 module.
int TestOpenDravlekK6(TestContext* context);
int TestCalibrateK6(TestContext* context);

}  // namespace qdt
