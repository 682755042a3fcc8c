/*
 * Simulates the test server's line protocol. HandleLine records each request and takes the first
 * queued script entry that matches the request's kind or has no kind. Answer then builds either
 * the scripted misbehaviour or the normal reply. A hello with the right password marks the session
 * accepted; only then are serial numbers and MAC addresses handed out from their ranges, and test,
 * qtest and cal uploads parsed, kept and optionally appended to a record file. One mutex guards
 * all state, so setters and inspectors can run while sessions are served.
 */
#include "sim/qdts_model.h"

#include <cstdlib>
#include <utility>

namespace sim {

namespace {

// Request lines and uploads kept for inspection; the oldest go first.
constexpr size_t kMaxKept = 4096;
constexpr int kSerialHexDigits = 8;
constexpr int kMacHexDigits = 12;
constexpr size_t kMaxSerialDigits = 16;
constexpr size_t kHelloFields = 5;

// Hexadecimal text of value with at least digits digits, upper case.
std::string Hex(uint64_t value, int digits) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    // Digits are prepended from the low nibble until the value is used up and the width is
    // reached, so Hex(0x1F, 4) gives "001F" and Hex(0, 0) gives "".
    while (value != 0 || static_cast<int>(text.size()) < digits) {
        text.insert(text.begin(), kDigits[value & 0xF]);
        value >>= 4;
    }
    return text;
}

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Parses 1..maxDigits hexadecimal digits making up all of text.
bool ParseHex(const std::string& text, size_t maxDigits, uint64_t* value) {
    // maxDigits bounds the value as well as the text: 8 digits fit 32 bits and 16 fit 64, so the
    // shift cannot lose bits.
    if (text.empty() || text.size() > maxDigits) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (!IsHex(c)) return false;
        const int d = IsDigit(c) ? c - '0' : (c >= 'a' ? c - 'a' + 10 : c - 'A' + 10);
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    *value = v;
    return true;
}

// Empty pieces are kept: "a;;b" gives "a", "" and "b", and "" gives one empty string.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        if (at == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// "ID name d.dd QDTJ:XXXXXXXX PW:XXXXXXXX": 0 and the password word, or the
// status for a malformed hello.
int32_t ParseHello(const std::string& text, uint64_t* password) {
    const std::vector<std::string> fields = Split(text, ' ');
    // Exactly five space-separated fields are required; a doubled space adds an empty field and
    // fails the count.
    if (fields.size() != kHelloFields || fields[0] != "ID" || fields[1].empty()) {
        return kQdtsBadRequest;
    }
    const std::string& version = fields[2];
    const size_t dot = version.find('.');
    // The version is digits with one dot that is neither first nor last: "1.02" passes, while
    // ".5", "1." and "1.2.3" fail.
    if (dot == std::string::npos || dot == 0 || dot + 1 == version.size()) return kQdtsBadRequest;
    for (size_t i = 0; i < version.size(); ++i) {
        if (i != dot && !IsDigit(version[i])) return kQdtsBadRequest;
    }
    uint64_t jig = 0;
    // The jig field must be "QDTJ:" followed by exactly 8 hex digits; its value is parsed only to
    // validate it.
    if (fields[3].compare(0, 5, "QDTJ:") != 0 || fields[3].size() != 5 + 8 ||
        !ParseHex(fields[3].substr(5), 8, &jig)) {
        return kQdtsBadRequest;
    }
    if (fields[4].compare(0, 3, "PW:") != 0 || fields[4].size() != 3 + 8 ||
        !ParseHex(fields[4].substr(3), 8, password)) {
        return kQdtsBadRequest;
    }
    return 0;
}

// "verb 0xSERIAL {items}": true and the upload's fields.
bool ParseUpload(const std::string& text, QdtsUpload* upload) {
    const size_t space = text.find(' ');
    if (space == std::string::npos) return false;
    upload->verb = text.substr(0, space);
    if (upload->verb != "test" && upload->verb != "qtest" && upload->verb != "cal") return false;
    // For "test 0x1F {a;b}" the serial text runs from after "0x" up to " {", giving 0x1F, and the
    // items are "a" and "b".
    if (text.compare(space + 1, 2, "0x") != 0) return false;
    const size_t open = text.find(" {", space + 3);
    if (open == std::string::npos || text.back() != '}') return false;
    if (!ParseHex(text.substr(space + 3, open - (space + 3)), kMaxSerialDigits,
                  &upload->serialNumber)) {
        return false;
    }
    const size_t innerStart = open + 2;
    if (text.size() < innerStart + 1) return false;
    const std::string inner = text.substr(innerStart, text.size() - 1 - innerStart);
    upload->items.clear();
    // Empty braces give no items rather than the single empty string Split would return.
    if (!inner.empty()) upload->items = Split(inner, ';');
    return true;
}

// The kind of a request line, as scripts name it.
std::string RequestKind(const std::string& raw) {
    // A hello is recognised by its "ID " prefix; other kinds come from the first word before a
    // space, CR or LF, so "serial\r\n" has kind "serial".
    if (raw.compare(0, 3, "ID ") == 0) return "hello";
    const size_t end = raw.find_first_of(" \r\n");
    std::string word = raw.substr(0, end);
    if (word == "serial" || word == "mac" || word == "test" || word == "qtest" || word == "cal") {
        return word;
    }
    return "other";
}

bool KnownKind(const std::string& kind) {
    return kind == "hello" || kind == "serial" || kind == "mac" || kind == "test" ||
           kind == "qtest" || kind == "cal";
}

template <typename T>
void Keep(std::vector<T>* list, T value) {
    // Erasing from the front keeps only the newest kMaxKept entries.
    if (list->size() >= kMaxKept) list->erase(list->begin());
    list->push_back(std::move(value));
}

}  // namespace

QdtsModel::QdtsModel() = default;

QdtsModel::~QdtsModel() {
    if (record_ != nullptr) std::fclose(record_);
}

std::string QdtsModel::Reply(int32_t status, bool hasValue, uint64_t value, int hexDigits) const {
    std::string text = std::to_string(status);
    if (hasValue) {
        // kNoHexPrefix drops only the "0x" and keeps the space; kLfOnly ends the line with a bare
        // LF. For serial 0x1AD, a normal answer gives "<status> 0x000001AD\r\n".
        text += current_.answer == QdtsAnswer::kNoHexPrefix ? " " : " 0x";
        text += Hex(value, hexDigits);
    }
    text += current_.answer == QdtsAnswer::kLfOnly ? "\n" : "\r\n";
    return text;
}

std::string QdtsModel::LineTooLongReply() const {
    // This reply always ends in CRLF, whatever script answer is current.
    return std::to_string(kQdtsLineTooLong) + "\r\n";
}

QdtsAction QdtsModel::HandleLine(QdtsSession* session, const char* line, size_t length,
                                 std::string* reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A null line is handled as an empty request.
    std::string raw(line != nullptr ? line : "", line != nullptr ? length : 0);
    Keep(&requests_, raw);
    // Resetting first means a request that no script entry matches is answered normally.
    current_ = QdtsScript{};
    const std::string kind = RequestKind(raw);
    // Entries are used in queue order: the first entry that has no kind, or names this request's
    // kind, is used once and removed. Entries for other kinds stay queued.
    for (auto it = script_.begin(); it != script_.end(); ++it) {
        if (it->request.empty() || it->request == kind) {
            current_ = *it;
            script_.erase(it);
            break;
        }
    }
    const QdtsAction action = Answer(session, raw, reply);
    // A server out of step with the station: one line more than was asked for.
    if (action == QdtsAction::kReply && current_.answer == QdtsAnswer::kExtraOk) {
        *reply += std::to_string(kQdtsOk) + "\r\n";
    } else if (action == QdtsAction::kReply && current_.answer == QdtsAnswer::kTwice) {
        *reply += *reply;
    }
    return action;
}

QdtsAction QdtsModel::Answer(QdtsSession* session, const std::string& raw, std::string* reply) {
    // Answers that replace the whole reply are applied before the request is parsed, so they work
    // even before a hello.
    switch (current_.answer) {
        case QdtsAnswer::kClose:
            return QdtsAction::kClose;
        case QdtsAnswer::kSilent:
            return QdtsAction::kSilent;
        case QdtsAnswer::kRaw:
            *reply = current_.raw;
            return QdtsAction::kReply;
        case QdtsAnswer::kStatus:
            *reply = std::to_string(current_.status) + "\r\n";
            return QdtsAction::kReply;
        case QdtsAnswer::kNoNumber:
            *reply = "ERR\r\n";
            return QdtsAction::kReply;
        default:
            break;
    }

    std::string text = raw;
    // One LF and then one CR are stripped, so "serial\r\n" and "serial\n" both match "serial".
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();

    if (text.compare(0, 3, "ID ") == 0) {
        uint64_t password = 0;
        int32_t status = ParseHello(text, &password);
        // A well-formed hello with the wrong password gets kQdtsBadPassword. A failed hello does
        // not clear an acceptance the session already had.
        if (status == 0 && password != password_) status = kQdtsBadPassword;
        if (status == 0) session->helloAccepted = true;
        *reply = Reply(status == 0 ? kQdtsOk : status, false, 0, 0);
        return QdtsAction::kReply;
    }
    // Every request other than a hello needs an accepted hello on this session first.
    if (!session->helloAccepted) {
        *reply = Reply(kQdtsNoHello, false, 0, 0);
        return QdtsAction::kReply;
    }
    if (text == "serial") {
        if (!serialsLeft_) {
            *reply = Reply(kQdtsExhausted, false, 0, 0);
            return QdtsAction::kReply;
        }
        const uint32_t serial = nextSerial_;
        Keep(&serials_, serial);
        anySerial_ = true;
        highestSerial_ = serial;
        // After the last serial is handed out, nextSerial_ is not incremented, so a last serial of
        // 0xFFFFFFFF cannot wrap; serialsLeft_ stops further handouts.
        if (serial == lastSerial_) {
            serialsLeft_ = false;
        } else {
            ++nextSerial_;
        }
        *reply = Reply(kQdtsOk, true, serial, kSerialHexDigits);
        return QdtsAction::kReply;
    }
    if (text == "mac") {
        if (!macsLeft_) {
            *reply = Reply(kQdtsExhausted, false, 0, 0);
            return QdtsAction::kReply;
        }
        const uint64_t mac = nextMac_;
        Keep(&macs_, mac);
        anyMac_ = true;
        highestMac_ = mac;
        if (mac == lastMac_) {
            macsLeft_ = false;
        } else {
            ++nextMac_;
        }
        *reply = Reply(kQdtsOk, true, mac, kMacHexDigits);
        return QdtsAction::kReply;
    }
    QdtsUpload upload;
    if (ParseUpload(text, &upload)) {
        // The raw line, with its line ending, is both kept and appended to the record file, which
        // is flushed after each upload.
        upload.line = raw;
        if (record_ != nullptr) {
            std::fwrite(raw.data(), 1, raw.size(), record_);
            std::fflush(record_);
        }
        Keep(&uploads_, std::move(upload));
        *reply = Reply(kQdtsOk, false, 0, 0);
        return QdtsAction::kReply;
    }
    *reply = Reply(kQdtsBadRequest, false, 0, 0);
    return QdtsAction::kReply;
}

void QdtsModel::SetSerialRange(uint32_t first, uint32_t last) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastSerial_ = last;
    // A new range never reissues a serial already given. If first is at or below the highest
    // handed out, handouts resume just above it: with highest 105, range 100-110 continues at 106,
    // and range 100-105 leaves none.
    if (anySerial_ && first <= highestSerial_) {
        serialsLeft_ = highestSerial_ < last;
        nextSerial_ = serialsLeft_ ? highestSerial_ + 1 : highestSerial_;
        return;
    }
    nextSerial_ = first;
    // A range with first above last leaves no serials.
    serialsLeft_ = first <= last;
}

void QdtsModel::SetMacRange(uint64_t first, uint64_t last) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastMac_ = last;
    // MAC ranges follow the same rules as serial ranges, with 64-bit values.
    if (anyMac_ && first <= highestMac_) {
        macsLeft_ = highestMac_ < last;
        nextMac_ = macsLeft_ ? highestMac_ + 1 : highestMac_;
        return;
    }
    nextMac_ = first;
    macsLeft_ = first <= last;
}

void QdtsModel::SetPassword(uint32_t password) {
    std::lock_guard<std::mutex> lock(mutex_);
    password_ = password;
}

void QdtsModel::Script(const QdtsScript& script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(script);
}

// The queued entry has no kind, so it applies to the next request of any kind.
void QdtsModel::ScriptAnswer(QdtsAnswer answer, int32_t status) {
    QdtsScript script;
    script.answer = answer;
    script.status = status;
    Script(script);
}

void QdtsModel::ClearScript() {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.clear();
}

void QdtsModel::SetRefuseConnections(bool refuse) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_ = refuse;
}

bool QdtsModel::RefuseConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refuse_;
}

bool QdtsModel::SetRecordFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Any earlier record file is closed first; an empty path only stops recording.
    if (record_ != nullptr) std::fclose(record_);
    record_ = nullptr;
    if (path.empty()) return true;
    // Append mode keeps uploads recorded by earlier runs.
    record_ = std::fopen(path.c_str(), "ab");
    return record_ != nullptr;
}

// Each inspector returns a copy taken under the lock.
std::vector<std::string> QdtsModel::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<QdtsUpload> QdtsModel::Uploads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return uploads_;
}

std::vector<uint32_t> QdtsModel::SerialsHandedOut() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return serials_;
}

std::vector<uint64_t> QdtsModel::MacsHandedOut() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return macs_;
}

bool ParseQdtsScript(const std::string& scriptText, QdtsScript* script) {
    *script = QdtsScript{};
    std::string text = scriptText;
    const size_t equals = text.find('=');
    // A prefix before '=' counts as a kind only when it is a known one, so "raw:a=b" keeps its
    // whole text as a raw answer.
    if (equals != std::string::npos && KnownKind(text.substr(0, equals))) {
        script->request = text.substr(0, equals);
        text = text.substr(equals + 1);
    }
    if (text == "normal") {
        script->answer = QdtsAnswer::kNormal;
    } else if (text == "err") {
        script->answer = QdtsAnswer::kNoNumber;
    } else if (text == "nohex") {
        script->answer = QdtsAnswer::kNoHexPrefix;
    } else if (text == "lf") {
        script->answer = QdtsAnswer::kLfOnly;
    } else if (text == "close") {
        script->answer = QdtsAnswer::kClose;
    } else if (text == "silent") {
        script->answer = QdtsAnswer::kSilent;
    } else if (text == "extra") {
        script->answer = QdtsAnswer::kExtraOk;
    } else if (text == "twice") {
        script->answer = QdtsAnswer::kTwice;
    } else if (text.compare(0, 7, "status:") == 0 && text.size() > 7) {
        char* end = nullptr;
        const long status = std::strtol(text.c_str() + 7, &end, 10);
        // Trailing characters such as "status:12x" and values outside 0..999 are refused.
        if (*end != '\0' || status < 0 || status > 999) return false;
        script->answer = QdtsAnswer::kStatus;
        script->status = static_cast<int32_t>(status);
    } else if (text.compare(0, 4, "raw:") == 0) {
        script->answer = QdtsAnswer::kRaw;
        // CRLF is appended to the raw text, so "raw:" alone sends a bare CRLF line.
        script->raw = text.substr(4) + "\r\n";
    } else {
        return false;
    }
    return true;
}

}  // namespace sim
