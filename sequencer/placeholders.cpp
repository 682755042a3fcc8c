// Catalogue tests that are not built yet. Each reports Error "Not implemented";
// a test's line here goes when its real function lands.
#include "sequencer/test_functions.h"
#include "sequencer/text.h"

namespace qdt {

int NotImplemented(TestContext* context) {
    context->EL = kStatusError;
    CopyText(context->Msg, "Not implemented");
    return 1;
}

#define QDT_PLACEHOLDER(name)           \
    int name(TestContext* context) {    \
        return NotImplemented(context); \
    }

#undef QDT_PLACEHOLDER

}  // namespace qdt
