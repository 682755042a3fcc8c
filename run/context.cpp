/*
 * Maps status codes to their printed words, and marks a test context Fatal after a device library
 * failure, with the library code in Msg.
 */
#include "run/context.h"

#include "base/text.h"

namespace qdt {

namespace {
const char* const kStatusWords[] = {"-",     "Running", "Passed", "Warning",
                                    "Error", "Fatal",   "Skipped"};
}  // namespace

const char* StatusWord(int32_t status) {
    // Keeps the index inside the seven-word table, so a code such as 7 or -1 gives "?".
    if (status < kStatusNotRun || status > kStatusSkipped) return "?";
    return kStatusWords[status];
}

int ReportCommFailure(TestContext* context, int32_t code) {
    context->EL = kStatusFatal;
    CopyText(context->Msg, "Comm Error: ");
    AppendFormat(context->Msg, sizeof context->Msg, "(%i)", code);
    return 1;
}

}  // namespace qdt
