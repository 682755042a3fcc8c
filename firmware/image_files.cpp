#include "firmware/image_files.h"

#include <cstring>

#include "base/text.h"
#include "platform/console.h"
#include "platform/dir_lister.h"

namespace qdt {

namespace {

bool IsNameStart(unsigned char c) {
    return (c >= 0x30 && c <= 0x5A) || (c >= 0x61 && c <= 0x7A);
}

// Position of the first name character of path, or -1 when there is none
// among its first kNameStartScan characters or it lies past kNameStartLast.
int NameStart(const std::string& path) {
    const size_t scan = path.size() < kNameStartScan ? path.size() : kNameStartScan;
    for (size_t i = 0; i < scan; ++i) {
        if (IsNameStart(static_cast<unsigned char>(path[i]))) {
            return i <= kNameStartLast ? static_cast<int>(i) : -1;
        }
    }
    return -1;
}

}  // namespace

bool ListFilesRecursive(DirLister* lister, const char* start, const char* pattern,
                        ImageFileList* list) {
    list->paths.clear();
    std::vector<std::string> pending{start};
    while (!pending.empty()) {
        const std::string directory = pending.back();
        pending.pop_back();
        const std::string query = directory + kPathSeparator + pattern;
        DirEntry entry;
        DirListing* listing = nullptr;
        int32_t result = lister->FindFirst(query.c_str(), &entry, &listing);
        if (result == kDirError) return false;
        while (result == kDirEntry) {
            if (std::strcmp(entry.name, ".") != 0 && std::strcmp(entry.name, "..") != 0) {
                std::string path = directory + kPathSeparator + entry.name;
                if (entry.isDirectory) {
                    pending.push_back(std::move(path));
                } else {
                    list->paths.push_back(std::move(path));
                }
            }
            result = lister->FindNext(listing, &entry);
        }
        if (listing != nullptr) lister->FindClose(listing);
        if (result == kDirError) return false;
    }
    return true;
}

bool FindImageFile(const Platform& platform, const char* prefix, char (&name)[kImageNameSize]) {
    Env* env = platform.env;
    ImageFileList list;
    if (!ListFilesRecursive(platform.dirs, kImageSearchStart, kImageSearchPattern, &list))
        return false;
    const size_t prefixLength = std::strlen(prefix);
    int candidates = 0;
    for (const std::string& path : list.paths) {
        const int start = NameStart(path);
        if (start < 0) continue;
        const char* rest = path.c_str() + start;
        const size_t restLength = path.size() - static_cast<size_t>(start);
        if (std::strncmp(rest, prefix, prefixLength) != 0) continue;
        // A name that would not fit is passed over rather than cut.
        if (restLength >= kImageNameSize) continue;
        // The first one found is loaded; the rest are only counted.
        if (candidates++ == 0) CopyText(name, rest);
    }
    // With several candidates the operator is told which one is loaded.
    if (candidates > 1) {
        Print(env, "%i image files start with \"%s\"; loading \"%s\"\r\n", candidates, prefix,
              name);
    }
    return candidates > 0;
}

}  // namespace qdt
