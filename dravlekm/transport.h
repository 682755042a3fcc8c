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
    // reply, at most capacity bytes, straight as it arrives. Returns 0 with
    // *replyLength set, or a library error code from QDM.h (time-out, connection
    // lost, reply too long...); after an error the first capacity bytes of
    // reply hold nothing to rely on, and nothing past them is ever written.
    // The library stamps the transaction id into each request and checks the
    // reply's header and exception form itself, above the transport.
    virtual int32_t Exchange(const uint8_t* request, size_t length, uint8_t* reply, size_t capacity,
                             size_t* replyLength) = 0;
    // Called once when a handle is opened over the transport: 0 accepts the
    // connection; an error code (QDM_DEVICE_NOT_FOUND: nothing answers) refuses
    // it and the open fails with that code.
    virtual int32_t Connect() { return 0; }
};

// Opens a library handle over a transport the caller owns and keeps alive until
// QDM_Close, once its Connect() accepts. Returns 0 and the handle, or a library
// error code.
int32_t OpenTransport(Transport* transport, int32_t* handle);

}  // namespace qdm
