// Directory listing in the style of the Windows find-first / find-next / close
// enumeration: one listing per directory, entries handed out one at a time in
// the order the file system gives them. The station lists through its
// Platform's lister; tests give it a FakeDirLister to script the listing order
// and failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qdt {

// Joins a directory and the names below it.
#ifdef _WIN32
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

// Room for the longest file name of the platform (255 bytes) and its terminator.
constexpr size_t kDirEntryNameSize = 256;

// Results of FindFirst and FindNext.
enum DirResult : int32_t {
    kDirEntry = 0,        // an entry was handed out
    kDirNoMoreFiles = 1,  // the listing has been read to its end
    kDirError = 2,        // the directory cannot be listed (or not to its end)
};

struct DirEntry {
    char name[kDirEntryNameSize];
    bool isDirectory;
};

// One open listing; each lister hands out its own kind.
struct DirListing {
    virtual ~DirListing();
};

class DirLister {
  public:
    virtual ~DirLister();

    // Starts listing the entries named by query (a directory, kPathSeparator
    // and a name pattern with * and ?) and hands out the first. kDirEntry with
    // *listing open; kDirNoMoreFiles when nothing matches (no listing is left
    // open); kDirError when the directory cannot be listed.
    virtual int32_t FindFirst(const char* query, DirEntry* entry, DirListing** listing) = 0;
    // The next entry: kDirEntry, kDirNoMoreFiles at the end, or kDirError.
    virtual int32_t FindNext(DirListing* listing, DirEntry* entry) = 0;
    // Ends a listing that FindFirst opened.
    virtual void FindClose(DirListing* listing) = 0;
};

// The system's lister, stateless (the station reaches it through its
// Platform, platform/platform.h): on Windows the find-first/find-next
// enumeration itself; on POSIX opendir/readdir, where symbolic links to
// directories are not followed (a link loop would never end the walk); links
// to files are listed as files.
DirLister* SystemDirLister();

// Splits a query at its last separator into the directory before it and the
// name pattern after it. A query without a separator lists "." with the whole
// query as its pattern; one whose only separator leads lists "/".
void SplitDirQuery(const std::string& query, std::string* directory, std::string* pattern);

// Whether name matches a listing pattern: '*' stands for any run of
// characters, '?' for any one; everything else matches itself (case counts).
bool MatchesDirPattern(const char* pattern, const char* name);

// Copies a file name into an entry, cut to kDirEntryNameSize - 1 bytes.
void SetDirEntryName(DirEntry* entry, const char* name);

}  // namespace qdt
