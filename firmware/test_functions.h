// The test functions that load firmware images into the device.
#pragma once

#include "run/context.h"

namespace qdt {

int TestLoadRecoveryImage(TestContext* context);
int TestLoadWebPages(TestContext* context);

}  // namespace qdt
