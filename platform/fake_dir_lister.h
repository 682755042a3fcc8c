// DirLister test double: a scripted tree of directories whose entries are
// listed in the order they were added, with listings that fail on demand.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/dir_lister.h"

namespace qdt {

// Tests write paths with '/': these turn them into the platform's paths
// (kPathSeparator) and back.
std::string PlatformPath(std::string path);
std::string SlashedPath(std::string path);
std::vector<std::string> SlashedPaths(std::vector<std::string> paths);

class FakeDirLister : public DirLister {
  public:
    // Paths given to the fake may be written with '/' on every platform.
    // Adds a directory, given as the walk names it ("./old"); its parents are
    // added first when missing, and it becomes an entry of its parent.
    void AddDirectory(const std::string& path);
    // Adds a file ("./old/x.bin") as the next entry of its directory.
    void AddFile(const std::string& path);
    // The listing of directory cannot be started.
    void FailListing(const std::string& directory);
    // The listing of directory fails after handing out that many entries
    // (the dot entries included when they are listed).
    void FailAfter(const std::string& directory, int entries);

    int32_t FindFirst(const char* query, DirEntry* entry, DirListing** listing) override;
    int32_t FindNext(DirListing* listing, DirEntry* entry) override;
    void FindClose(DirListing* listing) override;

    // List "." and ".." first in every directory, as file systems do.
    bool withDotEntries = true;
    // Queries in the order FindFirst saw them.
    std::vector<std::string> queries;
    // Listings opened and not yet closed.
    int openListings = 0;

  private:
    struct Node {
        std::vector<DirEntry> entries;
        bool failListing = false;
        int failAfter = -1;
    };
    Node* Ensure(const std::string& path);
    std::map<std::string, Node> nodes_;
};

}  // namespace qdt
