/*
 * Maps port names to device paths and copies the result only when the whole terminated string fits
 * in the caller's buffer.
 */
#include "platform/serial_port.h"

#include <cstdlib>
#include <cstring>

namespace qdt {

namespace {
// Copies src into path of size bytes; false when it does not fit.
bool CopyPath(char* path, size_t size, const char* src) {
    const size_t length = std::strlen(src);
    if (length + 1 > size) return false;
    std::memcpy(path, src, length + 1);
    return true;
}
}  // namespace

SerialPort::~SerialPort() = default;
SerialSystem::~SerialSystem() = default;

bool SerialDevicePath(const char* name, char* path, size_t size) {
    if (path == nullptr || size == 0) return false;
    // Clearing first means every failure after this point leaves an empty string in path.
    path[0] = '\0';
    if (name == nullptr) return false;
    if (name[0] == '/') return CopyPath(path, size, name);
    if (std::strcmp(name, "COM1") == 0 || std::strcmp(name, "COM1:") == 0) {
        const char* configured = std::getenv("QDTEST_COM1");
        return CopyPath(
            path, size,
            configured != nullptr && *configured != '\0' ? configured : kDefaultCom1Path);
    }
    if (std::strncmp(name, "COM", 3) != 0) return false;
    // "COMn" or "COMn:" with n from 2 to 256 is /dev/ttyS(n-1).
    const char* digits = name + 3;
    int number = 0;
    const char* p = digits;
    // At most three digits are read, so "COM1000" stops at 100 and then fails the end check on the
    // remaining '0'.
    while (*p >= '0' && *p <= '9' && p - digits < 3) {
        number = number * 10 + (*p - '0');
        ++p;
    }
    // "COM01" parses to 1 and fails here, since COM1 was already handled above.
    if (p == digits || number < 2 || number > 256) return false;
    if (!(*p == '\0' || (p[0] == ':' && p[1] == '\0'))) return false;
    char device[32] = "/dev/ttyS";
    size_t at = std::strlen(device);
    char reversed[4];
    int count = 0;
    // Digits are built from the last one back: COM11 gives n = 10, which is stored as '0','1' and
    // copied out as "10".
    for (int n = number - 1; n > 0 || count == 0; n /= 10)
        reversed[count++] = static_cast<char>('0' + n % 10);
    while (count > 0) device[at++] = reversed[--count];
    device[at] = '\0';
    return CopyPath(path, size, device);
}

}  // namespace qdt
