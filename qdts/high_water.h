// The high-water marks: for each block, a value at or above the highest
// serial number and MAC address handed out from it, kept in a file of their
// own beside the database (DATA_DIR/qdts.highwater) and synced before a value
// is handed out. A database put back from a backup lacks what was handed out
// after the backup was made; a server start and `qdts-admin restore` move
// every block past its marks, so no value handed out before is ever handed
// out again.
//
// A write of the file reserves kMarkAhead values of the block ahead, so that
// only about one allocation in kMarkAhead waits for a sync. A server that
// stops cleanly writes the marks of the values handed out (WriteExact); after
// a crash the next start skips what was reserved and not handed out.
//
// The marks also keep the figures of what is left in each block, for the log
// line and the server's view of a block running low.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qdts/db.h"

namespace qdts {

constexpr const char* kHighWaterFileName = "qdts.highwater";
// Values of a block that one write of the marks covers ahead of the one
// being handed out.
constexpr uint64_t kMarkAhead = 64;

// One block's mark: every value of [first, highest] may have been handed out
// (a block hands out its values in order).
struct BlockMark {
    bool serial = true;
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t highest = 0;
};

// What one recorded value leaves.
struct Recorded {
    int64_t left = 0;             // values left in the kind's active blocks
    bool crossedWarning = false;  // this value took left below the warning count
    BlockMark block;              // the block it came from
};

// The marks as text and back; a line "serial|mac FIRST LAST HIGHEST"
// (decimal) per block, '#' comments. False with *error naming the bad line.
std::string FormatMarks(const std::vector<BlockMark>& marks);
bool ParseMarks(const std::string& text, std::vector<BlockMark>* marks, std::string* error);

// Moves every block of the database whose next value lies within a mark's
// [first, highest] past it, in one transaction. *moved counts the blocks moved.
bool ApplyMarks(Db* db, const std::vector<BlockMark>& marks, int* moved, std::string* error);

// The file holds two slots of the same size, each a header line ("#QDTSHW
// SEQUENCE LENGTH CHECKSUM") and the marks' text; a write overwrites the older
// slot in place and syncs its data only, so that a crash in the middle leaves
// the other slot whole. Reading takes the whole slot with the higher sequence.
// A file without the header is the marks' text alone (written by hand).
bool ParseMarksFile(const std::string& content, std::vector<BlockMark>* marks, uint64_t* sequence,
                    size_t* slotSize, std::string* error);
std::string MarksFileSlot(const std::string& text, uint64_t sequence, size_t slotSize);

class HighWater {
  public:
    HighWater() = default;
    ~HighWater();
    HighWater(const HighWater&) = delete;
    HighWater& operator=(const HighWater&) = delete;

    // Reads the marks (a missing file holds none). False with *error when the
    // file exists but cannot be read or is malformed.
    bool Load(const std::string& path, std::string* error);
    // The marks as the file holds them (the reservation ahead included).
    std::vector<BlockMark> marks();

    // Reads the active blocks and their next values from the database (after
    // ApplyMarks), of this server's line, for the figures of what is left.
    bool Track(Db* db, std::string* error, const std::string& line = "");
    // Warn when fewer than this many values of a kind are left.
    void SetWarning(int64_t below);
    int64_t Left(bool serial);

    // Records that value is about to be handed out and returns once the file
    // on disk holds a mark at or above it. A value of a tracked block beyond
    // the marks on disk raises its mark kMarkAhead - 1 values past it (not
    // past the block's end); requests recording at the same time share one
    // sync. False with *error when the file cannot be written: the value must
    // then not be handed out.
    bool Record(bool serial, uint64_t value, Recorded* recorded, std::string* error);
    // Writes the marks of the values recorded, without the reservation ahead,
    // so that the next start skips none (a clean stop, once nothing is being
    // handed out). Nothing is written when no mark is ahead.
    bool WriteExact(std::string* error);

  private:
    struct Block {
        bool serial;
        uint64_t first;
        uint64_t last;
        uint64_t next;
    };
    // A block's mark: the highest value recorded, and how far the file
    // covers (ahead of it, or once written) as of which version.
    struct Mark {
        BlockMark recorded;
        uint64_t covered = 0;
        uint64_t coveredAt = 0;  // version_ that raised covered
    };
    int64_t LeftLocked(bool serial) const;
    std::vector<BlockMark> FileMarksLocked() const;
    // Returns once the file holds version (or a later one), writing it when
    // no other request is; lock is held on entry and on return.
    bool SyncLocked(std::unique_lock<std::mutex>* lock, uint64_t version, std::string* error);
    bool WriteFile(const std::string& text, std::string* error);
    bool ReplaceFile(const std::string& text, std::string* error);

    std::string path_;
    int fd_ = -1;            // the file, open for overwriting its slots
    size_t slotSize_ = 0;    // 0: no file in slots yet
    uint64_t sequence_ = 0;  // of the newest slot written
    std::mutex mutex_;
    std::condition_variable synced_;
    std::vector<Mark> marks_;
    std::vector<Block> blocks_;
    int64_t warnBelow_ = 0;
    bool warned_[2] = {false, false};  // [serial ? 0 : 1]: below the warning already
    uint64_t version_ = 0;             // raises of what the file covers
    uint64_t onDisk_ = 0;              // the version the file holds
    bool writing_ = false;
};

}  // namespace qdts
