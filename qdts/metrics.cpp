/*
 * Turns the server's counters into Prometheus text and keeps the one tally that needs more than an
 * atomic add. Request handlers call CountRequest and ObserveRequest, which pick a cell of the
 * class-by-status table or a latency histogram; UploadStored records per-station upload times
 * under a mutex. MetricsText reads all of this, plus a database snapshot the caller gathers, and
 * writes each metric as a HELP and TYPE header followed by its samples. It passes every value
 * through Number and every label text through LabelValue. Counter reads are relaxed loads, so one
 * scrape may mix values from slightly different moments.
 */
#include "qdts/metrics.h"

#include <cstdio>

#include "qdts/store.h"
#include "qdts/version.h"

namespace qdts {

namespace {

// Label texts indexed by RequestClass's numeric value, so their order must match the enum's:
// kHello is 0 and gives "hello", and kOther is 6 and gives "other".
constexpr std::array<const char*, kRequestClasses> kClassNames = {"hello", "serial", "mac",  "test",
                                                                  "qtest", "cal",    "other"};

// Maps a reply status to its column in the request table, and any unlisted status to the extra
// last column, "other": 200 gives 0, 503 gives 8 and 404 gives 9.
size_t StatusIndex(int status) {
    for (size_t i = 0; i < kCountedStatuses.size(); ++i) {
        if (kCountedStatuses[i] == status) return i;
    }
    return kCountedStatuses.size();
}

// A number as the text format writes it: whole numbers (counts, values left
// in a block of up to 2^48 MACs) in full, others (seconds: bucket bounds,
// Unix times to the millisecond) to the microsecond without trailing zeros.
std::string Number(double value) {
    char text[48];
    // A value that equals its int64 truncation has no fraction: 10 passes and prints as 10, while
    // 0.0025 does not.
    if (value == static_cast<double>(static_cast<int64_t>(value))) {
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
        return text;
    }
    std::snprintf(text, sizeof text, "%.6f", value);
    std::string out = text;
    while (out.back() == '0') out.pop_back();
    return out;
}

void Header(std::string* out, const char* name, const char* type, const char* help) {
    *out += "# HELP ";
    *out += name;
    *out += ' ';
    *out += help;
    *out += "\n# TYPE ";
    *out += name;
    *out += ' ';
    *out += type;
    *out += '\n';
}

void Sample(std::string* out, const std::string& name, const std::string& labels, double value) {
    *out += name;
    // A metric without labels is written bare, as name and value, with no empty braces.
    if (!labels.empty()) *out += "{" + labels + "}";
    *out += ' ' + Number(value) + '\n';
}

// Serials print in decimal and MACs as twelve uppercase hex digits padded with zeros, so 0x1A
// prints as 00000000001A.
std::string ValueText(bool serial, uint64_t value) {
    if (serial) return std::to_string(value);
    char text[24];
    std::snprintf(text, sizeof text, "%012llX", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

void LatencyHistogram::Observe(std::chrono::steady_clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    size_t bucket = 0;
    while (bucket < kBoundsSeconds.size() && seconds > kBoundsSeconds[bucket]) ++bucket;
    buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
    // The sum is kept in whole nanoseconds so that it fits an integer atomic; Write divides by 1e9
    // to turn it back into seconds.
    sumNanoseconds_.fetch_add(
        static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()),
        std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
}

void LatencyHistogram::Write(std::string* out, const std::string& name,
                             const std::string& labels) const {
    // The le label follows any given labels after a comma, so kind="serial" gives
    // kind="serial",le="0.005".
    const std::string prefix = labels.empty() ? "" : labels + ",";
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kBoundsSeconds.size(); ++i) {
        // Each bucket holds the count for its own interval, but the text format wants each le line
        // to count every observation up to its bound, so the running total is written.
        cumulative += buckets_[i].load(std::memory_order_relaxed);
        Sample(out, name + "_bucket", prefix + "le=\"" + Number(kBoundsSeconds[i]) + "\"",
               static_cast<double>(cumulative));
    }
    cumulative += buckets_[kBoundsSeconds.size()].load(std::memory_order_relaxed);
    // +Inf and _count agree: both are the sum of the buckets read here.
    Sample(out, name + "_bucket", prefix + "le=\"+Inf\"", static_cast<double>(cumulative));
    Sample(out, name + "_sum", labels,
           static_cast<double>(sumNanoseconds_.load(std::memory_order_relaxed)) / 1e9);
    Sample(out, name + "_count", labels, static_cast<double>(cumulative));
}

// Each request lands in exactly one cell: the row of its class and the column of its status, or
// "other" for an unlisted status.
void ServerMetrics::CountRequest(RequestClass what, int status) {
    requests[static_cast<size_t>(what)][StatusIndex(status)].fetch_add(1,
                                                                       std::memory_order_relaxed);
}

uint64_t ServerMetrics::Requests(RequestClass what, int status) const {
    return requests[static_cast<size_t>(what)][StatusIndex(status)].load(std::memory_order_relaxed);
}

// Only serial, mac and the three upload kinds are timed; hello and other requests are counted but
// get no latency.
void ServerMetrics::ObserveRequest(RequestClass what, std::chrono::steady_clock::duration elapsed) {
    switch (what) {
        case RequestClass::kSerial:
            serialLatency.Observe(elapsed);
            break;
        case RequestClass::kMac:
            macLatency.Observe(elapsed);
            break;
        case RequestClass::kTest:
        case RequestClass::kQtest:
        case RequestClass::kCal:
            uploadLatency.Observe(elapsed);
            break;
        default:
            break;
    }
}

void ServerMetrics::UploadStored(const StationInfo& station, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(uploadsMutex_);
    // Lookups by the station's own strings: a known station allocates nothing.
    auto address = lastUpload_.find(station.address);
    if (address == lastUpload_.end()) {
        address =
            lastUpload_.emplace(station.address, std::map<std::string, int64_t, std::less<>>())
                .first;
    }
    auto program = address->second.find(station.program);
    // The first upload of an address and program inserts its time, and each later one overwrites
    // it, so only the latest time is kept.
    if (program == address->second.end()) {
        address->second.emplace(station.program, nowMs);
    } else {
        program->second = nowMs;
    }
}

// Copies the table under the lock so the caller writes text without holding it; rows come out
// sorted by address, then program, in the maps' order.
std::vector<ServerMetrics::LastUpload> ServerMetrics::LastUploads() const {
    std::vector<LastUpload> out;
    std::lock_guard<std::mutex> lock(uploadsMutex_);
    for (const auto& address : lastUpload_) {
        for (const auto& program : address.second) {
            out.push_back({address.first, program.first, program.second});
        }
    }
    return out;
}

// Puts a backslash before each backslash and double quote and turns a newline into backslash-n, so
// a"b gives a\"b.
std::string LabelValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Metrics come out in a fixed order, and each header is written even when its metric has no
// samples this time.
std::string MetricsText(const ServerMetrics& m, const MetricsSnapshot& snapshot) {
    std::string out;
    Header(&out, "qdts_build_info", "gauge", "The server's version, build and storage schema.");
    Sample(&out, "qdts_build_info",
           "version=\"" + LabelValue(ServerVersion()) + "\",commit=\"" + LabelValue(BuildCommit()) +
               "\",schema=\"" + std::to_string(SchemaVersion()) + "\"",
           1);
    Header(&out, "qdts_start_time_seconds", "gauge", "When the server started (Unix time).");
    // startMs is in milliseconds and the format wants Unix seconds, hence the division: 1500 ms
    // gives 1.5.
    Sample(&out, "qdts_start_time_seconds", "", static_cast<double>(m.startMs) / 1000);

    Header(&out, "qdts_connections_open", "gauge", "Station connections open.");
    Sample(&out, "qdts_connections_open", "", static_cast<double>(m.connectionsOpen.load()));
    Header(&out, "qdts_stations_connected", "gauge",
           "Station connections open whose hello was admitted.");
    Sample(&out, "qdts_stations_connected", "", static_cast<double>(m.stationsConnected.load()));
    Header(&out, "qdts_connections_accepted_total", "counter", "Station connections accepted.");
    Sample(&out, "qdts_connections_accepted_total", "",
           static_cast<double>(m.connectionsAccepted.load()));
    Header(&out, "qdts_connections_refused_total", "counter",
           "Connections answered 421 and closed (over a connection limit).");
    Sample(&out, "qdts_connections_refused_total", "",
           static_cast<double>(m.connectionsRefused.load()));

    Header(&out, "qdts_requests_total", "counter",
           "Station requests by kind and the status of their reply.");
    // Only non-zero cells are written, so a kind with no requests yet has no line; the status
    // label is the number, or "other" for the last column.
    for (size_t c = 0; c < kRequestClasses; ++c) {
        for (size_t s = 0; s <= kCountedStatuses.size(); ++s) {
            const uint64_t n = m.requests[c][s].load(std::memory_order_relaxed);
            if (n == 0) continue;
            const std::string status =
                s < kCountedStatuses.size() ? std::to_string(kCountedStatuses[s]) : "other";
            Sample(&out, "qdts_requests_total",
                   std::string("kind=\"") + kClassNames[c] + "\",status=\"" + status + "\"",
                   static_cast<double>(n));
        }
    }

    Header(&out, "qdts_allocation_seconds", "histogram",
           "Time from a serial or mac request to its reply (commit and high-water mark).");
    // Serial and mac share one metric name and one header and are told apart by the kind label;
    // the upload and commit histograms have no labels.
    m.serialLatency.Write(&out, "qdts_allocation_seconds", "kind=\"serial\"");
    m.macLatency.Write(&out, "qdts_allocation_seconds", "kind=\"mac\"");
    Header(&out, "qdts_upload_seconds", "histogram",
           "Time from a test, qtest or cal upload to its reply.");
    m.uploadLatency.Write(&out, "qdts_upload_seconds", "");
    Header(&out, "qdts_db_commit_seconds", "histogram",
           "Time of each database commit of the write path (a batch of requests on SQLite; on "
           "PostgreSQL an allocation batch's one round trip).");
    m.commitLatency.Write(&out, "qdts_db_commit_seconds", "");
    Header(&out, "qdts_db_commit_failures_total", "counter",
           "Write transactions of the station path that failed.");
    Sample(&out, "qdts_db_commit_failures_total", "", static_cast<double>(m.commitFailures.load()));

    Header(&out, "qdts_last_upload_time_seconds", "gauge",
           "When each station (address and program) last had an upload stored (Unix time).");
    // One sample for each address and program pair, with its time turned from milliseconds into
    // seconds.
    for (const ServerMetrics::LastUpload& u : m.LastUploads()) {
        Sample(
            &out, "qdts_last_upload_time_seconds",
            "address=\"" + LabelValue(u.address) + "\",program=\"" + LabelValue(u.program) + "\"",
            static_cast<double>(u.ms) / 1000);
    }

    Header(&out, "qdts_database_up", "gauge",
           "1 when this scrape could read the database, else 0.");
    // Written as 1 or 0 from the caller's snapshot; the block lines below are written for whatever
    // blocks the snapshot holds.
    Sample(&out, "qdts_database_up", "", snapshot.databaseUp ? 1 : 0);
    Header(&out, "qdts_values_left_warning", "gauge",
           "The setting values_left_warning: fewer values of a kind left than this is low.");
    Sample(&out, "qdts_values_left_warning", "", static_cast<double>(snapshot.valuesLeftWarning));
    Header(&out, "qdts_values_left", "gauge",
           "Values left to hand out in each active serial and MAC block of the server's line.");
    // Each block is labelled by its kind, the server's line and its first and last values,
    // formatted by ValueText so that MAC blocks read as hex.
    for (const BlockLeft& b : snapshot.blocks) {
        Sample(&out, "qdts_values_left",
               std::string("kind=\"") + (b.serial ? "serial" : "mac") + "\",line=\"" +
                   LabelValue(snapshot.line) + "\",first=\"" + ValueText(b.serial, b.first) +
                   "\",last=\"" + ValueText(b.serial, b.last) + "\"",
               static_cast<double>(b.left));
    }
    return out;
}

}  // namespace qdts
