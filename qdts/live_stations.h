// The station connections open now, for the dashboard's live view: the
// station-serving side records each admitted connection's station, hello time
// and the unit it is testing; the dashboard reads a copy. Kept in memory, not
// in the database: it describes this process's open sockets, which end with
// the process, and recording it costs the stations' requests no write.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "qdts/records.h"

namespace qdts {

struct LiveStation {
    int64_t connection = 0;  // this server's number of the connection
    StationInfo station;     // helloMs: when its hello was admitted
    uint64_t serial = 0;     // the unit it is testing (hasSerial)
    bool hasSerial = false;
    int64_t serialSinceMs = 0;  // since when it is testing that unit
    int64_t lastRequestMs = 0;
};

class LiveStations {
  public:
    // A new connection's number (never 0).
    int64_t Open();
    // After each request of an admitted connection: its station, the unit it
    // names (if any) and since when.
    void Update(const LiveStation& state);
    void Close(int64_t connection);
    // The admitted connections, oldest hello first.
    std::vector<LiveStation> Snapshot() const;

  private:
    mutable std::mutex mutex_;
    int64_t next_ = 1;
    std::map<int64_t, LiveStation> open_;
};

}  // namespace qdts
