/*
 * Opens a data file with fopen, then checks the open stream with fstat; if it is not a regular
 * file, the stream is closed and nullptr returned.
 */
#include <sys/stat.h>

#include "platform/data_file.h"

namespace qdt {

std::FILE* OpenDataFile(const char* path, const char* mode) {
    if (path == nullptr || mode == nullptr) return nullptr;
    std::FILE* stream = std::fopen(path, mode);
    if (stream == nullptr) return nullptr;
    struct stat info;
    if (fstat(fileno(stream), &info) != 0 || !S_ISREG(info.st_mode)) {
        std::fclose(stream);
        return nullptr;
    }
    return stream;
}

}  // namespace qdt
