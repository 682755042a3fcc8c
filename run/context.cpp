#include "run/context.h"

#include "base/text.h"

namespace qdt {

int ReportCommFailure(TestContext* context, int32_t code) {
    context->EL = kStatusFatal;
    CopyText(context->Msg, "Comm Error: ");
    AppendFormat(context->Msg, sizeof context->Msg, "(%i)", code);
    return 1;
}

}  // namespace qdt
