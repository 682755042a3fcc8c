// The library's transport seam: one request/reply exchange of whole Modbus/TCP
// ADUs. The TCP transport carries them over a socket; an in-process transport
// (the simulated device in unit tests) answers them directly, with no sockets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qdm {

class Transport {
  public:
    virtual ~Transport() = default;
    // Sends the request ADU (MBAP header included) and reads one reply ADU into
    // reply, at most capacity bytes. Returns 0 with *replyLength set, or a
    // library error code from QDM.h (time-out, connection lost, reply too long...).
    // The library stamps the transaction id into each request and checks the
    // reply's header and exception form itself, above the transport.
    virtual int32_t Exchange(const uint8_t* request, size_t length, uint8_t* reply, size_t capacity,
                             size_t* replyLength) = 0;
};

// Opens a library handle over a transport the caller owns and keeps alive until
// QDM_Close. Returns 0 and the handle, or a library error code.
int32_t OpenTransport(Transport* transport, int32_t* handle);

// Test seam: while a transport is set, QDM_OpenS with "QDM_ctUSB" and
// "QDM_idANY" opens a handle over it (as OpenTransport does) instead of
// connecting to QDM_USB_ENDPOINT, so that code opening "the USB device" can run
// against an in-process device. nullptr restores the normal USB open. The
// caller keeps the transport alive until the handles opened over it are closed.
void SetUsbTransportForTest(Transport* transport);

}  // namespace qdm
