// The lock a running qdts-server holds on its data directory
// (DATA_DIR/qdts.lock, an flock the kernel releases when the process ends,
// even by SIGKILL). qdts-admin takes the same lock for the commands that must
// not run beside a server (restore, move-to), and a second server on the same
// data directory is refused.
#pragma once

#include <string>

namespace qdts {

constexpr const char* kLockFileName = "qdts.lock";

class DataDirLock {
  public:
    DataDirLock() = default;
    ~DataDirLock();
    DataDirLock(const DataDirLock&) = delete;
    DataDirLock& operator=(const DataDirLock&) = delete;

    // Takes the lock without waiting and writes "WHO pid N" into the file, so
    // that whoever finds it taken can say by whom. False with *error when
    // another process holds it (the error names the holder) or the file
    // cannot be opened.
    bool Acquire(const std::string& dataDir, const std::string& who, std::string* error);

  private:
    int fd_ = -1;
};

}  // namespace qdts
