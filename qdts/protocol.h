// The request lines a station sends to the test server and the replies it
// reads: parsing of one request line (any bytes) and formatting of one reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qdts {

// Reply statuses.
constexpr int kStatusOk = 200;
constexpr int kStatusBadRequest = 400;       // unknown verb or malformed request
constexpr int kStatusNoHello = 401;          // a request before an admitted hello
constexpr int kStatusRefused = 403;          // a station the server does not admit
constexpr int kStatusLineTooLong = 414;      // a line longer than the limit (connection closed)
constexpr int kStatusTooManyStations = 421;  // over the connection limit (connection closed)
constexpr int kStatusCannotStore = 422;      // an upload the database can never hold
constexpr int kStatusStorageFailed = 500;    // the database failed: nothing was handed out
constexpr int kStatusExhausted = 503;        // no serial number or MAC address left

constexpr int kSerialHexDigits = 8;
constexpr int kMacHexDigits = 12;
constexpr size_t kMaxUploadSerialDigits = 16;

enum class RequestKind : uint8_t { kHello, kSerial, kMac, kUpload, kInvalid };

struct Hello {
    std::string program;
    std::string version;  // as sent, e.g. "0.65"
    uint32_t jigCode = 0;
    uint32_t password = 0;
};

struct Upload {
    std::string verb;     // "test", "qtest" or "cal"
    uint64_t serial = 0;  // the number after "0x"
    // The text between the braces, split at ';'; in a results upload a piece
    // without " : " stays with the row before it (a ';' inside a detail).
    std::vector<std::string> items;
};

struct Request {
    RequestKind kind = RequestKind::kInvalid;
    Hello hello;
    Upload upload;
    std::string error;  // why a line is kInvalid
};

// The line without its LF and a CR before it.
std::string_view StripLineEnd(std::string_view line);
// text without any of the characters in chars (spaces and tabs unless told)
// at either end; the settings file's reader uses it too.
std::string_view Trim(std::string_view text, std::string_view chars = " \t");

// Parses one request line (its line end already stripped).
Request ParseRequest(std::string_view line);

// One row of a results upload: "name : result : detail".
struct ResultRow {
    std::string name;
    std::string result;
    std::string detail;
};
ResultRow SplitResultRow(const std::string& item);

// One calibration item: "label:value" (the label is the text before the first
// colon; the value is trimmed). hasNumber when the value is a decimal number
// (as the station writes them); any other value ("0x10", "inf") is kept as
// text only, never read in another base.
struct CalibrationItem {
    std::string label;
    std::string value;
    bool hasNumber = false;
    double number = 0;
};
CalibrationItem SplitCalibrationItem(const std::string& item);

// A finite decimal number as the station writes them (sign, digits, point,
// exponent; not hexadecimal, "inf" or "nan"); false, leaving *number, for
// anything else.
bool ParseDecimal(std::string_view text, double* number);

// "STATUS" or "STATUS 0xHEX" (upper case, at least digits digits), with CR LF.
std::string StatusReply(int status);
std::string ValueReply(int status, uint64_t value, int digits);

// The text with every byte that is not printable ASCII shown as \xNN, cut to
// limit bytes: for log lines.
std::string Printable(std::string_view text, size_t limit);

// The text as valid UTF-8 without NUL: invalid bytes and NUL become U+FFFD.
std::string ValidUtf8(std::string_view text);

}  // namespace qdts
