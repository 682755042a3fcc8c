// The K5 test functions: identification, settings, analog, digital, jig and
// network. Each takes the test context, reports through EL and Msg, and returns
// an int that the runner ignores.
#pragma once

#include "run/context.h"

namespace qdt {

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

}  // namespace qdt
