// Windows serial ports: a COM port opened with CreateFileW for exclusive use,
// reads that return at once (SetCommTimeouts), the line set with SetCommState,
// the queued byte count from ClearCommError. Error codes are GetLastError's.
#include <windows.h>

#include <cstring>

#include "platform/serial_port.h"

namespace qdt {

namespace {

// Room for "\\.\" and the longest port name taken.
constexpr size_t kMaxPortName = 64;

// Returns GetLastError's code, but never 0: a failed call with no code set becomes
// ERROR_GEN_FAILURE, so callers that treat 0 as success still see a failure.
int32_t LastError() {
    const DWORD error = GetLastError();
    return error != 0 ? static_cast<int32_t>(error) : static_cast<int32_t>(ERROR_GEN_FAILURE);
}

// "COMn" (or "COMn:") as the device path "\\.\COMn", which also reaches
// ports above COM9; any other name is taken as it is.
bool PortPath(const char* name, wchar_t* path, size_t size) {
    // A null name is refused like one that does not fit, and Open turns either into
    // ERROR_FILE_NOT_FOUND.
    if (name == nullptr) return false;
    size_t length = std::strlen(name);
    const bool comPort = std::strncmp(name, "COM", 3) == 0;
    // Only a COM name loses a trailing colon, and only when something follows "COM": "COM12:"
    // becomes length 5 and the path "\\.\COM12", needing 4 + 5 + 1 = 10 of the 64 wide characters.
    if (comPort && length > 3 && name[length - 1] == ':') --length;
    const wchar_t* prefix = comPort ? L"\\\\.\\" : L"";
    const size_t prefixLength = comPort ? 4 : 0;
    // The +1 keeps room for the terminator written at the end; a name too long for size is
    // refused, not cut.
    if (prefixLength + length + 1 > size) return false;
    std::memcpy(path, prefix, prefixLength * sizeof(wchar_t));
    for (size_t i = 0; i < length; ++i) {
        // Widens byte by byte, going through unsigned char so that bytes above 127 map to 128..255
        // instead of sign-extending.
        path[prefixLength + i] = static_cast<wchar_t>(static_cast<unsigned char>(name[i]));
    }
    path[prefixLength + length] = L'\0';
    return true;
}

class Win32SerialPort : public SerialPort {
  public:
    explicit Win32SerialPort(HANDLE handle) : handle_(handle) {}
    // The port owns the handle from Open and closes it exactly once here.
    ~Win32SerialPort() override { CloseHandle(handle_); }

    int32_t SetImmediateReads() override {
        COMMTIMEOUTS timeouts;
        std::memset(&timeouts, 0, sizeof timeouts);
        // With the multiplier and constant left zero, an interval of MAXDWORD makes ReadFile
        // return at once with whatever is already queued, possibly nothing.
        timeouts.ReadIntervalTimeout = MAXDWORD;
        return SetCommTimeouts(handle_, &timeouts) ? 0 : LastError();
    }

    int32_t SetLine(const SerialLine& line) override {
        DCB dcb;
        // Every DCB field not set below stays zero, so no software flow control or other option
        // from the port's previous state survives.
        std::memset(&dcb, 0, sizeof dcb);
        dcb.DCBlength = sizeof dcb;
        dcb.BaudRate = static_cast<DWORD>(line.baudRate);
        dcb.fBinary = 1;
        dcb.fParity = line.parity ? 1 : 0;
        if (line.hardwareHandshake) {
            dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
            dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
        } else {
            dcb.fDtrControl = DTR_CONTROL_ENABLE;
            dcb.fRtsControl = RTS_CONTROL_ENABLE;
        }
        dcb.ByteSize = static_cast<BYTE>(line.dataBits);
        dcb.Parity = line.parity ? EVENPARITY : NOPARITY;
        // Only one or two stop bits are taken; any other value returns before the port is touched.
        if (line.stopBits == 1) {
            dcb.StopBits = ONESTOPBIT;
        } else if (line.stopBits == 2) {
            dcb.StopBits = TWOSTOPBITS;
        } else {
            return ERROR_INVALID_PARAMETER;
        }
        return SetCommState(handle_, &dcb) ? 0 : LastError();
    }

    int32_t Write(const char* data, size_t length, size_t* written) override {
        *written = 0;
        while (*written < length) {
            DWORD n = 0;
            const size_t left = length - *written;
            // Each WriteFile gets at most 65536 bytes so the count fits a DWORD; *written tells
            // the caller how far it got if a later chunk fails.
            const DWORD chunk = left > 65536 ? 65536 : static_cast<DWORD>(left);
            if (!WriteFile(handle_, data + *written, chunk, &n, nullptr)) return LastError();
            // A write that succeeds with nothing taken would loop forever, so it ends the write as
            // ERROR_WRITE_FAULT.
            if (n == 0) return ERROR_WRITE_FAULT;
            *written += n;
        }
        return 0;
    }

    int32_t Read(char* buffer, size_t capacity, size_t* got) override {
        *got = 0;
        // A zero capacity returns without calling ReadFile.
        if (capacity == 0) return 0;
        DWORD n = 0;
        const DWORD chunk = capacity > 65536 ? 65536 : static_cast<DWORD>(capacity);
        if (!ReadFile(handle_, buffer, chunk, &n, nullptr)) return LastError();
        *got = n;
        return 0;
    }

    int32_t QueuedBytes(size_t* count) override {
        *count = 0;
        DWORD errors = 0;
        COMSTAT status;
        std::memset(&status, 0, sizeof status);
        // ClearCommError also clears the port's error flags; cbInQue is the count of received
        // bytes not yet read.
        if (!ClearCommError(handle_, &errors, &status)) return LastError();
        *count = status.cbInQue;
        return 0;
    }

  private:
    HANDLE handle_;
};

class Win32SerialSystem : public SerialSystem {
  public:
    int32_t Open(const char* name, std::unique_ptr<SerialPort>* port) override {
        // *port is emptied first, so every failure below leaves it null.
        port->reset();
        wchar_t path[kMaxPortName];
        if (!PortPath(name, path, kMaxPortName)) return ERROR_FILE_NOT_FOUND;
        // No sharing: a second open fails while this one holds the port.
        const HANDLE handle =
            CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return LastError();
        port->reset(new Win32SerialPort(handle));
        return 0;
    }
};

}  // namespace

// One function-local instance serves every caller.
SerialSystem* SystemSerialSystem() {
    static Win32SerialSystem system;
    return &system;
}

}  // namespace qdt
