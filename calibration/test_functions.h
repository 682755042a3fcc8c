// The test functions of the bench meter: the calibration check, the
// calibration itself and the accuracy and noise measurements.
#pragma once

#include "run/context.h"

namespace qdt {

int TestCheckCalibration(TestContext* context);
int TestCalibrate(TestContext* context);
int TestAInAccuracy(TestContext* context);
int TestAInNoise(TestContext* context);

}  // namespace qdt
