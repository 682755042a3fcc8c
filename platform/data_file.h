// Opening the station's data files (configuration, images) for reading: only
// a regular file counts. A directory, a device or a pipe under the expected
// name is treated as no file at all, so that it is never read as empty data.
#pragma once

#include <cstdio>

namespace qdt {

// Opens path for reading in mode ("r" or "rb"); nullptr when it cannot be
// opened or is not a regular file.
std::FILE* OpenDataFile(const char* path, const char* mode);

}  // namespace qdt
