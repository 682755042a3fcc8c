// First cut of the library: it reports its version and finds no device.
#include <cstring>

#include "dravlekm/QDM.h"

namespace {
// The value QDM_ReadLibraryConfigS reports for the one parameter name it accepts.
constexpr double kLibraryVersion = 1.01;
constexpr int32_t kInvalidHandle = QDM_INVALID_HANDLE;
constexpr int32_t kInvalidParameter = QDM_INVALID_PARAMETER;
}  // namespace

extern "C" {

// No connection is ever made: *handle is cleared when a pointer is given, so a caller never holds
// a usable number, and the result is always QDM_DEVICE_NOT_FOUND.
int32_t QDM_OpenS(const char*, const char*, const char*, int32_t* handle) {
    if (handle != nullptr) *handle = 0;
    return QDM_DEVICE_NOT_FOUND;
}

// Since no handle is ever issued, this and every other handle-taking call returns
// QDM_INVALID_HANDLE without looking at its arguments.
int32_t QDM_Close(int32_t) {
    return kInvalidHandle;
}

int32_t QDM_MBFBComm(int32_t, uint8_t, uint8_t*, int32_t*) {
    return kInvalidHandle;
}

int32_t QDM_eReadAddress(int32_t, int32_t, int32_t, double*) {
    return kInvalidHandle;
}

int32_t QDM_eWriteAddress(int32_t, int32_t, int32_t, double) {
    return kInvalidHandle;
}

int32_t QDM_eReadName(int32_t, const char*, double*) {
    return kInvalidHandle;
}

int32_t QDM_eWriteName(int32_t, const char*, double) {
    return kInvalidHandle;
}

int32_t QDM_eReadNames(int32_t, int32_t, const char**, double*, int32_t*) {
    return kInvalidHandle;
}

int32_t QDM_eStreamStart(int32_t, int32_t, int32_t, const int32_t*, double*) {
    return kInvalidHandle;
}

int32_t QDM_eStreamRead(int32_t, double*, int32_t*, int32_t*) {
    return kInvalidHandle;
}

int32_t QDM_eStreamStop(int32_t) {
    return kInvalidHandle;
}

// Only the exact name "QDM_LIBRARY_VERSION" is accepted; any other name, or a null argument, gives
// QDM_INVALID_PARAMETER and leaves *value unwritten.
int32_t QDM_ReadLibraryConfigS(const char* parameter, double* value) {
    if (parameter == nullptr || value == nullptr) return kInvalidParameter;
    if (std::strcmp(parameter, "QDM_LIBRARY_VERSION") != 0) return kInvalidParameter;
    *value = kLibraryVersion;
    return QDM_NOERROR;
}

}  // extern "C"
