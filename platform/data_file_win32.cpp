// Windows: the C runtime's file status of the open stream tells a regular file
// from a device (a name such as "COM1" or "NUL" opens a device on Windows).
#include <sys/stat.h>

#include <cstdio>

#include "platform/data_file.h"

namespace qdt {

std::FILE* OpenDataFile(const char* path, const char* mode) {
    if (path == nullptr || mode == nullptr) return nullptr;
    std::FILE* stream = std::fopen(path, mode);
    if (stream == nullptr) return nullptr;
    struct _stat64 info;
    if (_fstat64(_fileno(stream), &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) {
        std::fclose(stream);
        return nullptr;
    }
    return stream;
}

}  // namespace qdt
