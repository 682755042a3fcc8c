// The few POSIX calls the unit tests make to arrange their surroundings
// (environment variables, scratch directories, the user id), for the Windows
// build of the tests; force-included there by cmake/windows.cmake. The
// station's own code never needs them.
#pragma once

#include <direct.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && getenv(name) != nullptr) return 0;
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

// An empty value removes the variable on Windows.
inline int unsetenv(const char* name) {
    return _putenv_s(name, "") == 0 ? 0 : -1;
}

// Windows directories have no mode bits.
inline int mkdir(const char* path, int) {
    return _mkdir(path);
}

inline char* mkdtemp(char* pattern) {
    if (_mktemp_s(pattern, strlen(pattern) + 1) != 0) return nullptr;
    return _mkdir(pattern) == 0 ? pattern : nullptr;
}

// Windows has no superuser whose rights bypass file permissions the same way.
inline unsigned geteuid() {
    return 1000;
}
