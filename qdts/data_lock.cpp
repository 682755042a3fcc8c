/*
 * Holds an exclusive, non-blocking flock on the data directory's lock file by keeping its
 * descriptor open until the destructor closes it. The winner writes a note naming itself, and a
 * refused caller reads that note back so its error can name the holder.
 */
#include "qdts/data_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qdts {

DataDirLock::~DataDirLock() {
    if (fd_ >= 0) close(fd_);
}

bool DataDirLock::Acquire(const std::string& dataDir, const std::string& who, std::string* error) {
    const std::string path = dataDir + "/" + kLockFileName;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int lockErrno = errno;
        char holder[128] = {};
        // At most 127 bytes are read so the buffer stays NUL-terminated; a failed or empty read
        // leaves name empty, which gives "another process".
        const ssize_t n = pread(fd, holder, sizeof holder - 1, 0);
        close(fd);
        std::string name = n > 0 ? std::string(holder, static_cast<size_t>(n)) : "";
        while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
        if (lockErrno != EWOULDBLOCK) {
            *error = "cannot lock " + path + ": " + std::strerror(lockErrno);
        } else {
            *error = dataDir + " is in use by " + (name.empty() ? "another process" : name);
        }
        return false;
    }
    const std::string text = who + " pid " + std::to_string(getpid()) + "\n";
    // Truncating first keeps a shorter note from leaving the tail of a longer earlier one.
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        // The lock holds without the note; only the message naming the holder is poorer.
    }
    fd_ = fd;
    return true;
}

}  // namespace qdts
