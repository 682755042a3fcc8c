// What the stand-in offers beyond the C interface: the initialisation that
// gives later opens their platform (clock and waits, sockets), their
// transports and their time-outs. Without it the library works on the
// system's platform with its default time-outs, as a vendor library does.
#pragma once

#include <cstdint>
#include <memory>

#include "dravlekm/qdm_internal.h"
#include "dravlekm/transport.h"
#include "platform/env.h"
#include "platform/socket.h"

namespace qdm {

// The device a QDM_OpenS names, once its identifier has been checked.
struct DeviceAddress {
    bool usb;       // "QDM_ctUSB" with "QDM_idANY"
    uint32_t ipv4;  // "QDM_ctTCP": the dotted address, host byte order
};

// The transport a new handle uses: borrowed (transport only, kept alive by its
// maker until QDM_Close) or owned by the handle (owned set, released at QDM_Close).
struct HandleTransport {
    Transport* transport = nullptr;
    std::unique_ptr<Transport> owned;
};

// Makes the transport of each open. The library then asks its Connect().
class TransportFactory {
  public:
    virtual ~TransportFactory() = default;
    // 0 and *made, or a library error code (QDM_DEVICE_NOT_FOUND: nothing is there).
    virtual int32_t Make(const DeviceAddress& address, const ConnectionSettings& settings,
                         HandleTransport* made) = 0;
};

struct LibraryOptions {
    qdt::Env* env = nullptr;              // stream reads' clock and pauses; nullptr: the system's
    qdt::SocketLayer* sockets = nullptr;  // the TCP transports' sockets; nullptr: the system's
    TransportFactory* transports =
        nullptr;                  // nullptr: TCP over sockets to the environment's endpoints
    ConnectionSettings settings;  // every later open's time-outs
};

// Applies to the handles opened from now on; open handles keep what they were
// opened with. The pointers must outlive those handles. LibraryOptions{}
// restores the library's start.
void Initialise(const LibraryOptions& options);

// The default transports: a TCP connection over sockets, to QDM_USB_ENDPOINT
// for the "USB" device and to the address at port QDM_TCP_PORT (default 502)
// over the network.
class SocketTransports : public TransportFactory {
  public:
    explicit SocketTransports(qdt::SocketLayer* sockets) : sockets_(sockets) {}
    int32_t Make(const DeviceAddress& address, const ConnectionSettings& settings,
                 HandleTransport* made) override;

  private:
    qdt::SocketLayer* sockets_;
};

}  // namespace qdm
