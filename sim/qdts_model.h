// The simulated test server QDTS: answers the station's request lines. It
// checks the hello, hands out serial numbers and MAC addresses from ranges
// (each value at most once in the model's lifetime), records results and
// calibration uploads as received, and can be scripted to answer badly, to
// close the connection or to refuse connections. One model serves in-process
// tests (through QdtsServer on an ephemeral port) and the program qdts. Every
// public operation takes the model's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

// Default ranges: the serial numbers a station accepts, and MAC addresses just
// above the K5's default address.
constexpr uint32_t kQdtsFirstSerial = 450010002;
constexpr uint32_t kQdtsLastSerial = 460010000;
constexpr uint64_t kQdtsFirstMac = 0x5A1D40002001ULL;
constexpr uint64_t kQdtsLastMac = 0x5A1D4FFFFFFFULL;
// The password word a station's hello must carry.
constexpr uint32_t kQdtsPassword = 0x5C3E91F4;

// Reply statuses of the model.
constexpr int32_t kQdtsOk = 200;
constexpr int32_t kQdtsBadRequest = 400;   // unknown or malformed request
constexpr int32_t kQdtsNoHello = 401;      // a request before an accepted hello
constexpr int32_t kQdtsBadPassword = 403;  // hello with the wrong password word
constexpr int32_t kQdtsLineTooLong = 414;  // a line longer than kQdtsMaxLineBytes
constexpr int32_t kQdtsExhausted = 503;    // no serial number or MAC address left

// Longest request line taken (its line end included); longer ones are refused
// with 414 and the connection is closed. Above the station's largest request.
constexpr size_t kQdtsMaxLineBytes = 20000;

// How one request is answered.
enum class QdtsAnswer : uint8_t {
    kNormal,       // the regular reply
    kStatus,       // the scripted status alone, with CR LF (nothing handed out)
    kNoNumber,     // "ERR" with CR LF: a line that starts with no number
    kNoHexPrefix,  // the regular reply, values without "0x"
    kLfOnly,       // the regular reply, ended with LF alone
    kClose,        // close the connection instead of answering
    kSilent,       // never answer (the connection stays open)
    kRaw,          // the scripted text, sent as it is (nothing handed out)
    kExtraOk,      // the regular reply, then one "200" line nobody asked for
    kTwice,        // the regular reply sent twice (one value handed out)
};

struct QdtsScript {
    QdtsAnswer answer = QdtsAnswer::kNormal;
    int32_t status = 0;  // kStatus
    std::string raw;     // kRaw
    // The kind of request the answer is for ("hello", "serial", "mac", "test",
    // "qtest", "cal"); empty: the next request of any kind.
    std::string request;
};

// What the server does with a handled line.
enum class QdtsAction : uint8_t {
    kReply,   // send the reply text
    kClose,   // close the connection without a reply
    kSilent,  // send nothing; keep the connection
};

// Per connection: whether its hello was accepted.
struct QdtsSession {
    bool helloAccepted = false;
};

// One upload as received.
struct QdtsUpload {
    std::string verb;                // "test", "qtest" or "cal"
    uint64_t serialNumber = 0;       // the number after "0x"
    std::vector<std::string> items;  // the text between the braces, split at ';'
    std::string line;                // the whole request line, line end included
};

class QdtsModel {
  public:
    QdtsModel();
    ~QdtsModel();
    QdtsModel(const QdtsModel&) = delete;
    QdtsModel& operator=(const QdtsModel&) = delete;

    // Handles one request line (its line end included, any bytes). Fills
    // *reply for kReply.
    QdtsAction HandleLine(QdtsSession* session, const char* line, size_t length,
                          std::string* reply);
    // The answer to a line that grew past kQdtsMaxLineBytes (the server then closes).
    std::string LineTooLongReply() const;

    // Ranges of values handed out; a value is never handed out twice, so a
    // range moved back over used values starts after them.
    void SetSerialRange(uint32_t first, uint32_t last);
    void SetMacRange(uint64_t first, uint64_t last);
    void SetPassword(uint32_t password);
    // Scripted answers for the next requests, one each, in order; an answer for
    // one kind of request waits for the next request of that kind.
    void Script(const QdtsScript& script);
    void ScriptAnswer(QdtsAnswer answer, int32_t status = 0);
    void ClearScript();
    // While set, the server refuses new connections (existing ones carry on).
    void SetRefuseConnections(bool refuse);
    bool RefuseConnections() const;
    // Appends every upload line, as received, to the file (empty: none).
    // Returns false when the file cannot be opened.
    bool SetRecordFile(const std::string& path);

    // Every request line received, as received, and the uploads recorded.
    std::vector<std::string> Requests() const;
    std::vector<QdtsUpload> Uploads() const;
    std::vector<uint32_t> SerialsHandedOut() const;
    std::vector<uint64_t> MacsHandedOut() const;

  private:
    QdtsAction Answer(QdtsSession* session, const std::string& line, std::string* reply);
    std::string Reply(int32_t status, bool hasValue, uint64_t value, int hexDigits) const;

    mutable std::mutex mutex_;
    uint32_t nextSerial_ = kQdtsFirstSerial;
    uint32_t lastSerial_ = kQdtsLastSerial;
    bool serialsLeft_ = true;
    uint64_t nextMac_ = kQdtsFirstMac;
    uint64_t lastMac_ = kQdtsLastMac;
    bool macsLeft_ = true;
    // Highest value handed out so far (a range never goes back below it).
    bool anySerial_ = false;
    uint32_t highestSerial_ = 0;
    bool anyMac_ = false;
    uint64_t highestMac_ = 0;
    uint32_t password_ = kQdtsPassword;
    std::deque<QdtsScript> script_;
    QdtsScript current_;
    bool refuse_ = false;
    std::FILE* record_ = nullptr;
    std::vector<std::string> requests_;
    std::vector<QdtsUpload> uploads_;
    std::vector<uint32_t> serials_;
    std::vector<uint64_t> macs_;
};

// Parses a scripted answer for the program's --script option: "normal",
// "status:N", "err", "nohex", "lf", "close", "silent", "extra", "twice" or
// "raw:TEXT" (TEXT is sent with CR LF), optionally preceded by a request kind and "=" (for example
// "serial=nohex"). False when the text is none of these.
bool ParseQdtsScript(const std::string& text, QdtsScript* script);

}  // namespace sim
