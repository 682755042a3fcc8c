/*
 * Implements FakeDirLister on a map from platform paths to nodes, each holding its entries in the
 * order added and its failure settings. Ensure creates a node and any missing parents, and makes
 * each new directory an entry of its parent. FindFirst copies a node's entries, after the optional
 * dot entries, into a heap listing filtered by the pattern; FindNext hands them out by index, and
 * openListings counts listings from FindFirst until FindClose. Helpers also swap '/' and
 * kPathSeparator for tests.
 */
#include "platform/fake_dir_lister.h"

namespace qdt {

namespace {

struct FakeListing : DirListing {
    std::vector<DirEntry> entries;
    size_t next = 0;
    // -1 means the listing never fails.
    int failAfter = -1;
};

DirEntry MakeEntry(const char* name, bool isDirectory) {
    DirEntry entry;
    SetDirEntryName(&entry, name);
    entry.isDirectory = isDirectory;
    return entry;
}

}  // namespace

std::string PlatformPath(std::string path) {
    for (char& c : path) {
        if (c == '/') c = kPathSeparator;
    }
    return path;
}

std::string SlashedPath(std::string path) {
    for (char& c : path) {
        if (c == kPathSeparator) c = '/';
    }
    return path;
}

std::vector<std::string> SlashedPaths(std::vector<std::string> paths) {
    for (std::string& path : paths) path = SlashedPath(path);
    return paths;
}

FakeDirLister::Node* FakeDirLister::Ensure(const std::string& given) {
    const std::string path = PlatformPath(given);
    auto found = nodes_.find(path);
    if (found != nodes_.end()) return &found->second;
    Node* node = &nodes_[path];
    const size_t cut = path.rfind(kPathSeparator);
    // Example: Ensure("./old/sub") on an empty tree adds "." with entry "old", then "./old" with
    // entry "sub". cut > 0 keeps "/x" from recursing on an empty parent. The entry is added only
    // when the node is new, so repeated calls add no duplicates, and the pointer from nodes_[path]
    // stays valid because inserting into std::map keeps references intact.
    if (cut != std::string::npos && cut > 0) {
        Node* parent = Ensure(path.substr(0, cut));
        parent->entries.push_back(MakeEntry(path.c_str() + cut + 1, true));
    }
    return node;
}

void FakeDirLister::AddDirectory(const std::string& path) {
    Ensure(path);
}

void FakeDirLister::AddFile(const std::string& given) {
    const std::string path = PlatformPath(given);
    const size_t cut = path.rfind(kPathSeparator);
    // A name with no separator is filed under ".".
    const std::string directory = cut == std::string::npos ? "." : path.substr(0, cut);
    const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    Ensure(directory)->entries.push_back(MakeEntry(name.c_str(), false));
}

void FakeDirLister::FailListing(const std::string& directory) {
    Ensure(directory)->failListing = true;
}

void FakeDirLister::FailAfter(const std::string& directory, int entries) {
    Ensure(directory)->failAfter = entries;
}

int32_t FakeDirLister::FindFirst(const char* query, DirEntry* entry, DirListing** listing) {
    *listing = nullptr;
    // Recorded before any check, so failed queries appear in queries too.
    queries.push_back(query);
    std::string directory;
    std::string pattern;
    SplitDirQuery(query, &directory, &pattern);
    auto found = nodes_.find(directory);
    // A missing directory and a FailListing directory both fail before a listing exists;
    // openListings is unchanged.
    if (found == nodes_.end() || found->second.failListing) return kDirError;
    FakeListing* open = new FakeListing;
    if (withDotEntries) {
        open->entries.push_back(MakeEntry(".", true));
        open->entries.push_back(MakeEntry("..", true));
    }
    for (const DirEntry& e : found->second.entries) open->entries.push_back(e);
    // The pattern applies to every entry, the dot entries included.
    std::vector<DirEntry> matching;
    for (const DirEntry& e : open->entries) {
        if (MatchesDirPattern(pattern.c_str(), e.name)) matching.push_back(e);
    }
    open->entries = matching;
    // Copied when the listing opens, so a FailAfter call made later does not affect this listing.
    open->failAfter = found->second.failAfter;
    // Counted before the first FindNext so that the FindClose below balances it: "*.hex" with no
    // match gives kDirNoMoreFiles, closes, and returns with listing null.
    ++openListings;
    const int32_t result = FindNext(open, entry);
    if (result != kDirEntry) {
        FindClose(open);
        return result;
    }
    *listing = open;
    return kDirEntry;
}

int32_t FakeDirLister::FindNext(DirListing* listing, DirEntry* entry) {
    FakeListing* open = static_cast<FakeListing*>(listing);
    // The failure is checked before the end of the entries, so failAfter counts entries handed
    // out: 0 fails on the first call, and a value equal to the entry count gives kDirError instead
    // of kDirNoMoreFiles.
    if (open->failAfter >= 0 && open->next >= static_cast<size_t>(open->failAfter)) {
        return kDirError;
    }
    if (open->next >= open->entries.size()) return kDirNoMoreFiles;
    *entry = open->entries[open->next++];
    return kDirEntry;
}

void FakeDirLister::FindClose(DirListing* listing) {
    // A null listing changes no count.
    if (listing == nullptr) return;
    --openListings;
    delete static_cast<FakeListing*>(listing);
}

}  // namespace qdt
