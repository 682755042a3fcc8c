/*
 * Keeps a mutex-guarded map from connection number to that connection's latest LiveStation. Open
 * hands out numbers, Update inserts or overwrites the entry, Close removes it, and Snapshot
 * returns a sorted copy.
 */
#include "qdts/live_stations.h"

#include <algorithm>

namespace qdts {

int64_t LiveStations::Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Post-increment: the first number is 1, so 0 never names a connection.
    return next_++;
}

void LiveStations::Update(const LiveStation& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Also inserts, so a connection appears only after its first Update.
    open_[state.connection] = state;
}

void LiveStations::Close(int64_t connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(connection);
}

std::vector<LiveStation> LiveStations::Snapshot() const {
    std::vector<LiveStation> stations;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : open_) stations.push_back(entry.second);
    }
    // Sorted outside the lock; stable_sort keeps connection-number order among equal hello times.
    std::stable_sort(stations.begin(), stations.end(),
                     [](const LiveStation& a, const LiveStation& b) {
                         return a.station.helloMs < b.station.helloMs;
                     });
    return stations;
}

}  // namespace qdts
