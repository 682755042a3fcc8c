// Finding the image files the loading tests program into a device: a walk over
// the working directory tree, then a name-prefix match on the paths found.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qdt {

// Size of the caller's buffer that receives a found name.
constexpr size_t kImageNameSize = 128;
// The walk the station makes: the working directory, every entry.
constexpr char kImageSearchStart[] = ".";
constexpr char kImageSearchPattern[] = "*";
// A path's name starts at its first letter, digit or character 0x3A..0x40,
// looked for among its first kNameStartScan characters and no later than
// position kNameStartLast.
constexpr size_t kNameStartScan = 32;
constexpr size_t kNameStartLast = 30;

// Paths of the files found, each the start directory joined with the names
// below it ("./K5recovery_10012.bin", "./old/x.bin"), in the order found.
struct ImageFileList {
    std::vector<std::string> paths;
};

// Fills list with every file (not directory) under start, listing each
// directory through lister with pattern: the start directory's files first in
// listing order, then the subdirectories', the most recently found
// subdirectory first. Returns false (list holding what was found so far) when
// any directory could not be listed to its end.
bool ListFilesRecursive(DirLister* lister, const char* start, const char* pattern,
                        ImageFileList* list);

// Looks for the first file under the working directory (listed through
// platform) whose path, without its leading "./", starts with prefix (case
// matters) and copies that rest into name (kImageNameSize bytes). Returns true
// when found; otherwise name is left as it was. A walk that fails finds
// nothing; a rest too long for name is passed over. When several files match,
// the console names the one taken and their count.
bool FindImageFile(const Platform& platform, const char* prefix, char (&name)[kImageNameSize]);

}  // namespace qdt
