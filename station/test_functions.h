// The station's own test functions: configuration, the test server, serial
// number and MAC, and the records sent to the server. Each takes the test
// context, reports through EL and Msg, and returns an int the runner ignores.
#pragma once

#include "run/context.h"

namespace qdt {

int TestReadConfigFile(TestContext* context);
int TestConnectToServer(TestContext* context);
int TestSerialNumber(TestContext* context);
int TestEthernetMAC(TestContext* context);
int TestReportCalibration(TestContext* context);
int TestReportTestResults(TestContext* context);
int TestSaveManufacturingInfo(TestContext* context);
int TestUpdateCalibrationLog(TestContext* context);

}  // namespace qdt
