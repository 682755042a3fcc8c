// The K5 module: its two catalogues and the list builder the registry names.
#pragma once

#include "run/catalogue.h"

namespace qdt {

// The K5 catalogues, each ending with an all-zero row.
extern const TestEntry kK5Catalogue[];
extern const TestEntry kK5ShortCatalogue[];

// The K5 module's list builder.
int GetTestListK5(TestContext* context, TestResult* results, const char** moduleVersion);

}  // namespace qdt
