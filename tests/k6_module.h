// The K6 module: its catalogue and list builder.
#pragma once

#include "sequencer/catalogue.h"

namespace qdt {

extern const TestEntry kK6Catalogue[];

// Selects from the K6 catalogue; sets testCount, leaves reportIndex alone.
int GetTestListK6(TestContext* context, TestResult* results, const char** moduleVersion);

}  // namespace qdt
