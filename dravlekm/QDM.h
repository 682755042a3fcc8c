/* Device access library: opens K5/K6 devices and carries every exchange with
 * them. C linkage, so that the station links against it as against any vendor
 * library. Every operation returns an int32 error code, 0 on success. */
#ifndef DRAVLEKM_QDM_H
#define DRAVLEKM_QDM_H

#include <stdint.h>

/* How the operations are called and exported, as a Windows C library has them:
 * __stdcall on Windows (on x86-64 the one convention there is; a 32-bit DLL
 * exports the names undecorated through its .def file), and default
 * visibility elsewhere, so that a shared build hidden by default exports them. */
#if defined(_WIN32)
#define QDM_CALL __stdcall
#define QDM_EXPORT
#else
#define QDM_CALL
#define QDM_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Codes the station treats specially. */
#define QDM_NOERROR 0
#define QDM_STREAM_ALREADY_RUNNING 203 /* counts as started */
#define QDM_DEVICE_NOT_FOUND 1227      /* nothing answers at the address or endpoint */
#define QDM_FLASH_BUSY_RETRY 2358      /* device-side: repeat the flash read */

/* Library-side codes (the README lists what each means on the wire). */
#define QDM_INVALID_HANDLE 1224     /* unknown or closed handle */
#define QDM_INVALID_PARAMETER 1225  /* null pointer, bad type code, bad text */
#define QDM_TOO_MANY_HANDLES 1226   /* the handle table is full */
#define QDM_CONNECTION_LOST 1230    /* the peer closed or the socket failed */
#define QDM_REPLY_TIMEOUT 1231      /* no whole reply within the time-out */
#define QDM_MALFORMED_REPLY 1232    /* short reply, bad protocol id, unit or function */
#define QDM_REPLY_TOO_LONG 1233     /* reply longer than the caller's buffer */
#define QDM_SEND_FAILED 1234        /* the request could not be sent */
#define QDM_UNKNOWN_NAME 1235       /* register name not in the name table */
#define QDM_REQUEST_TOO_LONG 1236   /* request does not fit one ADU */
#define QDM_STREAM_NOT_RUNNING 1237 /* stream read without a started stream */
#define QDM_STREAM_TIMEOUT 1238     /* the stream delivered too few values in time */
#define QDM_STREAM_OVERFLOW 1239    /* the device's stream buffer overflowed: stream ended */
#define QDM_STREAM_STOPPED 1240     /* the device is not streaming (stopped or restarted) */
/* A standard exception reply (function | 0x80, one exception byte) gives this
 * base plus the exception code; the extended form gives the device's own code. */
#define QDM_MODBUS_EXCEPTION_BASE 1300

/* Size of the feedback packet buffer passed to QDM_MBFBComm. */
#define QDM_MBFB_PACKET_SIZE 1536

/* Data-type codes of the by-address calls. */
#define QDM_UINT16 0
#define QDM_UINT32 1
#define QDM_FLOAT32 3

QDM_EXPORT int32_t QDM_CALL QDM_OpenS(const char* deviceType, const char* connectionType,
                                      const char* identifier, int32_t* handle);
QDM_EXPORT int32_t QDM_CALL QDM_Close(int32_t handle);

/* Sends the Modbus feedback request in packet (QDM_MBFB_PACKET_SIZE bytes) and
 * leaves the reply in the same buffer. */
QDM_EXPORT int32_t QDM_CALL QDM_MBFBComm(int32_t handle, uint8_t unitId, uint8_t* packet,
                                         int32_t* errorAddress);

QDM_EXPORT int32_t QDM_CALL QDM_eReadAddress(int32_t handle, int32_t address, int32_t type,
                                             double* value);
QDM_EXPORT int32_t QDM_CALL QDM_eWriteAddress(int32_t handle, int32_t address, int32_t type,
                                              double value);
QDM_EXPORT int32_t QDM_CALL QDM_eReadName(int32_t handle, const char* name, double* value);
QDM_EXPORT int32_t QDM_CALL QDM_eWriteName(int32_t handle, const char* name, double value);
QDM_EXPORT int32_t QDM_CALL QDM_eReadNames(int32_t handle, int32_t count, const char** names,
                                           double* values, int32_t* errorAddress);

QDM_EXPORT int32_t QDM_CALL QDM_eStreamStart(int32_t handle, int32_t scansPerRead,
                                             int32_t addressCount, const int32_t* addresses,
                                             double* scanRate);
QDM_EXPORT int32_t QDM_CALL QDM_eStreamRead(int32_t handle, double* data, int32_t* deviceBacklog,
                                            int32_t* libraryBacklog);
QDM_EXPORT int32_t QDM_CALL QDM_eStreamStop(int32_t handle);

QDM_EXPORT int32_t QDM_CALL QDM_ReadLibraryConfigS(const char* parameter, double* value);

#ifdef __cplusplus
}
#endif

#endif
