/*
 * Parses the station's one-line requests and builds the server's replies. ParseRequest picks the
 * request kind from the line's leading text: a hello, the bare words serial or mac, or an upload
 * whose verb is test, qtest or cal. Anything else becomes a kInvalid request that carries a
 * reason. Uploads keep their items as raw strings, which SplitResultRow and SplitCalibrationItem
 * later cut into fields, the latter reading numbers through ParseDecimal. StatusReply and
 * ValueReply build CRLF-ended replies, while Printable and ValidUtf8 turn received bytes into a
 * single printable line or into valid UTF-8.
 */
#include "qdts/protocol.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace qdts {

namespace {

// A hello splits on single spaces into exactly this many fields: ID, program name, version, jig
// code and password.
constexpr size_t kHelloFields = 5;
// Jig codes and passwords carry exactly this many hex digits, which is one 32-bit word.
constexpr size_t kHexWordDigits = 8;
constexpr std::string_view kJigPrefix = "QDTJ:";
constexpr std::string_view kPasswordPrefix = "PW:";
// Separates name, result and detail inside one test-result row. ParseUpload also uses it to tell
// the start of a row from a ';' inside a detail.
constexpr std::string_view kRowSeparator = " : ";

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The value of a hex digit in either case, or -1, which ParseHex treats as a rejection.
int HexDigit(char c) {
    if (IsDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 1..maxDigits hexadecimal digits making up all of text.
bool ParseHex(std::string_view text, size_t maxDigits, uint64_t* value) {
    if (text.empty() || text.size() > maxDigits) return false;
    uint64_t v = 0;
    for (char c : text) {
        const int d = HexDigit(c);
        if (d < 0) return false;
        // Each digit shifts in four bits, so "1F" gives 0x1 and then 0x1F. *value is written only
        // on success.
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    *value = v;
    return true;
}

// Cuts at every separator and keeps empty pieces: "a;;b" gives "a", "", "b", and an empty text
// gives one empty piece. The views point into text, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// "digits.digits".
bool IsVersion(std::string_view text) {
    const size_t dot = text.find('.');
    // Only the first dot splits the text, and a second dot counts as a non-digit, so "1.2" passes
    // while "1.2.3", ".5" and "5." fail.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i != dot && !IsDigit(text[i])) return false;
    }
    return true;
}

bool ParsePrefixedWord(std::string_view field, std::string_view prefix, uint32_t* value) {
    if (field.substr(0, prefix.size()) != prefix) return false;
    const std::string_view digits = field.substr(prefix.size());
    uint64_t v = 0;
    // ParseHex accepts fewer digits, so the length is checked here as well: "QDTJ:0000ABCD" passes
    // and "QDTJ:ABCD" fails.
    if (digits.size() != kHexWordDigits || !ParseHex(digits, kHexWordDigits, &v)) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// Builds a kInvalid request whose error string names what was wrong.
Request Invalid(const char* why) {
    Request request;
    request.kind = RequestKind::kInvalid;
    request.error = why;
    return request;
}

Request ParseHello(std::string_view line) {
    const std::vector<std::string_view> fields = Split(line, ' ');
    // Split keeps empty fields, so a doubled space either changes the count or leaves an empty
    // field. The empty-name check catches "ID  1.0 ..." when the count still comes to five.
    if (fields.size() != kHelloFields || fields[1].empty()) {
        return Invalid("hello is not \"ID name version QDTJ:jig PW:password\"");
    }
    Request request;
    request.kind = RequestKind::kHello;
    request.hello.program = std::string(fields[1]);
    // Each failure returns a fresh Invalid request, so fields already filled here are dropped.
    if (!IsVersion(fields[2])) return Invalid("hello version is not digits.digits");
    request.hello.version = std::string(fields[2]);
    if (!ParsePrefixedWord(fields[3], kJigPrefix, &request.hello.jigCode)) {
        return Invalid("hello jig code is not QDTJ: and 8 hexadecimal digits");
    }
    if (!ParsePrefixedWord(fields[4], kPasswordPrefix, &request.hello.password)) {
        return Invalid("hello password is not PW: and 8 hexadecimal digits");
    }
    return request;
}

Request ParseUpload(std::string_view verb, std::string_view rest) {
    // rest: "0xSERIAL {items}"
    if (rest.substr(0, 2) != "0x") return Invalid("upload serial number lacks 0x");
    const size_t open = rest.find(" {");
    if (open == std::string_view::npos) return Invalid("upload lacks \" {\"");
    // The serial runs from after "0x" to the first " {", and the items from after that to the
    // final '}'. For example, "0x1F {a}" gives serial 0x1F and inner "a", while "0x1F {}" gives an
    // upload with no items.
    if (rest.empty() || rest.back() != '}') return Invalid("upload does not end in \"}\"");
    uint64_t serial = 0;
    if (!ParseHex(rest.substr(2, open - 2), kMaxUploadSerialDigits, &serial)) {
        return Invalid("upload serial number is not 1 to 16 hexadecimal digits");
    }
    // Serials above INT64_MAX are refused, so the value also fits a signed 64-bit integer.
    if (serial > static_cast<uint64_t>(INT64_MAX)) {
        return Invalid("upload serial number is out of range");
    }
    Request request;
    request.kind = RequestKind::kUpload;
    request.upload.verb = std::string(verb);
    request.upload.serial = serial;
    const std::string_view inner = rest.substr(open + 2, rest.size() - 1 - (open + 2));
    if (inner.empty()) return request;
    std::vector<std::string>& items = request.upload.items;
    // Calibration items are never joined, so a ';' always ends a cal item.
    const bool results = verb != "cal";
    for (std::string_view item : Split(inner, ';')) {
        // The station joins its rows with ';' and a detail may hold one ("RTC
        // not present; Max only"): a fragment without " : " is the rest of the
        // row before it.
        if (results && !items.empty() && item.find(kRowSeparator) == std::string_view::npos) {
            // For example, "A : PASS;B : FAIL : RTC not present; Max only" yields two items, and
            // the second keeps "; Max only" exactly. A fragment that comes first is kept as an
            // item of its own.
            items.back() += ';';
            items.back() += item;
        } else {
            items.emplace_back(item);
        }
    }
    return request;
}

// A decimal number: optional sign, digits with an optional point (at least
// one digit), an optional exponent. Not hexadecimal, "inf" or "nan", which the
// C library would also take.
bool IsDecimal(std::string_view text) {
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t digits = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) ++digits;
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && IsDigit(text[i]); ++i) ++digits;
    }
    // Digits before and after the point count together, so ".5" and "5." pass but "." and "-"
    // fail.
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const size_t exponentStart = i;
        while (i < text.size() && IsDigit(text[i])) ++i;
        // An exponent marker needs at least one digit: "1e" and "1e+" fail, while "1e+3" passes.
        if (i == exponentStart) return false;
    }
    // Any trailing character fails the whole text, such as the "x" in "0x1A" or a space.
    return i == text.size();
}

}  // namespace

// Removes leading and trailing characters found in chars. Text made only of them gives an empty
// view.
std::string_view Trim(std::string_view text, std::string_view chars) {
    const size_t first = text.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(chars) + 1 - first);
}

// Drops one trailing "\n" and then one "\r", so a "\r\n", a "\n" or a bare "\r" ending is removed.
std::string_view StripLineEnd(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

Request ParseRequest(std::string_view line) {
    // Only the hello is matched by prefix. serial and mac must be the whole line, and an upload
    // needs one of three verbs before its first space.
    if (line.substr(0, 3) == "ID ") return ParseHello(line);
    if (line == "serial") {
        Request request;
        request.kind = RequestKind::kSerial;
        return request;
    }
    if (line == "mac") {
        Request request;
        request.kind = RequestKind::kMac;
        return request;
    }
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
        const std::string_view verb = line.substr(0, space);
        if (verb == "test" || verb == "qtest" || verb == "cal") {
            return ParseUpload(verb, line.substr(space + 1));
        }
    }
    // An empty line matches none of the verbs above; this check only picks a clearer error for it.
    if (line.empty()) return Invalid("empty line");
    return Invalid("unknown request");
}

// Splits "name : result : detail" at the first two " : " separators, so a detail may itself
// contain " : ". Missing parts stay empty, so "V : PASS" gives no detail.
ResultRow SplitResultRow(const std::string& item) {
    ResultRow row;
    const size_t first = item.find(kRowSeparator);
    if (first == std::string::npos) {
        row.name = item;
        return row;
    }
    row.name = item.substr(0, first);
    const size_t resultStart = first + kRowSeparator.size();
    const size_t second = item.find(kRowSeparator, resultStart);
    if (second == std::string::npos) {
        row.result = item.substr(resultStart);
        return row;
    }
    row.result = item.substr(resultStart, second - resultStart);
    row.detail = item.substr(second + kRowSeparator.size());
    return row;
}

// Splits at the first plain ':' rather than at " : ", and trims the value. number is filled only
// when the whole value is a decimal: "Offset: 1.5e-3" gives label "Offset", value "1.5e-3" and
// number 0.0015.
CalibrationItem SplitCalibrationItem(const std::string& item) {
    CalibrationItem out;
    const size_t colon = item.find(':');
    if (colon == std::string::npos) {
        out.label = item;
        return out;
    }
    out.label = item.substr(0, colon);
    out.value = std::string(Trim(std::string_view(item).substr(colon + 1)));
    out.hasNumber = ParseDecimal(out.value, &out.number);
    return out;
}

bool ParseDecimal(std::string_view text, double* number) {
    if (!IsDecimal(text)) return false;
    // strtod needs a NUL-terminated string, which a string_view need not be, hence the copy.
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(copy.c_str(), &end);
    // IsDecimal has already excluded hex, inf and nan. errno and isfinite catch out-of-range
    // values such as "1e999", which strtod turns into infinity with ERANGE.
    if (errno != 0 || end != copy.c_str() + copy.size() || !std::isfinite(value)) return false;
    *number = value;
    return true;
}

// The status in decimal digits followed by CRLF, so StatusReply(0) is "0\r\n".
std::string StatusReply(int status) {
    return std::to_string(status) + "\r\n";
}

std::string ValueReply(int status, uint64_t value, int digits) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    // Emits uppercase hex digits from the low end until the value is used up and at least digits
    // digits exist. So ValueReply(0, 0x1A, 4) gives "0 0x001A\r\n", and a value longer than digits
    // is never cut.
    while (value != 0 || static_cast<int>(hex.size()) < digits) {
        hex.insert(hex.begin(), kDigits[value & 0xF]);
        value >>= 4;
    }
    return std::to_string(status) + " 0x" + hex + "\r\n";
}

// Escapes bytes outside printable ASCII as \x and two lowercase hex digits. The backslash itself
// is escaped too, so an escape cannot be mistaken for input.
std::string Printable(std::string_view text, size_t limit) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (char c : text) {
        // limit is checked against the output before each input byte. An escape may therefore run
        // up to three bytes past it, and "..." is added only when input remains.
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F && u != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += kDigits[u >> 4];
            out += kDigits[u & 0xF];
        }
    }
    return out;
}

// Copies well-formed UTF-8 sequences unchanged. Each byte that does not start one is replaced with
// kReplacement, and decoding resumes at the next byte. NUL bytes are replaced too, since the ASCII
// branch starts at 0x01.
std::string ValidUtf8(std::string_view text) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        uint32_t min = 0;
        if (c >= 0x01 && c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Lead bytes C0, C1 and F5 to FF leave length at zero and are always invalid.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            min = 0x10000;
        }
        bool valid = length != 0 && i + length <= text.size();
        uint32_t code = length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; valid && k < length; ++k) {
            const unsigned char cont = static_cast<unsigned char>(text[i + k]);
            if ((cont & 0xC0) != 0x80) valid = false;
            code = (code << 6) | (cont & 0x3F);
        }
        // Rejects overlong forms through min (E0 80 80 decodes to 0, below 0x800), values past
        // 0x10FFFF and surrogate halves from D800 to DFFF.
        if (valid && (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) {
            valid = false;
        }
        if (valid) {
            out.append(text.data() + i, length);
            i += length;
        } else {
            out += kReplacement;
            ++i;
        }
    }
    return out;
}

}  // namespace qdts
