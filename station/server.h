// Client of the test server QDTS: one TCP connection carrying one request line
// (ending in CR LF) at a time, each answered by one reply line that starts with
// a three-digit status (200 is success) and may carry hexadecimal values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "run/context.h"

namespace qdt {

constexpr int kServerReplyValues = 9;
// What a message shows of a reply line: printable and bounded (see ReplyText).
constexpr size_t kReplyTextSize = 64;

// One parsed reply line. Each request starts from a zeroed reply; only the
// fields the line carries are written.
struct ServerReply {
    int32_t status;
    uint64_t values[kServerReplyValues];
    // Bit i set: values[i] held a character that is no hexadecimal digit (a
    // stray TAB, a letter) or more digits than 64 bits hold.
    uint32_t badValues;
    // The line as received, without its line end, for messages; for
    // kServerUnaskedInput the input that came unasked.
    char text[kReplyTextSize];
};

constexpr uint16_t kServerPort = 5001;
constexpr int32_t kServerStatusOk = 200;

// Request result codes besides 0 (status 200), the status as sent, and the
// socket layer's error number for a reply that was not received.
constexpr int32_t kServerNotConnected = 3;  // the link is down: nothing sent or read
constexpr int32_t kServerNoStatus = 10;     // the reply began with no number (status 0)
// The request text would not fit its buffer: nothing is sent, the link stays up.
constexpr int32_t kServerRequestTooLong = 11;
// The reply did not end its line (LF, or CR LF) within kReplyLineLimit bytes
// or the reply time limit, or the server closed the connection mid-line: what
// came is not used, and the link goes down.
constexpr int32_t kServerReplyNoLineEnd = 12;
// A 200 reply whose value the request cannot take whole: a stray character in
// it, or wider than the value (a serial number past 32 bits, a MAC address past
// 48). Nothing is taken from it; the link stays up.
constexpr int32_t kServerBadValue = 13;
// Before the request was sent, input was waiting that no request asked for (a
// reply line too many): it is never taken as a reply. It is read for the
// message, and the link goes down, since replies no longer pair with requests.
constexpr int32_t kServerUnaskedInput = 14;

// Further Connect codes.
constexpr int32_t kSocketLayerWrongVersion = 1;  // the socket layer is not version 2.2
constexpr int32_t kSocketLayerStartFailed = 2;
constexpr int32_t kServerConnectFailed = 3;  // refused, failed or timed out

// Request buffers; a request text with its CR LF must stay below the size.
constexpr size_t kShortRequestSize = 500;         // hello, serial, mac
constexpr size_t kJigResultsRequestSize = 16000;  // "test" results
constexpr size_t kResultsRequestSize = 4096;      // "qtest" results
constexpr size_t kCalibrationRequestSize = 4096;
constexpr size_t kReplyBufferSize = 500;  // the first 499 bytes of a reply line are parsed
// Longest reply line taken, its line end included; the bytes past the buffer
// are read and discarded so that they are never taken as the next reply.
constexpr size_t kReplyLineLimit = 4096;

// The hello of this station.
constexpr const char* kStationProgramName = "QDTestK5";
constexpr int32_t kHelloJigCode = 5890;
constexpr uint32_t kServerPassword = 0x5C3E91F4;

// Results verbs: a test-jig station sends "test", the others "qtest".
constexpr const char* kJigResultsVerb = "test";
constexpr const char* kResultsVerb = "qtest";

// The calibration request carries exactly this many items.
constexpr int kCalibrationItemCount = 43;
constexpr size_t kCalibrationLabelSize = 128;

// One calibration item: a label that either holds its own value (it contains a
// colon) or is followed by the value with ":%.09f".
struct CalibrationItem {
    char label[kCalibrationLabelSize];
    double value;
};

// How long the client waits for a connection and for each reply, in real
// milliseconds (a silent server must not hang the station), where the link
// sets no other limit.
constexpr int32_t kServerConnectTimeoutMs = 10000;
constexpr int32_t kServerReplyTimeoutMs = 30000;

// Starts the socket layer, connects to the link's endpoint (the build's
// address and kServerPort where the link names none) and exchanges the hello.
// 0 connected and accepted; kSocketLayerStartFailed; the socket layer's error
// number when no socket can be created; kServerConnectFailed; otherwise the
// request result of the hello's reply (the link is then down).
int32_t Connect(ServerLink* link, const char* name, double version, int32_t jigCode,
                uint32_t password);

// Receives one reply line whole (up to its LF) and parses it into *reply. 0
// when a line was received and parsed; kServerNotConnected when the link is
// down (or null); kServerReplyNoLineEnd when a line began but did not end (see
// above); otherwise the socket layer's error number (0 when the server closed
// the connection before sending anything, kSocketTimedOut when nothing came
// in time). Every failure puts the link down.
int32_t ReadReply(ServerLink* link, ServerReply* reply);

// Parses received bytes (exactly length of them) into *reply as ReadReply does.
// A CR or LF ends the line and the value it follows.
void ParseReply(const char* bytes, size_t length, ServerReply* reply);

// Writes bytes up to the first CR or LF into text as a message may show them:
// printable ASCII as it is, except \ " ; { } (which would break a quoted text
// or a results line); TAB, CR and LF as \t \r \n, anything else as \xNN; what
// does not fit is cut and marked with "...".
void ReplyText(const char* bytes, size_t length, char (&text)[kReplyTextSize]);

// Every request below fills *reply, when one is given, with the reply as
// parsed (its text for a message); for kServerUnaskedInput, with the input.

// "serial": on status 200 the first value goes to *serial; kServerBadValue
// (*serial unchanged) when it is not a clean hexadecimal value of 32 bits.
int32_t RequestSerial(ServerLink* link, uint32_t* serial, ServerReply* reply = nullptr);
// "mac": on status 200 the first value goes to *mac; kServerBadValue when it is
// not a clean hexadecimal value of 48 bits. Otherwise *mac is unchanged.
int32_t RequestMAC(ServerLink* link, uint64_t* mac, ServerReply* reply = nullptr);

// Results request of count lines with verb "test" or "qtest". The "test" verb
// also prints the request's length before sending.
int32_t SendResults(ServerLink* link, const char* verb, const char* const* lines, int32_t count,
                    uint64_t serialNumber, ServerReply* reply = nullptr);

// Calibration request of kCalibrationItemCount items. Each label is cut at its
// first CR or LF in place.
int32_t SendCalibration(ServerLink* link, CalibrationItem* items, uint64_t serialNumber,
                        ServerReply* reply = nullptr);

// For a request that failed with kServerUnaskedInput or kServerBadValue,
// appends to the row's message what the server sent (from reply): ", unasked
// input "..."" or ", bad reply "...""; nothing for other codes.
void AppendServerText(TestContext* context, int32_t code, const ServerReply& reply);
// A failed request in the test's row: Fatal, "Comm Error: (code)", then
// AppendServerText. Returns 1.
int ReportServerFailure(TestContext* context, int32_t code, const ServerReply& reply);

// Puts the link down: its socket is released (when it has one) and every later
// request gets kServerNotConnected. The endpoint and limits stay.
void Disconnect(ServerLink* link);

}  // namespace qdt
