// The device library: a bounded table of handles, each over a transport (a TCP
// connection it owns, or one its transport factory lends), and the QDM_
// operations built on Modbus/TCP request and reply ADUs. The library stamps a
// transaction id into every request and validates every reply above the
// transport, so both kinds of transport behave the same.
#include "dravlekm/QDM.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "dravlekm/byte_order.h"
#include "dravlekm/library.h"
#include "dravlekm/mbap.h"
#include "dravlekm/name_table.h"
#include "dravlekm/qdm_internal.h"
#include "dravlekm/stream_protocol.h"
#include "dravlekm/tcp_transport.h"
#include "dravlekm/transport.h"
#include "platform/env.h"

namespace qdm {
namespace {

constexpr double kLibraryVersion = 1.01;
constexpr const char* kLibraryVersionName = "QDM_LIBRARY_VERSION";
constexpr const char* kDeviceTypeK5 = "QDM_dtK5";
constexpr const char* kConnectionUsb = "QDM_ctUSB";
constexpr const char* kConnectionTcp = "QDM_ctTCP";
constexpr const char* kIdentifierAny = "QDM_idANY";
constexpr const char* kUsbEndpointVariable = "QDM_USB_ENDPOINT";
constexpr const char* kTcpPortVariable = "QDM_TCP_PORT";
// The unit id of every request, for gateways that answer one unit id only.
constexpr const char* kUnitIdVariable = "QDM_UNIT_ID";
constexpr long kMaxUnitId = 255;
// Unit id of the by-address and by-name requests.
constexpr uint8_t kRegisterUnitId = 0;
constexpr int32_t kMaxRegisterAddress = 65535;

// Poll pauses of a stream read waiting for scans, in station milliseconds.
constexpr int64_t kStreamMinPollMs = 1;
constexpr int64_t kStreamMaxPollMs = 100;
constexpr int64_t kNanosPerMs = 1000000;
constexpr double kMsPerSecond = 1000.0;
// Longest TCP identifier taken (dotted IPv4 and trailing white space).
constexpr size_t kMaxTcpIdentifierLength = 63;

// A started stream as the library sees it: the read size and the values
// received from the device but not yet handed out.
struct StreamState {
    bool running = false;
    int32_t scansPerRead = 0;
    int32_t addressCount = 0;
    double scanRate = 0.0;
    std::unique_ptr<double[]> values;  // room for one read and one packet
    int32_t buffered = 0;
};

struct Slot {
    int32_t handle = 0;  // 0: free
    Transport* transport = nullptr;
    std::unique_ptr<Transport> owned;  // set when the handle owns its transport
    qdt::Env* env = nullptr;           // the stream reads' clock and pauses
    int32_t streamTimeoutMs = kDefaultStreamTimeoutMs;
    uint16_t lastTransactionId = 0;
    StreamState stream;
    int32_t unitId = -1;  // from QDM_UNIT_ID at open; -1: the default ids
};

// The library's state: the handle table and what later opens are given.
struct Library {
    Slot slots[kMaxHandles];
    int32_t lastHandle = 0;
    LibraryOptions options;
};
Library library;

Slot* FindSlot(int32_t handle) {
    if (handle <= 0) return nullptr;
    for (Slot& slot : library.slots) {
        if (slot.handle == handle) return &slot;
    }
    return nullptr;
}

Slot* FreeSlot() {
    for (Slot& slot : library.slots) {
        if (slot.handle == 0) return &slot;
    }
    return nullptr;
}

// Handles count up from 1, so that a closed handle stays invalid until the
// counter wraps (after 2^31 opens); 0 is never a handle.
int32_t NewHandle() {
    for (;;) {
        library.lastHandle = library.lastHandle >= INT32_MAX - 1 ? 1 : library.lastHandle + 1;
        if (FindSlot(library.lastHandle) == nullptr) return library.lastHandle;
    }
}

// QDM_UNIT_ID: unset or empty gives -1 (the default ids), a decimal 0..255 that
// id; anything else is refused.
bool UnitIdFromEnvironment(int32_t* unitId) {
    *unitId = -1;
    const char* text = std::getenv(kUnitIdVariable);
    if (text == nullptr || *text == '\0') return true;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 0 || value > kMaxUnitId || *text < '0' || *text > '9') return false;
    *unitId = static_cast<int32_t>(value);
    return true;
}

int32_t Install(Slot* slot, Transport* transport, std::unique_ptr<Transport> owned,
                int32_t* handle) {
    int32_t unitId = -1;
    if (!UnitIdFromEnvironment(&unitId)) return QDM_INVALID_PARAMETER;
    slot->unitId = unitId;
    slot->handle = NewHandle();
    slot->transport = transport;
    slot->owned = std::move(owned);
    slot->env = library.options.env != nullptr ? library.options.env : qdt::SystemEnv();
    slot->streamTimeoutMs = library.options.settings.streamTimeoutMs;
    slot->lastTransactionId = 0;
    slot->stream = StreamState{};
    *handle = slot->handle;
    return QDM_NOERROR;
}

// Each request gets the handle's next transaction id; 0 (what the station
// leaves in its packets) is skipped so that every id is the library's own.
uint16_t NextTransactionId(Slot* slot) {
    slot->lastTransactionId = static_cast<uint16_t>(slot->lastTransactionId + 1);
    if (slot->lastTransactionId == 0) slot->lastTransactionId = 1;
    return slot->lastTransactionId;
}

// Checks the reply's header against the request: transaction id, protocol id 0,
// MBAP length equal to the bytes received, unit id and function echoed. An
// exception reply gives its code: QDM_MODBUS_EXCEPTION_BASE + the exception code
// for the standard form, the device's own code for the extended form.
int32_t CheckReply(const uint8_t* request, const uint8_t* reply, size_t replyLength) {
    if (replyLength < kMinAduSize) return QDM_MALFORMED_REPLY;
    if (GetU16BE(reply + kMbapTransactionOffset) != GetU16BE(request + kMbapTransactionOffset) ||
        GetU16BE(reply + kMbapProtocolOffset) != kModbusProtocolId ||
        AduLength(reply) != replyLength || reply[kMbapUnitOffset] != request[kMbapUnitOffset]) {
        return QDM_MALFORMED_REPLY;
    }
    const uint8_t function = request[kFunctionOffset];
    if (reply[kFunctionOffset] == function) return QDM_NOERROR;
    if (reply[kFunctionOffset] != (function | kExceptionFlag) || (function & kExceptionFlag) != 0) {
        return QDM_MALFORMED_REPLY;
    }
    if (replyLength != kStandardExceptionSize && replyLength != kExtendedExceptionSize) {
        return QDM_MALFORMED_REPLY;
    }
    const int32_t standardCode = QDM_MODBUS_EXCEPTION_BASE + reply[kMinAduSize];
    if (replyLength == kStandardExceptionSize) return standardCode;
    const int32_t deviceCode = GetU16BE(reply + kMinAduSize + 1);
    // A device code of 0 would read as success: fall back to the standard code.
    return deviceCode != 0 ? deviceCode : standardCode;
}

// One request/reply exchange on the handle's transport: stamps the transaction
// id into request (length bytes, MBAP length already set) and checks the reply.
int32_t Exchange(Slot* slot, uint8_t* request, size_t length, uint8_t* reply, size_t capacity,
                 size_t* replyLength) {
    PutU16BE(request + kMbapTransactionOffset, NextTransactionId(slot));
    PutU16BE(request + kMbapProtocolOffset, kModbusProtocolId);
    size_t received = 0;
    int32_t result = slot->transport->Exchange(request, length, reply, capacity, &received);
    if (result != QDM_NOERROR) return result;
    if (received > capacity) return QDM_REPLY_TOO_LONG;
    result = CheckReply(request, reply, received);
    if (result == QDM_NOERROR) *replyLength = received;
    return result;
}

// Writes the MBAP header and function code of a register request of length bytes.
void PutHeader(const Slot* slot, uint8_t* adu, size_t length, uint8_t function) {
    PutAduHeader(adu, length,
                 slot->unitId >= 0 ? static_cast<uint8_t>(slot->unitId) : kRegisterUnitId,
                 function);
}

// Function 3: reads count registers from address into data (2 x count bytes).
int32_t ReadRegisters(Slot* slot, int32_t address, int32_t count, uint8_t* data) {
    uint8_t request[kMinAduSize + 4];
    PutHeader(slot, request, sizeof request, kFunctionReadHoldingRegisters);
    PutU16BE(request + kMinAduSize, static_cast<uint16_t>(address));
    PutU16BE(request + kMinAduSize + 2, static_cast<uint16_t>(count));
    uint8_t reply[kMaxRegisterAduSize];
    size_t replyLength = 0;
    int32_t result = Exchange(slot, request, sizeof request, reply, sizeof reply, &replyLength);
    if (result != QDM_NOERROR) return result;
    const size_t byteCount = 2 * static_cast<size_t>(count);
    if (replyLength != kMinAduSize + 1 + byteCount || reply[kMinAduSize] != byteCount) {
        return QDM_MALFORMED_REPLY;
    }
    std::memcpy(data, reply + kMinAduSize + 1, byteCount);
    return QDM_NOERROR;
}

// Function 16: writes count registers (2 x count bytes of data) at address.
int32_t WriteRegisters(Slot* slot, int32_t address, int32_t count, const uint8_t* data) {
    const size_t byteCount = 2 * static_cast<size_t>(count);
    uint8_t request[kMaxRegisterAduSize];
    const size_t length = kMinAduSize + 5 + byteCount;
    PutHeader(slot, request, length, kFunctionWriteMultipleRegisters);
    PutU16BE(request + kMinAduSize, static_cast<uint16_t>(address));
    PutU16BE(request + kMinAduSize + 2, static_cast<uint16_t>(count));
    request[kMinAduSize + 4] = static_cast<uint8_t>(byteCount);
    std::memcpy(request + kMinAduSize + 5, data, byteCount);
    uint8_t reply[kMaxRegisterAduSize];
    size_t replyLength = 0;
    int32_t result = Exchange(slot, request, length, reply, sizeof reply, &replyLength);
    if (result != QDM_NOERROR) return result;
    // The reply echoes the address and the register count.
    if (replyLength != kMinAduSize + 4 ||
        std::memcmp(reply + kMinAduSize, request + kMinAduSize, 4) != 0) {
        return QDM_MALFORMED_REPLY;
    }
    return QDM_NOERROR;
}

// Registers taken by one value of the data type, or 0 for an unknown type code.
int32_t RegistersOfType(int32_t type) {
    switch (type) {
        case QDM_UINT16:
            return 1;
        case QDM_UINT32:
        case QDM_FLOAT32:
            return 2;
        default:
            return 0;
    }
}

bool AddressFits(int32_t address, int32_t count) {
    return address >= 0 && address <= kMaxRegisterAddress - (count - 1);
}

int32_t ReadTyped(Slot* slot, int32_t address, int32_t type, double* value) {
    const int32_t count = RegistersOfType(type);
    if (count == 0 || value == nullptr || !AddressFits(address, count)) {
        return QDM_INVALID_PARAMETER;
    }
    uint8_t data[4];
    int32_t result = ReadRegisters(slot, address, count, data);
    if (result != QDM_NOERROR) return result;
    switch (type) {
        case QDM_UINT16:
            *value = GetU16BE(data);
            break;
        case QDM_UINT32:
            *value = GetU32BE(data);
            break;
        default:
            *value = FloatFromBits(GetU32BE(data));
            break;
    }
    return QDM_NOERROR;
}

int32_t WriteTyped(Slot* slot, int32_t address, int32_t type, double value) {
    const int32_t count = RegistersOfType(type);
    if (count == 0 || !AddressFits(address, count)) return QDM_INVALID_PARAMETER;
    uint8_t data[4];
    switch (type) {
        case QDM_UINT16:
            // Truncated toward zero; negatives, NaN and values past the type are refused.
            if (!(value >= 0.0 && value < 65536.0)) return QDM_INVALID_PARAMETER;
            PutU16BE(data, static_cast<uint16_t>(value));
            break;
        case QDM_UINT32:
            if (!(value >= 0.0 && value < 4294967296.0)) return QDM_INVALID_PARAMETER;
            PutU32BE(data, static_cast<uint32_t>(value));
            break;
        default:
            PutU32BE(data, FloatBits(static_cast<float>(value)));
            break;
    }
    return WriteRegisters(slot, address, count, data);
}

// Streaming. Start writes the scan rate and address count, the scan list, and
// then 1 to the enable register, and reads back the rate the device took. A
// read polls the device's data window until it holds one read's worth of
// values (scans per read x addresses); values beyond that stay buffered in the
// library for the next read, so no value is lost or reordered. Waits and the
// read's time limit go by the station clock (the Env), as the device's scans do.

double FloatOfBytes(const uint8_t* p) {
    return FloatFromBits(GetU32BE(p));
}

int32_t StreamStart(Slot* slot, int32_t scansPerRead, int32_t addressCount,
                    const int32_t* addresses, double* scanRate) {
    if (addresses == nullptr || scanRate == nullptr || scansPerRead < 1 || addressCount < 1 ||
        addressCount > kMaxStreamAddresses ||
        scansPerRead > kMaxStreamValuesPerRead / addressCount || !std::isfinite(*scanRate) ||
        *scanRate <= 0.0) {
        return QDM_INVALID_PARAMETER;
    }
    for (int32_t i = 0; i < addressCount; ++i) {
        if (addresses[i] < 0 || addresses[i] > kMaxRegisterAddress) return QDM_INVALID_PARAMETER;
    }
    const int32_t capacity = scansPerRead * addressCount + kMaxStreamValuesPerPacket;
    std::unique_ptr<double[]> values(new (std::nothrow) double[capacity]);
    if (!values) return QDM_INVALID_PARAMETER;
    slot->stream = StreamState{};

    uint8_t settings[8];
    PutU32BE(settings, FloatBits(static_cast<float>(*scanRate)));
    PutU32BE(settings + 4, static_cast<uint32_t>(addressCount));
    int32_t result = WriteRegisters(slot, kStreamScanRateRegister, 4, settings);
    if (result != QDM_NOERROR) return result;
    uint8_t list[4 * kMaxStreamAddresses];
    for (int32_t i = 0; i < addressCount; ++i) {
        PutU32BE(list + 4 * i, static_cast<uint32_t>(addresses[i]));
    }
    result = WriteRegisters(slot, kStreamScanListRegister, 2 * addressCount, list);
    if (result != QDM_NOERROR) return result;
    uint8_t enable[4];
    PutU32BE(enable, kStreamEnableOn);
    const int32_t started = WriteRegisters(slot, kStreamEnableRegister, 2, enable);
    // Already running counts as started: the device streams, and is read as such.
    if (started != QDM_NOERROR && started != QDM_STREAM_ALREADY_RUNNING) return started;
    uint8_t rate[4];
    result = ReadRegisters(slot, kStreamScanRateRegister, 2, rate);
    if (result != QDM_NOERROR) return result;
    const double inUse = FloatOfBytes(rate);
    // A read's time limit is the time its scans take at this rate: a rate below
    // the slowest the device runs is no answer the library can wait on.
    if (!(inUse >= static_cast<float>(kMinStreamScanRate)) || !std::isfinite(inUse)) {
        return QDM_MALFORMED_REPLY;
    }
    *scanRate = inUse;
    slot->stream.running = true;
    slot->stream.scansPerRead = scansPerRead;
    slot->stream.addressCount = addressCount;
    slot->stream.scanRate = inUse;
    slot->stream.values = std::move(values);
    slot->stream.buffered = 0;
    return started;
}

// One poll of the data window: appends the packet's values to the stream's
// buffer and gives the values still waiting in the device.
int32_t StreamPoll(Slot* slot, int32_t* deviceBacklog, int32_t* received) {
    uint8_t packet[2 * kStreamPacketRegisters];
    int32_t result = ReadRegisters(slot, kStreamDataRegister, kStreamPacketRegisters, packet);
    if (result != QDM_NOERROR) return result;
    const uint16_t status = GetU16BE(packet);
    const int32_t count = GetU16BE(packet + 2);
    const uint32_t backlog = GetU32BE(packet + 4);
    if (status == kStreamStatusOverflow) return QDM_STREAM_OVERFLOW;
    if (status != kStreamStatusRunning) return QDM_STREAM_STOPPED;
    if (count > kMaxStreamValuesPerPacket) return QDM_MALFORMED_REPLY;
    StreamState& stream = slot->stream;
    const uint8_t* data = packet + 2 * kStreamPacketHeaderRegisters;
    for (int32_t i = 0; i < count; ++i) {
        stream.values[stream.buffered++] = FloatOfBytes(data + 4 * i);
    }
    *deviceBacklog = backlog > INT32_MAX ? INT32_MAX : static_cast<int32_t>(backlog);
    *received = count;
    return QDM_NOERROR;
}

int32_t StreamRead(Slot* slot, double* data, int32_t* deviceBacklog, int32_t* libraryBacklog) {
    StreamState& stream = slot->stream;
    if (!stream.running) return QDM_STREAM_NOT_RUNNING;
    if (data == nullptr) return QDM_INVALID_PARAMETER;
    const int32_t need = stream.scansPerRead * stream.addressCount;
    qdt::Env* env = slot->env;
    // Bounded: the time the scans take at the rate in use, plus the time-out.
    const double scansMs = stream.scansPerRead * kMsPerSecond / stream.scanRate;
    const int64_t deadline =
        env->NowNanos() +
        (static_cast<int64_t>(std::ceil(scansMs)) + slot->streamTimeoutMs) * kNanosPerMs;
    int32_t backlog = 0;
    while (stream.buffered < need) {
        int32_t received = 0;
        const int32_t result = StreamPoll(slot, &backlog, &received);
        if (result == QDM_STREAM_OVERFLOW || result == QDM_STREAM_STOPPED) {
            // The device has ended the stream: what is buffered goes with it.
            stream = StreamState{};
            return result;
        }
        if (result != QDM_NOERROR) return result;  // the buffered values stay
        if (stream.buffered >= need) break;
        if (received > 0 && backlog > 0) continue;  // more is waiting: poll again now
        if (env->NowNanos() >= deadline) return QDM_STREAM_TIMEOUT;
        // Pause about as long as the missing scans take, within the poll bounds.
        const int32_t missingScans =
            (need - stream.buffered + stream.addressCount - 1) / stream.addressCount;
        int64_t pause =
            static_cast<int64_t>(std::ceil(missingScans * kMsPerSecond / stream.scanRate));
        if (pause < kStreamMinPollMs) pause = kStreamMinPollMs;
        if (pause > kStreamMaxPollMs) pause = kStreamMaxPollMs;
        env->SleepNamed(pause, "stream data", qdt::SleepKind::kPoll);
    }
    std::memcpy(data, stream.values.get(), sizeof(double) * static_cast<size_t>(need));
    stream.buffered -= need;
    std::memmove(stream.values.get(), stream.values.get() + need,
                 sizeof(double) * static_cast<size_t>(stream.buffered));
    if (deviceBacklog != nullptr) *deviceBacklog = backlog;
    if (libraryBacklog != nullptr) *libraryBacklog = stream.buffered;
    return QDM_NOERROR;
}

// Sends the stop whether or not this handle started a stream, so that a stream
// left running (by another handle, or before a restart of the station) ends too.
int32_t StreamStop(Slot* slot) {
    slot->stream = StreamState{};
    uint8_t disable[4];
    PutU32BE(disable, kStreamEnableOff);
    return WriteRegisters(slot, kStreamEnableRegister, 2, disable);
}

bool IsTrailingSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A dotted IPv4 address, optionally followed by white space (an address taken
// from a settings line keeps its line end).
bool ParseTcpIdentifier(const char* identifier, uint32_t* address) {
    char text[kMaxTcpIdentifierLength + 1];
    size_t length = 0;
    while (identifier[length] != '\0') {
        if (length == kMaxTcpIdentifierLength) return false;
        text[length] = identifier[length];
        ++length;
    }
    while (length > 0 && IsTrailingSpace(text[length - 1])) --length;
    text[length] = '\0';
    return qdt::ParseIpv4(text, address);
}

// The device an open names: 0 and *address, or QDM_INVALID_PARAMETER.
int32_t ParseDevice(const char* connectionType, const char* identifier, DeviceAddress* address) {
    if (std::strcmp(connectionType, kConnectionUsb) == 0) {
        if (std::strcmp(identifier, kIdentifierAny) != 0) return QDM_INVALID_PARAMETER;
        *address = DeviceAddress{true, 0};
        return QDM_NOERROR;
    }
    if (std::strcmp(connectionType, kConnectionTcp) != 0) return QDM_INVALID_PARAMETER;
    uint32_t ipv4 = 0;
    if (!ParseTcpIdentifier(identifier, &ipv4)) return QDM_INVALID_PARAMETER;
    *address = DeviceAddress{false, ipv4};
    return QDM_NOERROR;
}

}  // namespace

int32_t OpenTransport(Transport* transport, int32_t* handle) {
    if (handle != nullptr) *handle = 0;
    if (transport == nullptr || handle == nullptr) return QDM_INVALID_PARAMETER;
    Slot* slot = FreeSlot();
    if (slot == nullptr) return QDM_TOO_MANY_HANDLES;
    const int32_t result = transport->Connect();
    if (result != QDM_NOERROR) return result;
    return Install(slot, transport, nullptr, handle);
}

void Initialise(const LibraryOptions& options) {
    library.options = options;
}

int32_t SocketTransports::Make(const DeviceAddress& address, const ConnectionSettings& settings,
                               HandleTransport* made) {
    qdt::SocketAddress endpoint{0, kModbusTcpPort};
    if (address.usb) {
        // No USB driver here: the "USB" device is the Modbus/TCP endpoint named in the environment.
        if (!ParseEndpoint(std::getenv(kUsbEndpointVariable), &endpoint)) {
            return QDM_DEVICE_NOT_FOUND;
        }
    } else {
        endpoint.ipv4 = address.ipv4;
        const char* portText = std::getenv(kTcpPortVariable);
        if (portText != nullptr && !ParsePort(portText, &endpoint.port)) {
            return QDM_DEVICE_NOT_FOUND;
        }
    }
    made->owned.reset(new (std::nothrow) TcpTransport(sockets_, endpoint, settings));
    if (!made->owned) return QDM_DEVICE_NOT_FOUND;
    made->transport = made->owned.get();
    return QDM_NOERROR;
}

}  // namespace qdm

using qdm::Slot;

extern "C" {

int32_t QDM_CALL QDM_OpenS(const char* deviceType, const char* connectionType,
                           const char* identifier, int32_t* handle) {
    if (handle != nullptr) *handle = 0;
    if (deviceType == nullptr || connectionType == nullptr || identifier == nullptr ||
        handle == nullptr || std::strcmp(deviceType, qdm::kDeviceTypeK5) != 0) {
        return QDM_INVALID_PARAMETER;
    }
    qdm::DeviceAddress address{false, 0};
    int32_t result = qdm::ParseDevice(connectionType, identifier, &address);
    if (result != QDM_NOERROR) return result;
    const qdm::LibraryOptions& options = qdm::library.options;
    qdm::SocketTransports sockets(options.sockets != nullptr ? options.sockets
                                                             : qdt::SystemSocketLayer());
    qdm::TransportFactory* factory = options.transports != nullptr ? options.transports : &sockets;
    qdm::HandleTransport made;
    result = factory->Make(address, options.settings, &made);
    if (result != QDM_NOERROR) return result;
    if (made.transport == nullptr) return QDM_DEVICE_NOT_FOUND;
    Slot* slot = qdm::FreeSlot();
    if (slot == nullptr) return QDM_TOO_MANY_HANDLES;
    result = made.transport->Connect();
    if (result != QDM_NOERROR) return result;
    return qdm::Install(slot, made.transport, std::move(made.owned), handle);
}

int32_t QDM_CALL QDM_Close(int32_t handle) {
    Slot* slot = qdm::FindSlot(handle);
    if (slot == nullptr) return QDM_INVALID_HANDLE;
    slot->owned.reset();  // closes an owned connection
    slot->transport = nullptr;
    slot->stream = qdm::StreamState{};
    slot->handle = 0;
    return QDM_NOERROR;
}

int32_t QDM_CALL QDM_MBFBComm(int32_t handle, uint8_t unitId, uint8_t* packet,
                              int32_t* errorAddress) {
    int32_t result = QDM_NOERROR;
    Slot* slot = qdm::FindSlot(handle);
    size_t length = 0;
    if (slot == nullptr) {
        result = QDM_INVALID_HANDLE;
    } else if (packet == nullptr) {
        result = QDM_INVALID_PARAMETER;
    } else {
        length = qdm::AduLength(packet);
        if (length > QDM_MBFB_PACKET_SIZE) {
            result = QDM_REQUEST_TOO_LONG;
        } else if (length < qdm::kMinAduSize) {
            result = QDM_INVALID_PARAMETER;
        }
    }
    if (result == QDM_NOERROR) {
        packet[qdm::kMbapUnitOffset] =
            slot->unitId >= 0 ? static_cast<uint8_t>(slot->unitId) : unitId;
        // The reply is read apart and copied over the request only when valid.
        uint8_t reply[QDM_MBFB_PACKET_SIZE];
        size_t replyLength = 0;
        result = qdm::Exchange(slot, packet, length, reply, sizeof reply, &replyLength);
        if (result == QDM_NOERROR) std::memcpy(packet, reply, replyLength);
    }
    if (errorAddress != nullptr) *errorAddress = result;
    return result;
}

int32_t QDM_CALL QDM_eReadAddress(int32_t handle, int32_t address, int32_t type, double* value) {
    Slot* slot = qdm::FindSlot(handle);
    if (slot == nullptr) return QDM_INVALID_HANDLE;
    return qdm::ReadTyped(slot, address, type, value);
}

int32_t QDM_CALL QDM_eWriteAddress(int32_t handle, int32_t address, int32_t type, double value) {
    Slot* slot = qdm::FindSlot(handle);
    if (slot == nullptr) return QDM_INVALID_HANDLE;
    return qdm::WriteTyped(slot, address, type, value);
}

int32_t QDM_CALL QDM_eReadName(int32_t handle, const char* name, double* value) {
    Slot* slot = qdm::FindSlot(handle);
    if (slot == nullptr) return QDM_INVALID_HANDLE;
    if (name == nullptr || value == nullptr) return QDM_INVALID_PARAMETER;
    const qdm::RegisterName* entry = qdm::FindRegisterName(name);
    if (entry == nullptr) return QDM_UNKNOWN_NAME;
    return qdm::ReadTyped(slot, entry->address, entry->type, value);
}

int32_t QDM_CALL QDM_eWriteName(int32_t handle, const char* name, double value) {
    Slot* slot = qdm::FindSlot(handle);
    if (slot == nullptr) return QDM_INVALID_HANDLE;
    if (name == nullptr) return QDM_INVALID_PARAMETER;
    const qdm::RegisterName* entry = qdm::FindRegisterName(name);
    if (entry == nullptr) return QDM_UNKNOWN_NAME;
    return qdm::WriteTyped(slot, entry->address, entry->type, value);
}

// Reads the names in order, one request each. Every name is looked up before
// anything is sent. On failure *errorAddress is the index of the failing name
// and the values from that name on are left as they were; 0 on success.
int32_t QDM_CALL QDM_eReadNames(int32_t handle, int32_t count, const char** names, double* values,
                                int32_t* errorAddress) {
    if (errorAddress != nullptr) *errorAddress = 0;
    Slot* slot = qdm::FindSlot(handle);
    if (slot == nullptr) return QDM_INVALID_HANDLE;
    if (count < 1 || count > qdm::kMaxNamesPerRead || names == nullptr || values == nullptr) {
        return QDM_INVALID_PARAMETER;
    }
    const qdm::RegisterName* entries[qdm::kMaxNamesPerRead];
    for (int32_t i = 0; i < count; ++i) {
        entries[i] = qdm::FindRegisterName(names[i]);
        if (entries[i] == nullptr) {
            if (errorAddress != nullptr) *errorAddress = i;
            return names[i] == nullptr ? QDM_INVALID_PARAMETER : QDM_UNKNOWN_NAME;
        }
    }
    for (int32_t i = 0; i < count; ++i) {
        int32_t result = qdm::ReadTyped(slot, entries[i]->address, entries[i]->type, &values[i]);
        if (result != QDM_NOERROR) {
            if (errorAddress != nullptr) *errorAddress = i;
            return result;
        }
    }
    return QDM_NOERROR;
}

int32_t QDM_CALL QDM_eStreamStart(int32_t handle, int32_t scansPerRead, int32_t addressCount,
                                  const int32_t* addresses, double* scanRate) {
    Slot* slot = qdm::FindSlot(handle);
    if (slot == nullptr) return QDM_INVALID_HANDLE;
    return qdm::StreamStart(slot, scansPerRead, addressCount, addresses, scanRate);
}

int32_t QDM_CALL QDM_eStreamRead(int32_t handle, double* data, int32_t* deviceBacklog,
                                 int32_t* libraryBacklog) {
    Slot* slot = qdm::FindSlot(handle);
    if (slot == nullptr) return QDM_INVALID_HANDLE;
    return qdm::StreamRead(slot, data, deviceBacklog, libraryBacklog);
}

int32_t QDM_CALL QDM_eStreamStop(int32_t handle) {
    Slot* slot = qdm::FindSlot(handle);
    if (slot == nullptr) return QDM_INVALID_HANDLE;
    return qdm::StreamStop(slot);
}

int32_t QDM_CALL QDM_ReadLibraryConfigS(const char* parameter, double* value) {
    if (parameter == nullptr || value == nullptr) return QDM_INVALID_PARAMETER;
    if (std::strcmp(parameter, qdm::kLibraryVersionName) != 0) return QDM_INVALID_PARAMETER;
    *value = qdm::kLibraryVersion;
    return QDM_NOERROR;
}

}  // extern "C"
