// Compiled against the device library named by QDTEST_DEVICE_LIBRARY: its header
// first, then the operations as the station calls them (dravlekm/QDM.h). A
// declaration of the library's that differs in a type or in the calling
// convention conflicts with these and fails the build.
#include <QDM.h>
#include <stdint.h>

#if defined(_WIN32)
#define QDTEST_CALL __stdcall
#else
#define QDTEST_CALL
#endif

extern "C" {
int32_t QDTEST_CALL QDM_OpenS(const char*, const char*, const char*, int32_t*);
int32_t QDTEST_CALL QDM_Close(int32_t);
int32_t QDTEST_CALL QDM_MBFBComm(int32_t, uint8_t, uint8_t*, int32_t*);
int32_t QDTEST_CALL QDM_eReadAddress(int32_t, int32_t, int32_t, double*);
int32_t QDTEST_CALL QDM_eWriteAddress(int32_t, int32_t, int32_t, double);
int32_t QDTEST_CALL QDM_eReadName(int32_t, const char*, double*);
int32_t QDTEST_CALL QDM_eWriteName(int32_t, const char*, double);
int32_t QDTEST_CALL QDM_eReadNames(int32_t, int32_t, const char**, double*, int32_t*);
int32_t QDTEST_CALL QDM_eStreamStart(int32_t, int32_t, int32_t, const int32_t*, double*);
int32_t QDTEST_CALL QDM_eStreamRead(int32_t, double*, int32_t*, int32_t*);
int32_t QDTEST_CALL QDM_eStreamStop(int32_t);
int32_t QDTEST_CALL QDM_ReadLibraryConfigS(const char*, double*);
}

// The codes the station treats specially are the library's.
#if defined(QDM_DEVICE_NOT_FOUND)
static_assert(QDM_DEVICE_NOT_FOUND == 1227, "device not found must be 1227");
#endif
#if defined(QDM_STREAM_ALREADY_RUNNING)
static_assert(QDM_STREAM_ALREADY_RUNNING == 203, "stream already running must be 203");
#endif
