// Identification tests: test-module and library versions, opening the device.
#include "dravlekm/QDM.h"
#include "sequencer/test_functions.h"
#include "sequencer/text.h"

namespace qdt {

namespace {
constexpr double kK5ModuleVersion = 1.25;
}

int TestQDtestK5Version(TestContext* context) {
    context->EL = kStatusPassed;
    double libraryVersion = 0.0;
    if (QDM_ReadLibraryConfigS("QDM_LIBRARY_VERSION", &libraryVersion) != QDM_NOERROR) {
        libraryVersion = 0.0;
    }
    Format500(context->Msg, "QDtestK5 %.02f, QDM %0.04f", kK5ModuleVersion, libraryVersion);
    return 0;
}

int TestOpenDravlek(TestContext* context) {
    context->isMax = false;
    context->hasWiFi = false;
    context->handle = 0;
    int32_t handle = 0;
    int32_t result = QDM_OpenS("QDM_dtK5", "QDM_ctUSB", "QDM_idANY", &handle);
    if (result != QDM_NOERROR) {
        context->EL = kStatusFatal;
        Format500(context->Msg, "No Dravleks found (%i)", result);
        return 1;
    }
    context->handle = handle;
    context->usbHandle = handle;
    // Identification of model and edition comes with the register operations.
    return NotImplemented(context);
}

}  // namespace qdt
