// The overview's drift flags, kept between requests. A busy line stores a
// week of some 300,000 measurement points; reading them all at each look at
// the overview would cost more than the rest of the page. The cache reads a
// window's points once, then at each request only the runs stored since
// (with a margin of ids, for runs whose transactions committed out of order),
// and judges again only the series that gained points. A count of the
// window's points guards the result: when it differs from the points held,
// the window is read again whole. The flags are always those of the points
// stored when the request came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qdts/db.h"
#include "qdts/measurement_queries.h"

namespace qdts {

class DriftCache {
  public:
    // windows: how many periods are kept (least recently used goes);
    // idMargin: how far below the highest run id held new runs are looked for.
    explicit DriftCache(size_t windows = 4, int64_t idMargin = 100);

    // The flags of [fromMs, toMs), by measurement name and station.
    bool Flags(Db* db, int64_t fromMs, int64_t toMs, std::vector<DriftFlag>* flags,
               std::string* error);

  private:
    // What the rules need of a point (in time order), and whose it is.
    struct Point {
        int64_t receivedMs = 0;
        int64_t runId = 0;
        int64_t position = 0;
        uint64_t serial = 0;
        double value = 0;
    };
    struct Series {
        std::vector<Point> points;
        std::optional<DriftFlag> flag;
    };
    struct Window {
        int64_t fromMs = 0;
        int64_t toMs = 0;
        std::map<std::pair<std::string, std::string>, Series> series;  // name, station
        std::unordered_set<int64_t> runs;                              // runs held
        int64_t maxRunId = 0;
        int64_t count = 0;  // points held
        uint64_t lastUse = 0;
    };

    Window* WindowFor(int64_t fromMs, int64_t toMs);
    // Adds the points of runs not held yet from the rows read; judges again
    // the series that gained points.
    bool Read(Db* db, Window* window, int64_t afterRunId, std::string* error);

    const size_t capacity_;
    const int64_t idMargin_;
    std::mutex mutex_;
    std::vector<Window> windows_;
    uint64_t uses_ = 0;
};

// The flags of [fromMs, toMs) read anew (no cache).
bool QueryDriftFlags(Db* db, int64_t fromMs, int64_t toMs, std::vector<DriftFlag>* flags,
                     std::string* error);

}  // namespace qdts
