#include "station/server.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/text.h"
#include "platform/console.h"
#include "platform/deadline.h"
#include "platform/env.h"
#include "platform/socket.h"
#include "run/catalogue.h"
#include "station/test_functions.h"

#ifndef QDTEST_SERVER_ADDRESS
#define QDTEST_SERVER_ADDRESS "127.0.0.1"
#endif

namespace qdt {

static_assert(kNoServerSocket == kInvalidSocket,
              "a link without a socket holds the layer's no-socket value");

namespace {

constexpr int kMaxReplyFields = 10;  // the status and nine values
constexpr int kStatusWidth = 3;      // the parse moves this far past the status
constexpr size_t kSerialHexSize = 17;
constexpr size_t kItemTextSize = 500;  // a 127-character label and any %.09f value
constexpr int kValueBits = 64;         // a reply value holds this many bits
constexpr int kDigitBits = 4;          // per hexadecimal digit
constexpr int kSerialBits = 32;
constexpr int kMacBits = 48;

// True when the link holds a socket to use.
bool HasSocket(const ServerLink* link) {
    return link != nullptr && link->hasSocket && link->sock != kInvalidSocket;
}

// The link's limits, the station's where it sets none.
int32_t ConnectTimeoutMs(const ServerLink& link) {
    return link.connectTimeoutMs > 0 ? link.connectTimeoutMs : kServerConnectTimeoutMs;
}
int32_t ReplyTimeoutMs(const ServerLink& link) {
    return link.replyTimeoutMs > 0 ? link.replyTimeoutMs : kServerReplyTimeoutMs;
}

// A request text under construction in a zeroed buffer. A piece that would
// make the text reach the buffer's size is refused and marks the request as
// too long, so that nothing past the buffer is written and a cut request is
// never sent.
struct RequestText {
    char* buf;
    size_t size;
    size_t length;
    bool tooLong;
};

void InitRequest(RequestText* text, char* buf, size_t size) {
    std::memset(buf, 0, size);
    text->buf = buf;
    text->size = size;
    text->length = 0;
    text->tooLong = false;
}

void Append(RequestText* text, const char* piece) {
    if (text->tooLong) return;
    const size_t pieceLength = std::strlen(piece);
    if (text->length + pieceLength >= text->size) {
        text->tooLong = true;
        return;
    }
    text->length = static_cast<size_t>(AppendText(text->buf, text->size, piece));
}

// The serial number as 16 lower-case hexadecimal digits, most significant byte first.
void SerialHex(uint64_t serialNumber, char (&out)[kSerialHexSize]) {
    out[0] = '\0';
    for (int shift = 56; shift >= 0; shift -= 8) {
        AppendFormat(out, sizeof out, "%02x",
                     static_cast<unsigned>((serialNumber >> shift) & 0xFF));
    }
}

// Sends the whole text, waiting (bounded) while the socket's buffer is full.
// The result is not examined: a lost link shows up in the reply read.
void SendAll(const ServerLink& link, const char* data, size_t length) {
    size_t sent = 0;
    (void)link.platform->sockets->Send(link.sock, data, length, ReplyTimeoutMs(link), &sent);
}

// True when input was waiting before a request: bytes that no request asked
// for, which a reply read would take as this request's reply. They are read
// into reply's text and the link goes down. A peer that closed, or a receive
// that fails, is left to the reply read, which reports it.
bool TookUnaskedInput(ServerLink* link, ServerReply* reply) {
    SocketLayer* layer = link->platform->sockets;
    if (!layer->ReadableNow(link->sock)) return false;
    char waiting[kReplyBufferSize];
    size_t n = 0;
    if (layer->Receive(link->sock, waiting, sizeof waiting, 0, &n) != 0 || n == 0) return false;
    ReplyText(waiting, n, reply->text);
    Disconnect(link);
    return true;
}

// Sends the text on a connected link and reads the reply. 0 for status 200,
// kServerNoStatus for status 0, the status otherwise, or ReadReply's failure.
int32_t SendAndRead(ServerLink* link, const RequestText& text, ServerReply* reply) {
    SendAll(*link, text.buf, text.length);
    const int32_t result = ReadReply(link, reply);
    if (result != 0) return result;
    if (reply->status == kServerStatusOk) return 0;
    if (reply->status == 0) return kServerNoStatus;
    return reply->status;
}

// A request after the hello: as SendAndRead, but kServerUnaskedInput (nothing
// sent, the link down) when input was waiting before it.
int32_t Exchange(ServerLink* link, const RequestText& text, ServerReply* reply) {
    std::memset(reply, 0, sizeof *reply);
    if (!HasSocket(link)) return kServerNotConnected;
    if (text.tooLong) return kServerRequestTooLong;
    if (TookUnaskedInput(link, reply)) return kServerUnaskedInput;
    return SendAndRead(link, text, reply);
}

// The digit's value, or -1 for a character that is no hexadecimal digit.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsAtoiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Decimal integer at p (leading white space, optional sign, digits), reading
// no further than end; saturates instead of overflowing.
int32_t ParseDecimal(const char* p, const char* end) {
    while (p < end && IsAtoiSpace(*p)) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    int64_t value = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        value = value * 10 + (*p - '0');
        if (value > static_cast<int64_t>(INT32_MAX) + 1)
            value = static_cast<int64_t>(INT32_MAX) + 1;
        ++p;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) value = INT32_MAX;
    return static_cast<int32_t>(value);
}

}  // namespace

void Disconnect(ServerLink* link) {
    if (HasSocket(link)) link->platform->sockets->Close(link->sock);
    link->hasSocket = false;
    link->sock = kInvalidSocket;
}

void ReplyText(const char* bytes, size_t length, char (&text)[kReplyTextSize]) {
    constexpr const char kCut[] = "...";
    // Room kept for the cut mark and the terminator.
    constexpr size_t kLimit = kReplyTextSize - sizeof kCut;
    size_t used = 0;
    text[0] = '\0';
    for (size_t i = 0; i < length && bytes[i] != '\r' && bytes[i] != '\n'; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        char piece[8];
        if (c == '\t') {
            CopyText(piece, "\\t");
        } else if (c < 0x20 || c > 0x7E || c == '\\' || c == '"' || c == ';' || c == '{' ||
                   c == '}') {
            FormatText(piece, sizeof piece, "\\x%02X", static_cast<unsigned>(c));
        } else {
            piece[0] = static_cast<char>(c);
            piece[1] = '\0';
        }
        const size_t pieceLength = std::strlen(piece);
        if (used + pieceLength > kLimit) {
            AppendText(text, sizeof text, kCut);
            return;
        }
        used = static_cast<size_t>(AppendText(text, sizeof text, piece));
    }
}

void ParseReply(const char* bytes, size_t length, ServerReply* reply) {
    ReplyText(bytes, length, reply->text);
    const char* end = bytes + length;
    size_t pos = 0;
    int field = 0;
    while (pos < length && field < kMaxReplyFields) {
        const char c = bytes[pos];
        if (c == '\r' || c == '\n') break;
        if (pos + 1 < length && (bytes[pos + 1] == 'x' || bytes[pos + 1] == 'X')) {
            pos += 2;
            ++field;
            continue;
        }
        if (field == 0) {
            reply->status = ParseDecimal(bytes + pos, end);
            pos += kStatusWidth;
        } else {
            while (pos < length && (bytes[pos] == ' ' || bytes[pos] == '\t')) ++pos;
            if (pos + 1 < length && bytes[pos] == '0' &&
                (bytes[pos + 1] == 'x' || bytes[pos + 1] == 'X')) {
                pos += 2;
            }
            uint64_t value = 0;
            bool bad = false;
            while (pos < length && bytes[pos] != ' ' && bytes[pos] != '\r' && bytes[pos] != '\n' &&
                   bytes[pos] != '\0') {
                // A character that is no digit counts as a 0 digit; it, and
                // digits pushed out at the top, mark the value as not clean.
                const int digit = HexDigit(bytes[pos]);
                bad = bad || digit < 0 || (value >> (kValueBits - kDigitBits)) != 0;
                value = (value << kDigitBits) + static_cast<uint64_t>(digit < 0 ? 0 : digit);
                ++pos;
            }
            reply->values[field - 1] = value;
            if (bad) reply->badValues |= 1u << (field - 1);
        }
        ++field;
    }
}

int32_t ReadReply(ServerLink* link, ServerReply* reply) {
    if (!HasSocket(link)) return kServerNotConnected;
    char line[kReplyBufferSize];
    std::memset(line, 0, sizeof line);
    size_t kept = 0;   // bytes of the line held for the parse
    size_t taken = 0;  // bytes of the line consumed from the socket
    SocketLayer* layer = link->platform->sockets;
    const Deadline deadline = DeadlineAfterMs(ReplyTimeoutMs(*link));
    for (;;) {
        // Look at what has arrived without taking it, then take exactly up to
        // the line's end, so that nothing of a later line is consumed.
        char chunk[kReplyBufferSize];
        const size_t want = std::min(sizeof chunk, kReplyLineLimit - taken);
        size_t n = 0;
        const int32_t error = layer->Peek(link->sock, chunk, want, RemainingMs(deadline), &n);
        if (error != 0 || n == 0) {
            // Nothing more in time (a reply arriving later would answer the next
            // request), the server closed, or the receive failed: the link goes down.
            Disconnect(link);
            return taken == 0 ? error : kServerReplyNoLineEnd;
        }
        const void* lf = std::memchr(chunk, '\n', n);
        const size_t count =
            lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - chunk) + 1 : n;
        size_t got = 0;
        if (layer->Receive(link->sock, chunk, count, 0, &got) != 0 || got != count) {
            Disconnect(link);
            return kServerReplyNoLineEnd;
        }
        const size_t room = sizeof line - 1 - kept;
        const size_t keep = std::min(room, count);
        std::memcpy(line + kept, chunk, keep);
        kept += keep;
        taken += count;
        if (lf != nullptr) break;
        if (taken >= kReplyLineLimit) {
            Disconnect(link);
            return kServerReplyNoLineEnd;
        }
    }
    ParseReply(line, kept, reply);
    return 0;
}

int32_t Connect(ServerLink* link, const char* name, double version, int32_t jigCode,
                uint32_t password) {
    if (link == nullptr) return kServerNotConnected;
    switch (link->platform->env->SocketStartup()) {
        case 0:
            break;
        case kSocketStartupWrongVersion:
            return kSocketLayerWrongVersion;
        default:
            return kSocketLayerStartFailed;
    }

    SocketAddress endpoint{0, link->port != 0 ? link->port : kServerPort};
    const char* address = link->address[0] != '\0' ? link->address : QDTEST_SERVER_ADDRESS;
    if (!ParseIpv4(address, &endpoint.ipv4)) {
        // An address that is no IPv4 address cannot be connected to.
        link->hasSocket = false;
        link->sock = kInvalidSocket;
        return kServerConnectFailed;
    }

    SocketLayer* layer = link->platform->sockets;
    SocketHandle sock = kInvalidSocket;
    const int32_t openError = layer->Open(&sock);
    if (openError != 0) {
        link->hasSocket = false;
        link->sock = kInvalidSocket;
        return openError;
    }
    link->hasSocket = true;
    link->sock = sock;
    // A refused or failed connect keeps the unconnected socket in the link:
    // later requests then fail when their reply cannot be read.
    if (layer->Connect(sock, endpoint, ConnectTimeoutMs(*link)) != 0) return kServerConnectFailed;

    char buf[kShortRequestSize];
    RequestText text;
    InitRequest(&text, buf, sizeof buf);
    char piece[kShortRequestSize];
    Append(&text, "ID ");
    Append(&text, name != nullptr ? name : "");
    Append(&text, " ");
    Format500(piece, "%.02f", version);
    Append(&text, piece);
    Append(&text, " QDTJ:");
    Format500(piece, "%08X", static_cast<unsigned>(jigCode));
    Append(&text, piece);
    Append(&text, " PW:");
    Format500(piece, "%08X\r\n", static_cast<unsigned>(password));
    Append(&text, piece);
    if (text.tooLong) {
        Disconnect(link);
        return kServerRequestTooLong;
    }

    // On a fresh connection anything already waiting is the server's word on
    // the connection (a server over its connection limit answers 421 on
    // accept), so the hello's reply read takes it: no unasked-input check.
    ServerReply reply;
    std::memset(&reply, 0, sizeof reply);
    return SendAndRead(link, text, &reply);
}

namespace {

// Sends a request whose 200 reply carries one value of at most bits bits and
// takes the value; kServerBadValue when it is not clean or is wider.
int32_t RequestValue(ServerLink* link, const char* request, int bits, uint64_t* value,
                     ServerReply* reply) {
    char buf[kShortRequestSize];
    RequestText text;
    InitRequest(&text, buf, sizeof buf);
    Append(&text, request);
    ServerReply own;
    if (reply == nullptr) reply = &own;
    const int32_t result = Exchange(link, text, reply);
    if (result != 0) return result;
    if ((reply->badValues & 1u) != 0 || (reply->values[0] >> bits) != 0) return kServerBadValue;
    *value = reply->values[0];
    return 0;
}

}  // namespace

int32_t RequestSerial(ServerLink* link, uint32_t* serial, ServerReply* reply) {
    uint64_t value = 0;
    const int32_t result = RequestValue(link, "serial\r\n", kSerialBits, &value, reply);
    if (result == 0 && serial != nullptr) *serial = static_cast<uint32_t>(value);
    return result;
}

int32_t RequestMAC(ServerLink* link, uint64_t* mac, ServerReply* reply) {
    uint64_t value = 0;
    const int32_t result = RequestValue(link, "mac\r\n", kMacBits, &value, reply);
    if (result == 0 && mac != nullptr) *mac = value;
    return result;
}

int32_t SendResults(ServerLink* link, const char* verb, const char* const* lines, int32_t count,
                    uint64_t serialNumber, ServerReply* reply) {
    const bool jigStation = verb != nullptr && std::strcmp(verb, kJigResultsVerb) == 0;
    char buf[kJigResultsRequestSize];
    RequestText text;
    InitRequest(&text, buf, jigStation ? kJigResultsRequestSize : kResultsRequestSize);
    char serialHex[kSerialHexSize];
    SerialHex(serialNumber, serialHex);
    Append(&text, verb != nullptr ? verb : kResultsVerb);
    Append(&text, " 0x");
    Append(&text, serialHex);
    Append(&text, " {");
    for (int32_t i = 0; i < count && lines != nullptr; ++i) {
        if (i > 0) Append(&text, ";");
        Append(&text, lines[i] != nullptr ? lines[i] : "");
    }
    Append(&text, "}\r\n");
    // The console is the link's platform's; a missing link has none (and is refused below).
    if (jigStation && !text.tooLong && link != nullptr) {
        Print(link->platform->env, "TX length: %i\r\n", static_cast<int>(text.length));
    }
    ServerReply own;
    return Exchange(link, text, reply != nullptr ? reply : &own);
}

int32_t SendCalibration(ServerLink* link, CalibrationItem* items, uint64_t serialNumber,
                        ServerReply* reply) {
    char buf[kCalibrationRequestSize];
    RequestText text;
    InitRequest(&text, buf, sizeof buf);
    char serialHex[kSerialHexSize];
    SerialHex(serialNumber, serialHex);
    Append(&text, "cal 0x");
    Append(&text, serialHex);
    Append(&text, " {");
    char item[kItemTextSize];
    for (int i = 0; i < kCalibrationItemCount && items != nullptr; ++i) {
        char* label = items[i].label;
        label[kCalibrationLabelSize - 1] = '\0';
        label[std::strcspn(label, "\r\n")] = '\0';
        if (std::strchr(label, ':') != nullptr) {
            CopyText(item, label);
        } else {
            FormatText(item, sizeof item, "%s:%.09f", label, items[i].value);
        }
        if (i > 0) Append(&text, ";");
        Append(&text, item);
    }
    Append(&text, "}\r\n");
    ServerReply own;
    return Exchange(link, text, reply != nullptr ? reply : &own);
}

void AppendServerText(TestContext* context, int32_t code, const ServerReply& reply) {
    const char* what = nullptr;
    if (code == kServerUnaskedInput) what = ", unasked input \"";
    if (code == kServerBadValue) what = ", bad reply \"";
    if (what == nullptr) return;
    AppendText(context->Msg, sizeof context->Msg, what);
    AppendText(context->Msg, sizeof context->Msg, reply.text);
    AppendText(context->Msg, sizeof context->Msg, "\"");
}

int ReportServerFailure(TestContext* context, int32_t code, const ServerReply& reply) {
    ReportCommFailure(context, code);
    AppendServerText(context, code, reply);
    return 1;
}

int TestConnectToServer(TestContext* context) {
    // The link is the run's: it lives until the runner ends the run.
    ServerLink* link = &context->server;
    Disconnect(link);
    const int32_t result =
        Connect(link, kStationProgramName, kFrameworkVersion, kHelloJigCode, kServerPassword);
    if (result != 0) {
        context->EL = kStatusFatal;
        Format500(context->Msg, "Connection Error (%i)", result);
    } else {
        context->EL = kStatusPassed;
        CopyText(context->Msg, "Connected to Server");
    }
    return 0;
}

}  // namespace qdt
