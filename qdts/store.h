// The test server's storage: schema and its migrations, and the writes of the
// protocol (allocations and uploads), each one transaction committed before the
// reply is sent. One Store holds one database connection and is used by one
// thread at a time; a server keeps a pool of them (StorePool).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qdts/clock.h"
#include "qdts/config.h"
#include "qdts/db.h"
#include "qdts/protocol.h"
#include "qdts/records.h"

namespace qdts {

class HighWater;
struct ServerMetrics;

// The schema version this build writes; older databases are migrated on start.
int SchemaVersion();
// Creates the schema or brings it up to SchemaVersion() (Store::Migrate).
bool MigrateSchema(Db* db, std::string* error);
// Brings the schema up to the given version only (tests of a migration).
bool MigrateSchemaTo(Db* db, int version, std::string* error);

// The schema version that adds the dashboard's summaries of the stored runs.
constexpr int kRunSummariesSchemaVersion = 7;
// The schema version that links each results run's summary to the unit's next
// one (of any program, of its program and verb, of its station), so that the
// distinct units of a period are counted in the database.
constexpr int kNextRunLinksSchemaVersion = 8;
// Makes the summaries (run_facts, run_failures, station_uploads) anew from
// the stored runs and rows, in the caller's transaction: the migration that
// adds them, and a copied database. SaveUpload keeps them up to date after.
bool RebuildRunSummaries(Db* db, std::string* error);

// Hands the serial (or MAC) block that starts at first to the line toLine
// (qdts-admin give-block). Its values handed out stay out; it is left
// inactive until the receiving line's settings name it. *fromLine: whose it
// was. Refused, changing nothing, when no block starts there, when it is
// toLine's already, or (PostgreSQL) while a server of either line runs.
bool GiveBlock(Db* db, bool serial, uint64_t first, const std::string& toLine,
               std::string* fromLine, std::string* error);

enum class AllocateStatus : uint8_t { kOk, kExhausted, kFailed };

// One request for a serial number or a MAC address, and its outcome.
struct Allocation {
    bool serial = true;
    StationInfo station;
    std::optional<uint64_t> tie;  // a MAC's serial, when known
    int64_t nowMs = 0;
    AllocateStatus status = AllocateStatus::kFailed;
    uint64_t value = 0;
    std::string error;
};

class Store {
  public:
    explicit Store(std::unique_ptr<Db> db) : db_(std::move(db)) {}
    static std::unique_ptr<Store> Open(const std::string& target, std::string* error);

    Db* db() { return db_.get(); }

    // Creates the schema or brings it up to SchemaVersion().
    bool Migrate(std::string* error);
    // Makes the stored blocks of the configured line the configured ranges.
    // Blocks dropped from the settings stop being used; their values stay
    // allocated. A block never hands out a value already allocated, from any
    // block. Fails, changing nothing, when a range overlaps another line's
    // block, or (PostgreSQL) when another server of the line is running with
    // other blocks. On PostgreSQL the store then marks its server as running
    // for as long as it stays open.
    bool SyncRanges(const ServerConfig& config, std::string* error);
    // The line whose blocks this store allocates from (set by SyncRanges).
    void set_line(std::string line) { line_ = std::move(line); }

    // Allocates the next free serial number, recording it with the station.
    AllocateStatus AllocateSerial(const StationInfo& station, int64_t nowMs, uint64_t* serial,
                                  std::string* error);
    // Allocates the next free MAC address, tied to serial when given.
    AllocateStatus AllocateMac(const StationInfo& station, const std::optional<uint64_t>& serial,
                               int64_t nowMs, uint64_t* mac, std::string* error);
    // PostgreSQL: allocates for each request, in order, each by one statement,
    // all sent at once with the transaction around them: one round trip and
    // one commit for the lot. A request whose value was taken already (a block
    // placed over values allocated before) goes again in the next round. Each
    // request's status and error say what it got; kOk only once committed.
    void AllocateMany(const std::vector<Allocation*>& requests);

    // Stores one upload whole and parsed; marks its serial reported and ties
    // the given MAC addresses (allocated on the same connection before any
    // serial) to it.
    bool SaveUpload(const StationInfo& station, const Upload& upload, std::string_view line,
                    int64_t nowMs, const std::vector<uint64_t>& untiedMacs, std::string* error);

  private:
    AllocateStatus AllocatePostgres(bool serial, const StationInfo& station,
                                    const std::optional<uint64_t>& tie, int64_t nowMs,
                                    uint64_t* value, std::string* error);
    AllocateStatus Allocate(bool serial, const StationInfo& station,
                            const std::optional<uint64_t>& tie, int64_t nowMs, uint64_t* value,
                            std::string* error);

    std::unique_ptr<Db> db_;
    std::string line_;
};

// The stores of a server. Write() runs one request's storage work and returns
// once it is committed. SQLite has one writer at a time: one writer thread runs
// the requests waiting at that moment in one transaction, each in a savepoint
// of its own, and syncs them with one commit, so a request waits for at most
// about two syncs however many stations write. Another thread copies SQLite's
// log into the database (checkpoints), so that no commit waits for that. On
// PostgreSQL allocations, which all lock the same blocks, are batched the same
// way on one connection; uploads are batched the same way by a second writer on
// a connection of its own (one commit, one WAL sync, for the uploads waiting at
// once), so that allocations never wait behind them. A lost connection fails
// the requests of the batch on it; the next ones reconnect, with a back-off
// while the database cannot be reached.
class StorePool {
  public:
    using Job = std::function<bool(Store* store, std::string* error)>;

    // line: the line whose blocks the stores allocate from.
    explicit StorePool(std::string target, std::string line = "");
    ~StorePool();
    StorePool(const StorePool&) = delete;
    StorePool& operator=(const StorePool&) = delete;

    // Runs job and commits. False with *error when the job failed (its
    // changes are undone) or the commit failed (nothing of it is stored).
    // allocation: the job locks the value blocks.
    bool Write(const Job& job, bool allocation, std::string* error);
    // Allocates a serial number or a MAC address and commits it (request's
    // status, value and error). On PostgreSQL the requests waiting at once
    // share one round trip and one commit (Store::AllocateMany).
    void Allocate(Allocation* request);

    // The high-water marks each allocation records before its value is handed
    // out (a server's; none for tests that use the pool alone).
    void SetHighWater(HighWater* marks) { highWater_ = marks; }
    HighWater* highWater() const { return highWater_; }
    // Where the commits' times and failures are counted (none when null).
    void SetMetrics(ServerMetrics* metrics) { metrics_ = metrics; }

  private:
    struct Pending;
    // Queues pending for the writer that serves queue and waits until it is done.
    void Wait(Pending* pending, std::deque<Pending*>* queue, std::condition_variable* wake);
    // A writer: serves the requests of queue in batches of at most maxBatch
    // (0: all that wait).
    void WriterLoop(std::deque<Pending*>* queue, std::condition_variable* wake, size_t maxBatch);
    // Runs one batch in one transaction; false when it was not committed.
    bool CommitBatch(std::unique_ptr<Store>* store, const std::deque<Pending*>& batch,
                     std::string* error);
    // Runs the batch's allocation requests (PostgreSQL); false when the
    // connection must be dropped.
    bool AllocateBatch(std::unique_ptr<Store>* store, const std::deque<Pending*>& batch);
    void CheckpointLoop();
    // Opens a connection, or fails at once while the database is backed off.
    std::unique_ptr<Store> Connect(std::string* error);
    // Counts one commit that began at start: its time, or a failure.
    void CountCommit(std::chrono::steady_clock::time_point start, bool committed);

    std::string target_;
    std::string line_;
    bool sqlite_;
    std::mutex mutex_;
    // Reconnection back-off after a failed open.
    std::chrono::steady_clock::time_point retryAt_;
    int backoffMs_ = 0;
    std::string openError_;
    // The writer thread and its queue (SQLite: every write; PostgreSQL: the
    // allocations).
    std::condition_variable wake_;
    std::deque<Pending*> queue_;
    bool stop_ = false;
    std::thread writer_;
    // PostgreSQL: the uploads' writer and its queue.
    std::condition_variable uploadWake_;
    std::deque<Pending*> uploads_;
    std::thread uploadWriter_;
    std::condition_variable checkpointWake_;
    std::thread checkpointer_;
    HighWater* highWater_ = nullptr;
    ServerMetrics* metrics_ = nullptr;
};

}  // namespace qdts
