// Modbus/TCP framing shared by the simulated devices, the in-process transport
// and the TCP server: ADU sizes, function and exception codes, the device's own
// error codes, and the handler interface a simulated device implements.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

// MBAP header: transaction id (2), protocol id (2), length (2), unit id (1).
constexpr size_t kMbapBytes = 7;
constexpr size_t kMbapTransactionOffset = 0;
constexpr size_t kMbapProtocolOffset = 2;
constexpr size_t kMbapLengthOffset = 4;
constexpr size_t kMbapUnitOffset = 6;
// The bytes before those the length field counts (transaction, protocol, length).
constexpr size_t kMbapPrefixBytes = 6;
// Largest ADU the device takes or sends, and the largest MBAP length therefore.
constexpr size_t kMaxAduBytes = 1536;
constexpr size_t kMaxMbapLength = kMaxAduBytes - kMbapPrefixBytes;  // 1530
// MBAP header plus the function byte.
constexpr size_t kAduHeaderBytes = kMbapBytes + 1;

// Function codes the device serves.
constexpr uint8_t kFunctionReadHolding = 3;
constexpr uint8_t kFunctionWriteMultiple = 16;
constexpr uint8_t kFunctionWriteSingle = 6;
constexpr uint8_t kFunctionFeedback = 76;
constexpr uint8_t kExceptionFlag = 0x80;

// Standard exception codes.
constexpr uint8_t kExceptionIllegalFunction = 1;
constexpr uint8_t kExceptionIllegalAddress = 2;
constexpr uint8_t kExceptionIllegalValue = 3;
// Exception byte of the extended form, followed by a 2-byte device error code.
constexpr uint8_t kExceptionDeviceError = 4;

// Device error codes sent in the extended exception form.
constexpr int32_t kDeviceErrorFlashBusy = 2358;     // flash busy: read again
constexpr int32_t kDeviceErrorFlashKey = 2359;      // wrong or missing key for the region
constexpr int32_t kDeviceErrorFlashErase = 2360;    // the page erase failed
constexpr int32_t kDeviceErrorFlashWrite = 2361;    // programming failed
constexpr int32_t kDeviceErrorFlashAddress = 2362;  // outside flash or its regions

// Results inside the device: 0, a device error code (> 0) or a negated standard
// exception code, so that one int32 carries either kind of failure.
constexpr int32_t kResultIllegalAddress = -static_cast<int32_t>(kExceptionIllegalAddress);
constexpr int32_t kResultIllegalValue = -static_cast<int32_t>(kExceptionIllegalValue);

// What the transport does with a handled request.
enum class AduAction {
    kReply,           // send the reply ADU
    kNoReply,         // send nothing: the reply never comes
    kDropConnection,  // close the connection without a reply
    kReplyTooLarge,   // the reply did not fit the caller's buffer (nothing copied)
};

// Where a request came from. The server fills it per connection; in-process
// callers pass a default one (interface 0, no address).
struct RequestContext {
    int32_t interfaceTag = 0;   // which endpoint: the listener's tag
    uint32_t localAddress = 0;  // IPv4 address the request arrived at, host order
    uint16_t localPort = 0;
    int32_t connectionId = 0;  // server-wide connection number, 0 in-process
};

// A simulated device: takes one whole request ADU (MBAP header included) and
// builds the reply ADU. Implementations are safe to call from a server thread
// while other threads inspect them.
class AduHandler {
  public:
    virtual ~AduHandler() = default;
    virtual AduAction HandleAdu(const uint8_t* request, size_t length, uint8_t* reply,
                                size_t capacity, size_t* replyLength,
                                const RequestContext& context) = 0;
    // Whether the interface with this tag is up. A server does not listen on an
    // interface that is down, so connections there are refused. Default: up.
    virtual bool InterfaceUp(int32_t /*interfaceTag*/) { return true; }
    // Asked once when an in-process connection opens (ModelTransport::Connect):
    // whether the device accepts it. Default: always.
    virtual bool AcceptConnection(const RequestContext& /*context*/) { return true; }
};

}  // namespace sim
