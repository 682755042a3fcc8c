// The POSIX directory lister: opendir/readdir with the query's pattern matched
// by fnmatch, entry types taken from fstatat.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/dir_lister.h"

namespace qdt {

namespace {

struct PosixListing : DirListing {
    DIR* dir = nullptr;
    std::string pattern;
};

// The next entry matching the pattern. Entries removed between the listing
// and the look at their type are passed over; links to directories are
// passed over so that the walk cannot loop.
int32_t NextMatching(PosixListing* listing, DirEntry* entry) {
    for (;;) {
        errno = 0;
        const struct dirent* found = readdir(listing->dir);
        if (found == nullptr) return errno == 0 ? kDirNoMoreFiles : kDirError;
        if (fnmatch(listing->pattern.c_str(), found->d_name, 0) != 0) continue;
        struct stat info;
        if (fstatat(dirfd(listing->dir), found->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return kDirError;
        }
        bool isDirectory = S_ISDIR(info.st_mode);
        if (S_ISLNK(info.st_mode)) {
            struct stat target;
            if (fstatat(dirfd(listing->dir), found->d_name, &target, 0) == 0 &&
                S_ISDIR(target.st_mode)) {
                continue;
            }
            isDirectory = false;
        }
        SetDirEntryName(entry, found->d_name);
        entry->isDirectory = isDirectory;
        return kDirEntry;
    }
}

class PosixLister : public DirLister {
  public:
    int32_t FindFirst(const char* query, DirEntry* entry, DirListing** listing) override {
        *listing = nullptr;
        std::string directory;
        PosixListing* open = new PosixListing;
        SplitDirQuery(query, &directory, &open->pattern);
        open->dir = opendir(directory.c_str());
        if (open->dir == nullptr) {
            delete open;
            return kDirError;
        }
        const int32_t result = NextMatching(open, entry);
        if (result != kDirEntry) {
            FindClose(open);
            return result;
        }
        *listing = open;
        return kDirEntry;
    }

    int32_t FindNext(DirListing* listing, DirEntry* entry) override {
        return NextMatching(static_cast<PosixListing*>(listing), entry);
    }

    void FindClose(DirListing* listing) override {
        PosixListing* open = static_cast<PosixListing*>(listing);
        if (open == nullptr) return;
        if (open->dir != nullptr) closedir(open->dir);
        delete open;
    }
};

}  // namespace

DirLister* SystemDirLister() {
    static PosixLister lister;
    return &lister;
}

}  // namespace qdt
