/*
 * Keeps the highest serial and MAC value handed out from each block in a file apart from the
 * database, so that ApplyMarks can move a restored database's blocks past values already issued.
 * HighWater loads that file, tracks a line's active blocks, and on each Record updates its marks
 * under one mutex, then waits in SyncLocked until the file covers the value. One caller at a time
 * writes all pending marks, for itself and for those waiting. The file holds two checksummed slots
 * with rising sequence numbers, written alternately, so a torn write leaves the other slot whole.
 */
#include "qdts/high_water.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qdts {

namespace {

const char* KindName(bool serial) {
    return serial ? "serial" : "mac";
}

// The directory to sync after a rename: "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool ParseDecimal(const std::string& text, uint64_t* value) {
    // Nineteen digits stay below 2^64, so the sum below cannot overflow; signs, spaces and empty
    // text are rejected.
    if (text.empty() || text.size() > 19) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *value = v;
    return true;
}

constexpr const char* kSlotTag = "#QDTSHW ";
// The smallest slot; ReplaceFile doubles it until the marks fit twice over.
constexpr size_t kMinSlotBytes = 4096;

// FNV-1a over the sequence and the text: tells a whole slot from a torn one.
uint64_t Checksum(uint64_t sequence, const std::string& text) {
    // The standard 64-bit FNV-1a offset basis and prime.
    uint64_t hash = 14695981039346656037ULL;
    auto add = [&hash](unsigned char c) {
        hash ^= c;
        hash *= 1099511628211ULL;
    };
    // The sequence goes in byte by byte from the low end, so the checksum does not depend on the
    // host's byte order.
    for (int i = 0; i < 8; ++i) add(static_cast<unsigned char>(sequence >> (8 * i)));
    for (char c : text) add(static_cast<unsigned char>(c));
    return hash;
}

// One slot's text when it is whole.
bool ReadSlot(const std::string& slot, uint64_t* sequence, std::string* text) {
    // A slot begins "#QDTSHW SEQUENCE LENGTH CHECKSUM" on one line, then the text, then newline
    // padding.
    if (slot.rfind(kSlotTag, 0) != 0) return false;
    const size_t end = slot.find('\n');
    if (end == std::string::npos) return false;
    unsigned long long seq = 0;
    unsigned long long length = 0;
    unsigned long long checksum = 0;
    char tail = 0;
    // Exactly three fields must convert: any character left after the checksum fills tail and
    // makes the count four. The length must also fit in what follows the header.
    if (std::sscanf(slot.substr(0, end).c_str(), "#QDTSHW %llu %llu %llx%c", &seq, &length,
                    &checksum, &tail) != 3 ||
        length > slot.size() - end - 1) {
        return false;
    }
    *text = slot.substr(end + 1, static_cast<size_t>(length));
    *sequence = seq;
    return Checksum(seq, *text) == checksum;
}

}  // namespace

// Padded with newlines up to slotSize; with slotSize 0 the slot is unpadded, which gives its bare
// size. A slot longer than slotSize is returned whole, and callers compare its size.
std::string MarksFileSlot(const std::string& text, uint64_t sequence, size_t slotSize) {
    char header[96];
    std::snprintf(header, sizeof header, "%s%llu %zu %016llx\n", kSlotTag,
                  static_cast<unsigned long long>(sequence), text.size(),
                  static_cast<unsigned long long>(Checksum(sequence, text)));
    std::string slot = header + text;
    if (slot.size() < slotSize) slot.append(slotSize - slot.size(), '\n');
    return slot;
}

bool ParseMarksFile(const std::string& content, std::vector<BlockMark>* marks, uint64_t* sequence,
                    size_t* slotSize, std::string* error) {
    *sequence = 0;
    *slotSize = 0;
    // A file that neither starts with the tag nor is large enough for two slots is read as plain
    // marks, the form FormatMarks writes, including an empty file.
    if (content.rfind(kSlotTag, 0) != 0 && content.size() < 2 * kMinSlotBytes) {
        return ParseMarks(content, marks, error);
    }
    // Two slots of half the file each; the first one's header may be the torn one.
    const size_t half = content.size() / 2;
    bool found = false;
    std::string newest;
    // The whole slot with the higher sequence wins. With 8192 bytes and sequences 6 and 7 in the
    // two halves, 7 is taken; if only one half is whole, that half is taken.
    for (size_t at : {size_t{0}, half}) {
        uint64_t seq = 0;
        std::string text;
        if (half >= kMinSlotBytes && content.size() % 2 == 0 &&
            ReadSlot(content.substr(at, half), &seq, &text) && (!found || seq > *sequence)) {
            found = true;
            *sequence = seq;
            newest = text;
        }
    }
    // A large file without the tag is plain marks too.
    if (!found && content.rfind(kSlotTag, 0) != 0) return ParseMarks(content, marks, error);
    if (!found) {
        *error = "neither copy of the marks is whole";
        return false;
    }
    *slotSize = half;
    return ParseMarks(newest, marks, error);
}

std::string FormatMarks(const std::vector<BlockMark>& marks) {
    std::string text =
        "# qdts-server: the highest value handed out from each block (kind first last highest).\n"
        "# Kept apart from the database; see qdts/README.md, Backup and restore.\n";
    for (const BlockMark& m : marks) {
        text += std::string(KindName(m.serial)) + " " + std::to_string(m.first) + " " +
                std::to_string(m.last) + " " + std::to_string(m.highest) + "\n";
    }
    return text;
}

// Lines are "serial|mac FIRST LAST HIGHEST"; blank lines and lines starting with # are skipped. On
// a bad line the error gives its 1-based number, and marks keep the lines read before it.
bool ParseMarks(const std::string& text, std::vector<BlockMark>* marks, std::string* error) {
    marks->clear();
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string kind, first, last, highest, extra;
        fields >> kind >> first >> last >> highest;
        BlockMark mark;
        mark.serial = kind == "serial";
        if ((kind != "serial" && kind != "mac") || !ParseDecimal(first, &mark.first) ||
            !ParseDecimal(last, &mark.last) || !ParseDecimal(highest, &mark.highest) ||
            (fields >> extra) || mark.first > mark.highest) {
            *error = "line " + std::to_string(number) + " is not \"serial|mac FIRST LAST HIGHEST\"";
            return false;
        }
        marks->push_back(mark);
    }
    return true;
}

// All marks apply in one write transaction. A block matches by kind and by next_value alone, not
// by its own range. With a serial mark 100..199 at highest 150, a block at next 120 moves to 151,
// and one at next 160 stays.
bool ApplyMarks(Db* db, const std::vector<BlockMark>& marks, int* moved, std::string* error) {
    *moved = 0;
    Transaction transaction(db);
    if (!transaction.BeginWrite(error)) return false;
    for (const BlockMark& m : marks) {
        // A block whose next value lies within [first, highest] would hand out
        // values that may have been handed out already: it goes on after them.
        std::vector<SqlRow> rows;
        if (!db->Exec(
                "UPDATE value_blocks SET next_value = ? WHERE kind = ? AND next_value >= ?"
                " AND next_value <= ? RETURNING first_value",
                {SqlValue::Int(static_cast<int64_t>(m.highest) + 1),
                 SqlValue::Text(KindName(m.serial)), SqlValue::Int(static_cast<int64_t>(m.first)),
                 SqlValue::Int(static_cast<int64_t>(m.highest))},
                &rows, error)) {
            return false;
        }
        *moved += static_cast<int>(rows.size());
    }
    return transaction.Commit(error);
}

HighWater::~HighWater() {
    if (fd_ >= 0) close(fd_);
}

// Reloading drops the marks and any open file, and a missing file (ENOENT) is no error: tracking
// starts empty. Marks read from the file count as already on disk, at version onDisk_.
bool HighWater::Load(const std::string& path, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
    marks_.clear();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    slotSize_ = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return true;
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    size_t slotSize = 0;
    std::vector<BlockMark> marks;
    if (!ParseMarksFile(content.str(), &marks, &sequence_, &slotSize, error)) {
        *error = path + ": " + *error;
        return false;
    }
    // What was reserved ahead is not known apart from what was handed out:
    // all of it counts as handed out.
    for (const BlockMark& m : marks) marks_.push_back(Mark{m, m.highest, onDisk_});
    // Only a slotted file is kept open for in-place writes; a plain file gets a descriptor only
    // when the first write replaces it with a slotted one.
    if (slotSize != 0) {
        fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0) {
            *error = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
        slotSize_ = slotSize;
    }
    return true;
}

std::vector<BlockMark> HighWater::marks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return FileMarksLocked();
}

// What the file holds or will hold: each recorded highest raised to the reserved value it covers.
std::vector<BlockMark> HighWater::FileMarksLocked() const {
    std::vector<BlockMark> marks;
    marks.reserve(marks_.size());
    for (const Mark& m : marks_) {
        BlockMark mark = m.recorded;
        mark.highest = std::max(mark.highest, m.covered);
        marks.push_back(mark);
    }
    return marks;
}

// The query runs before the lock is taken, so a slow database holds back no Record; blocks_ is
// then replaced whole.
bool HighWater::Track(Db* db, std::string* error, const std::string& line) {
    std::vector<SqlRow> rows;
    if (!db->Exec("SELECT kind, first_value, last_value, next_value FROM value_blocks"
                  " WHERE active = 1 AND line = ? ORDER BY kind, first_value",
                  {SqlValue::Text(line)}, &rows, error)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    blocks_.clear();
    for (const SqlRow& row : rows) {
        blocks_.push_back({CellText(row[0]) == "serial", static_cast<uint64_t>(CellInt(row[1])),
                           static_cast<uint64_t>(CellInt(row[2])),
                           static_cast<uint64_t>(CellInt(row[3]))});
    }
    return true;
}

// Resets the once-only warning for each kind: a kind already below the level when this is called
// counts as warned, and Record never reports it again.
void HighWater::SetWarning(int64_t below) {
    std::lock_guard<std::mutex> lock(mutex_);
    warnBelow_ = below;
    for (bool serial : {true, false}) warned_[serial ? 0 : 1] = LeftLocked(serial) < below;
}

int64_t HighWater::Left(bool serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    return LeftLocked(serial);
}

// Counts next through last of each block not yet used up: first 450010002, last 450010011 and next
// 450010005 leave 7.
int64_t HighWater::LeftLocked(bool serial) const {
    int64_t left = 0;
    for (const Block& b : blocks_) {
        if (b.serial == serial && b.next <= b.last)
            left += static_cast<int64_t>(b.last - b.next + 1);
    }
    return left;
}

// Advancing the containing block's next makes Left count the value as used, even before Track
// reads the database again.
bool HighWater::Record(bool serial, uint64_t value, Recorded* recorded, std::string* error) {
    std::unique_lock<std::mutex> lock(mutex_);
    BlockMark mark{serial, value, value, value};
    bool tracked = false;
    for (Block& b : blocks_) {
        if (b.serial == serial && b.first <= value && value <= b.last) {
            tracked = true;
            mark.first = b.first;
            mark.last = b.last;
            if (b.next <= value) b.next = value + 1;
            break;
        }
    }
    Mark* found = nullptr;
    for (Mark& entry : marks_) {
        BlockMark& m = entry.recorded;
        // A value outside the tracked blocks joins a mark of such values that
        // it lies in or next to.
        const bool joins =
            !tracked && m.last == m.highest && value + 1 >= m.first && value <= m.highest + 1;
        if (m.serial == serial && (joins || (tracked && m.first == mark.first))) {
            if (joins && value < m.first) m.first = value;
            if (m.highest < value) m.highest = value;
            m.last = joins ? m.highest : mark.last;
            mark = m;
            found = &entry;
            break;
        }
    }
    const bool fresh = found == nullptr;
    if (fresh) {
        marks_.push_back(Mark{mark, 0, 0});
        found = &marks_.back();
    }
    // A value past what the file covers raises the mark; within a tracked
    // block it reserves the values after it too (never past the block's end).
    if (fresh || value > found->covered) {
        // Covered reaches up to kMarkAhead values ahead but stops at the block's last: value 995
        // in a block ending at 1000 covers through 1000 once kMarkAhead exceeds 5. Untracked
        // values reserve nothing.
        found->covered = tracked ? value + std::min(kMarkAhead - 1, mark.last - value) : value;
        // A new version marks this change; SyncLocked waits until the file holds at least that
        // version.
        found->coveredAt = ++version_;
    }
    // Taken before SyncLocked releases the lock. A value already covered keeps the old version, so
    // it waits only for a write still in flight, or for none.
    const uint64_t needed = found->coveredAt;
    const int k = serial ? 0 : 1;
    recorded->block = mark;
    recorded->left = LeftLocked(serial);
    // Reported once per kind, on the first record that leaves fewer than warnBelow_ values.
    recorded->crossedWarning = !warned_[k] && recorded->left < warnBelow_;
    if (recorded->crossedWarning) warned_[k] = true;
    return SyncLocked(&lock, needed, error);
}

// Brings every reservation back to its recorded highest, and writes the file only if some mark had
// reserved ahead.
bool HighWater::WriteExact(std::string* error) {
    std::unique_lock<std::mutex> lock(mutex_);
    bool ahead = false;
    for (Mark& m : marks_) {
        if (m.covered > m.recorded.highest) {
            m.covered = m.recorded.highest;
            ahead = true;
        }
    }
    if (!ahead) return true;
    return SyncLocked(&lock, ++version_, error);
}

bool HighWater::SyncLocked(std::unique_lock<std::mutex>* lock, uint64_t version,
                           std::string* error) {
    // Loops because a finished write may predate this caller's version; each pass either waits for
    // the writer or writes.
    while (onDisk_ < version) {
        if (writing_) {
            synced_.wait(*lock);
            continue;
        }
        // This request writes every mark recorded so far, for itself and for
        // those that wait.
        writing_ = true;
        // The snapshot's version is the most this write can vouch for; marks recorded during the
        // write go into a later pass.
        const uint64_t writing = version_;
        const std::string text = FormatMarks(FileMarksLocked());
        // The file is written without the lock, so other Record calls keep updating marks
        // meanwhile.
        lock->unlock();
        std::string writeError;
        const bool ok = WriteFile(text, &writeError);
        lock->lock();
        writing_ = false;
        // onDisk_ never moves back, even if versions finish out of order.
        if (ok && writing > onDisk_) onDisk_ = writing;
        synced_.notify_all();
        // A failed write wakes the waiters, and the next of them tries writing itself.
        if (!ok) {
            *error = writeError;
            return false;
        }
    }
    return true;
}

// Overwrites the older slot and syncs its data: one write and one sync that
// changes no file metadata. A new file, or marks outgrowing their slot, are
// written whole beside the old file and renamed over it.
bool HighWater::WriteFile(const std::string& text, std::string* error) {
    // sequence % 2 picks the slot, so each write lands on the one holding the older sequence and
    // leaves the newer slot whole.
    const uint64_t sequence = sequence_ + 1;
    const std::string slot = MarksFileSlot(text, sequence, slotSize_);
    if (fd_ < 0 || slot.size() > slotSize_) return ReplaceFile(text, error);
    const off_t at = static_cast<off_t>((sequence % 2) * slotSize_);
    size_t done = 0;
    while (done < slot.size()) {
        const ssize_t n =
            pwrite(fd_, slot.data() + done, slot.size() - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes ends the loop, and the short count below reports it.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done != slot.size() || fdatasync(fd_) != 0) {
        *error = "cannot write " + path_ + ": " + std::strerror(errno);
        return false;
    }
    // The sequence advances only after the sync, so a failed write is retried on the same slot.
    sequence_ = sequence;
    return true;
}

bool HighWater::ReplaceFile(const std::string& text, std::string* error) {
    const uint64_t sequence = sequence_ + 1;
    size_t slotSize = kMinSlotBytes;
    while (slotSize < 2 * MarksFileSlot(text, sequence, 0).size()) slotSize *= 2;
    const std::string content =
        MarksFileSlot(text, sequence, slotSize) + MarksFileSlot(text, sequence, slotSize);
    const std::string temporary = path_ + ".new";
    const int fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot write " + temporary + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done != content.size() || fsync(fd) != 0) {
        *error = "cannot write " + temporary + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    // The rename puts the whole new file in place at once; syncing the directory afterwards makes
    // the rename last.
    if (rename(temporary.c_str(), path_.c_str()) != 0) {
        *error = "cannot replace " + path_ + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    const int dir = open(DirectoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool dirSynced = dir >= 0 && fsync(dir) == 0;
    if (!dirSynced) *error = "cannot sync the directory of " + path_ + ": " + std::strerror(errno);
    if (dir >= 0) close(dir);
    if (!dirSynced) {
        close(fd);
        return false;
    }
    if (fd_ >= 0) close(fd_);
    // The temporary file's descriptor now names path_ and serves the in-place slot writes that
    // follow.
    fd_ = fd;
    slotSize_ = slotSize;
    sequence_ = sequence;
    return true;
}

}  // namespace qdts
