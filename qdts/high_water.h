// The high-water marks: the highest serial number and MAC address handed out
// from each block, kept in a file of their own beside the database
// (DATA_DIR/qdts.highwater) and synced before a value is handed out. A
// database put back from a backup lacks what was handed out after the backup
// was made; a server start and `qdts-admin restore` move every block past its
// marks, so no value handed out before is ever handed out again.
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
    const std::vector<BlockMark>& marks() const { return marks_; }

    // Reads the active blocks and their next values from the database (after
    // ApplyMarks), of this server's line, for the figures of what is left.
    bool Track(Db* db, std::string* error, const std::string& line = "");
    // Warn when fewer than this many values of a kind are left.
    void SetWarning(int64_t below);
    int64_t Left(bool serial);

    // Records that value is about to be handed out and returns once the file
    // on disk holds a mark at or above it. Requests recording at the same time
    // share one sync. False with *error when the file cannot be written: the
    // value must then not be handed out.
    bool Record(bool serial, uint64_t value, Recorded* recorded, std::string* error);

  private:
    struct Block {
        bool serial;
        uint64_t first;
        uint64_t last;
        uint64_t next;
    };
    int64_t LeftLocked(bool serial) const;
    bool WriteFile(const std::string& text, std::string* error);
    bool ReplaceFile(const std::string& text, std::string* error);

    std::string path_;
    int fd_ = -1;            // the file, open for overwriting its slots
    size_t slotSize_ = 0;    // 0: no file in slots yet
    uint64_t sequence_ = 0;  // of the newest slot written
    std::mutex mutex_;
    std::condition_variable synced_;
    std::vector<BlockMark> marks_;
    std::vector<Block> blocks_;
    int64_t warnBelow_ = 0;
    bool warned_[2] = {false, false};  // [serial ? 0 : 1]: below the warning already
    uint64_t version_ = 0;             // changes of marks_
    uint64_t onDisk_ = 0;              // the version the file holds
    bool writing_ = false;
};

}  // namespace qdts
