// The server's figures for monitoring: counters and latency histograms that
// the station-service path updates (atomics, and one mutex-held table for the
// last upload of each station), written as Prometheus text for GET /metrics.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qdts/records.h"
#include "qdts/values_left.h"

namespace qdts {

// What a station request was, for the counters.
enum class RequestClass : uint8_t { kHello, kSerial, kMac, kTest, kQtest, kCal, kOther };
constexpr size_t kRequestClasses = 7;

// The reply statuses counted one by one; any other is counted as "other".
constexpr std::array<int, 9> kCountedStatuses = {200, 400, 401, 403, 414, 421, 422, 500, 503};

// A histogram with fixed bucket bounds, from 1 ms to 10 s.
class LatencyHistogram {
  public:
    static constexpr std::array<double, 13> kBoundsSeconds = {
        0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

    void Observe(std::chrono::steady_clock::duration elapsed);
    // Appends the _bucket, _sum and _count lines of name with labels
    // ("" or `kind="serial"`).
    void Write(std::string* out, const std::string& name, const std::string& labels) const;
    uint64_t Count() const { return count_.load(std::memory_order_relaxed); }

  private:
    std::array<std::atomic<uint64_t>, kBoundsSeconds.size() + 1> buckets_{};  // not cumulative
    std::atomic<uint64_t> count_{0};
    std::atomic<uint64_t> sumNanoseconds_{0};
};

struct ServerMetrics {
    std::atomic<int64_t> connectionsOpen{0};
    std::atomic<int64_t> stationsConnected{0};  // connections with an admitted hello
    std::atomic<uint64_t> connectionsAccepted{0};
    std::atomic<uint64_t> connectionsRefused{0};  // over a connection limit (421)
    // [class][status index]; the last status index is "other".
    std::array<std::array<std::atomic<uint64_t>, kCountedStatuses.size() + 1>, kRequestClasses>
        requests{};
    LatencyHistogram serialLatency;
    LatencyHistogram macLatency;
    LatencyHistogram uploadLatency;
    LatencyHistogram commitLatency;
    std::atomic<uint64_t> commitFailures{0};
    int64_t startMs = 0;

    void CountRequest(RequestClass what, int status);
    uint64_t Requests(RequestClass what, int status) const;
    // The request's time from its line to its reply.
    void ObserveRequest(RequestClass what, std::chrono::steady_clock::duration elapsed);
    // A stored upload of the station (its address and program).
    void UploadStored(const StationInfo& station, int64_t nowMs);

    struct LastUpload {
        std::string address;
        std::string program;
        int64_t ms = 0;
    };
    std::vector<LastUpload> LastUploads() const;

  private:
    mutable std::mutex uploadsMutex_;
    // address -> program -> time of the last stored upload
    std::map<std::string, std::map<std::string, int64_t, std::less<>>, std::less<>> lastUpload_;
};

// What a scrape reads from the database besides the counters.
struct MetricsSnapshot {
    bool databaseUp = false;
    std::string line;
    std::vector<BlockLeft> blocks;  // the line's active blocks (when databaseUp)
    int64_t valuesLeftWarning = 0;
};

// The Prometheus text exposition (version 0.0.4) of the counters and snapshot.
std::string MetricsText(const ServerMetrics& metrics, const MetricsSnapshot& snapshot);

// The label value escaped as the text format wants it (\\, \" and \n).
std::string LabelValue(const std::string& text);

}  // namespace qdts
