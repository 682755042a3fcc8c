/*
 * Answers one request line by turning it into an Outcome: the line is stripped of its end, parsed,
 * answered by its kind, and tagged with its request class for the counters. A hello is matched
 * against the configured stations and marks the Session admitted; before that only lines beginning
 * "ID " are looked at. Serial and MAC requests go through StorePool::Allocate and then the
 * high-water mark before any value is given out. Uploads are written through StorePool::Write
 * together with the MACs allocated before any serial. The Session carries state from request to
 * request: the station, the last serial, the untied MACs and the unit shown in the live view.
 */
#include "qdts/session.h"

#include <cstdio>

#include "qdts/high_water.h"

namespace qdts {

namespace {

// Caps how much of a request line goes into a log line, through Printable.
constexpr size_t kLoggedLineBytes = 200;

// Uppercase hex with a 0x prefix and no padding, e.g. 0x5A1D40002001, for MACs and MAC blocks in
// log lines.
std::string Hex(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// A status-only reply; the log level follows from the status, so 403 and 400 are warnings while
// 500 and 503 are errors.
Outcome Reply(int status, std::string log) {
    Outcome outcome;
    outcome.reply = StatusReply(status);
    outcome.status = status;
    outcome.log = std::move(log);
    // Refused and bad requests are warnings; a failure of the server's own
    // (its database, no values left) is an error.
    outcome.level = status >= 500   ? LogLevel::kError
                    : status >= 400 ? LogLevel::kWarn
                                    : LogLevel::kInfo;
    return outcome;
}

// All four fields must match the same configured entry; with no stations configured every hello is
// refused.
bool Admitted(const Hello& hello, const ServerConfig& config) {
    for (const AdmittedStation& station : config.stations) {
        if (station.program == hello.program && station.version == hello.version &&
            station.jigCode == hello.jigCode && station.password == hello.password) {
            return true;
        }
    }
    return false;
}

// The unit the connection's station is testing now, kept for the live view.
void TestingUnit(Session* session, uint64_t serial, int64_t nowMs) {
    // Naming the same unit again keeps its first since-time, so the live view shows how long the
    // station has been on that unit.
    if (session->unit == serial) return;
    session->unit = serial;
    session->unitSinceMs = nowMs;
}

// A MAC request carries the session's last serial as its tie, which is empty when no serial was
// allocated on this connection.
Outcome Allocate(Session* session, bool serial, const ServerConfig& config, StorePool* stores) {
    const char* what = serial ? "serial" : "mac";
    Allocation request;
    request.serial = serial;
    request.station = session->station;
    if (!serial) request.tie = session->serial;
    request.nowMs = NowMs();
    stores->Allocate(&request);
    const uint64_t value = request.value;
    std::string error = request.error;
    // On a database failure or on exhaustion no value is given out and the session is left as it
    // was.
    if (request.status == AllocateStatus::kFailed) {
        return Reply(kStatusStorageFailed, std::string(what) + ": database: " + error);
    }
    if (request.status == AllocateStatus::kExhausted) {
        return Reply(kStatusExhausted, std::string(what) + ": none left in the configured ranges");
    }
    // The mark on disk covers the value before it is handed out; a value it
    // cannot cover is not handed out (it stays allocated in the database).
    Recorded recorded;
    HighWater* marks = stores->highWater();
    // Without a high-water mark configured the allocated value is handed out as is; with one, a
    // failed Record turns it into a 500 and the value stays unused.
    if (marks != nullptr && !marks->Record(serial, value, &recorded, &error)) {
        return Reply(kStatusStorageFailed, std::string(what) + " " + std::to_string(value) +
                                               " not handed out: high-water mark: " + error);
    }
    Outcome outcome;
    outcome.status = kStatusOk;
    if (serial) {
        // Each serial request replaces the session's serial, so later MACs are tied to the newest
        // one.
        session->serial = value;
        TestingUnit(session, value, request.nowMs);
        outcome.reply = ValueReply(kStatusOk, value, kSerialHexDigits);
        outcome.log = "serial " + std::to_string(value) + " allocated";
    } else {
        // A MAC allocated before any serial is kept so that the next upload can tie it, through
        // SaveUpload, to the serial the upload names.
        if (!session->serial) session->untiedMacs.push_back(value);
        outcome.reply = ValueReply(kStatusOk, value, kMacHexDigits);
        outcome.log = "mac " + Hex(value) + " allocated" +
                      (session->serial ? " for serial " + std::to_string(*session->serial) : "");
    }
    // When Record reports that the warning threshold was crossed, the line is raised to a warning
    // and gives the count left and the block in use, serials in decimal, MACs in hex.
    if (marks != nullptr && recorded.crossedWarning) {
        outcome.level = LogLevel::kWarn;
        outcome.log += "; running low: " + std::to_string(recorded.left) +
                       (serial ? " serial numbers" : " MAC addresses") +
                       " left in the configured blocks (warning below " +
                       std::to_string(config.valuesLeftWarning) + "; block " +
                       (serial ? std::to_string(recorded.block.first) + "-" +
                                     std::to_string(recorded.block.last)
                               : Hex(recorded.block.first) + "-" + Hex(recorded.block.last)) +
                       " in use)";
    }
    return outcome;
}

}  // namespace

namespace {

// Any upload verb other than "test" or "qtest" is counted as kCal; requests of any other kind,
// including invalid ones, count as kOther.
RequestClass ClassOf(const Request& request) {
    switch (request.kind) {
        case RequestKind::kHello:
            return RequestClass::kHello;
        case RequestKind::kSerial:
            return RequestClass::kSerial;
        case RequestKind::kMac:
            return RequestClass::kMac;
        case RequestKind::kUpload:
            return request.upload.verb == "test"    ? RequestClass::kTest
                   : request.upload.verb == "qtest" ? RequestClass::kQtest
                                                    : RequestClass::kCal;
        default:
            return RequestClass::kOther;
    }
}

// Declared ahead so that HandleRequest, the one entry point outside this file, can come before the
// body.
Outcome Answer(Session* session, const Request& request, std::string_view line,
               const ServerConfig& config, StorePool* stores);

}  // namespace

Outcome HandleRequest(Session* session, std::string_view rawLine, const ServerConfig& config,
                      StorePool* stores) {
    // The line end is dropped before parsing, so "serial\n" and "serial\r\n" parse alike and the
    // stored upload line has no CR LF.
    const std::string_view line = StripLineEnd(rawLine);
    const Request request = ParseRequest(line);
    Outcome outcome = Answer(session, request, line, config, stores);
    // The class is set on every outcome, refusals and bad requests included.
    outcome.what = ClassOf(request);
    return outcome;
}

namespace {

Outcome Answer(Session* session, const Request& request, std::string_view line,
               const ServerConfig& config, StorePool* stores) {
    if (request.kind == RequestKind::kHello) {
        if (!Admitted(request.hello, config)) {
            // The password word is not logged.
            Outcome outcome = Reply(
                kStatusRefused,
                "refused station " + Printable(request.hello.program, kLoggedLineBytes) + " " +
                    request.hello.version + " jig " + JigCodeText(request.hello.jigCode) +
                    ": not an admitted program, version, jig code and "
                    "password word");
            // A refused hello closes the connection after its 403; a session refused this way
            // stays unadmitted.
            outcome.close = true;
            return outcome;
        }
        // A second admitted hello on the same session overwrites the station fields and stamps
        // helloMs again; the address set by the server is kept.
        session->admitted = true;
        session->station.program = request.hello.program;
        session->station.version = request.hello.version;
        session->station.jigCode = request.hello.jigCode;
        session->station.helloMs = NowMs();
        return Reply(kStatusOk, "admitted " + request.hello.program + " " + request.hello.version +
                                    " jig " + JigCodeText(request.hello.jigCode));
    }
    // Anything but a hello waits for an admitted one; a malformed hello is a bad request.
    if (!session->admitted && line.substr(0, 3) != "ID ") {
        return Reply(kStatusNoHello,
                     "request before hello: \"" + Printable(line, kLoggedLineBytes) + "\"");
    }
    // Only admitted sessions reach this check, so any line that fails to parse gets 400 here.
    if (request.kind == RequestKind::kInvalid) {
        return Reply(kStatusBadRequest, "bad request (" + request.error + "): \"" +
                                            Printable(line, kLoggedLineBytes) + "\"");
    }
    if (request.kind == RequestKind::kSerial) return Allocate(session, true, config, stores);
    if (request.kind == RequestKind::kMac) return Allocate(session, false, config, stores);

    const Upload& upload = request.upload;
    std::string error;
    bool refused = false;
    // SaveUpload gets the raw line, with its line end stripped, and the untied MACs; on failure
    // the job records whether the database refused the data itself.
    if (!stores->Write(
            [&](Store* store, std::string* jobError) {
                if (store->SaveUpload(session->station, upload, line, NowMs(), session->untiedMacs,
                                      jobError)) {
                    return true;
                }
                refused = store->db()->RefusedData();
                return false;
            },
            false, &error)) {
        // A line the database refuses for its content fails the same way on
        // every try: a 4xx, not a database failure the station could retry.
        if (refused) {
            return Reply(kStatusCannotStore, upload.verb + ": cannot be stored (" + error +
                                                 "): \"" + Printable(line, kLoggedLineBytes) +
                                                 "\"");
        }
        return Reply(kStatusStorageFailed, upload.verb + ": database: " + error);
    }
    // The untied MACs are dropped only after a stored upload; after a failed one they wait for the
    // next upload.
    session->untiedMacs.clear();
    // An upload may name a serial never allocated on this connection; it still becomes the unit
    // shown for the station.
    TestingUnit(session, upload.serial, NowMs());
    return Reply(kStatusOk, upload.verb + " upload for serial " + std::to_string(upload.serial) +
                                " stored (" + std::to_string(upload.items.size()) + " items)");
}

}  // namespace

}  // namespace qdts
