/*
 * Helpers shared by the listers: splitting a query into a directory and a pattern, matching names
 * against wildcards, and copying a name into an entry.
 */
#include "platform/dir_lister.h"

#include <cstring>

namespace qdt {

DirListing::~DirListing() = default;
DirLister::~DirLister() = default;

void SplitDirQuery(const std::string& query, std::string* directory, std::string* pattern) {
    const size_t cut = query.rfind(kPathSeparator);
    if (cut == std::string::npos) {
        *directory = ".";
        *pattern = query;
        return;
    }
    *directory = cut == 0 ? std::string(1, kPathSeparator) : query.substr(0, cut);
    *pattern = query.substr(cut + 1);
}

bool MatchesDirPattern(const char* pattern, const char* name) {
    // Greedy matching with one back-track point: the last '*' seen.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name != '\0') {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern != '\0' && (*pattern == '?' || *pattern == *name)) {
            ++pattern;
            ++name;
        } else if (star != nullptr) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

void SetDirEntryName(DirEntry* entry, const char* name) {
    // strnlen stops at 255 bytes, so a longer name is cut and still ends in a terminator.
    const size_t length = strnlen(name, kDirEntryNameSize - 1);
    std::memcpy(entry->name, name, length);
    entry->name[length] = '\0';
}

}  // namespace qdt
