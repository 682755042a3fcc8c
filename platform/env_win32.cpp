// Windows implementation of the Env: the performance counter, Sleep, the
// standard handles written and read as bytes, the console window and Windows
// sockets 2.2.
#include <windows.h>
#include <winsock2.h>

#include <ctime>

#include "platform/env.h"

namespace qdt {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000LL;
constexpr int64_t kNanosPerMs = 1000000LL;

int64_t CounterFrequency() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart > 0 ? frequency.QuadPart : 1;
}

class Win32Env : public Env {
  public:
    Win32Env() : scale_(TimeScaleFromEnvironment()), frequency_(CounterFrequency()) {
        origin_ = PreciseNanos();
    }

    int64_t NowNanos() override {
        // Scaled from a fixed origin so that the clock stays monotonic.
        return origin_ + (PreciseNanos() - origin_) * scale_;
    }

    int64_t PreciseNanos() override {
        // Whole seconds and the remainder apart, so that the product cannot overflow.
        const int64_t ticks = Counter();
        return ticks / frequency_ * kNanosPerSecond +
               ticks % frequency_ * kNanosPerSecond / frequency_;
    }

    int64_t WallSeconds() override { return static_cast<int64_t>(std::time(nullptr)); }

    void SleepMs(int64_t ms) override {
        if (ms <= 0) return;
        // Sleep counts whole milliseconds: the parts of a millisecond that a
        // scaled wait leaves over are carried into the next wait.
        carryNanos_ += ms * kNanosPerMs / scale_;
        const int64_t whole = carryNanos_ / kNanosPerMs;
        carryNanos_ -= whole * kNanosPerMs;
        if (whole > 0) Sleep(static_cast<DWORD>(whole));
    }

    void WriteConsole(const char* text, size_t length) override {
        // One byte path for a console, a pipe and a file alike: the station's
        // lines carry their own CR LF, so nothing may translate them.
        const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
        while (length > 0) {
            DWORD written = 0;
            const DWORD chunk = length > 65536 ? 65536 : static_cast<DWORD>(length);
            if (!WriteFile(out, text, chunk, &written, nullptr) || written == 0) return;
            text += written;
            length -= written;
        }
    }

    int ReadConsoleChar() override {
        const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        if (in == nullptr || in == INVALID_HANDLE_VALUE) return -1;
        unsigned char c = 0;
        DWORD got = 0;
        if (!ReadFile(in, &c, 1, &got, nullptr) || got == 0) return -1;
        return c;
    }

    void PlaceConsole(int x, int y, int width, int height) override {
        // Without a console window (output to a pipe, a service) there is nothing to place.
        const HWND window = GetConsoleWindow();
        if (window != nullptr) MoveWindow(window, x, y, width, height, TRUE);
    }

    int32_t SocketStartup() override {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return kSocketStartupFailed;
        if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
            WSACleanup();
            return kSocketStartupWrongVersion;
        }
        return 0;
    }

    void SocketCleanup() override { WSACleanup(); }

  private:
    static int64_t Counter() {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        return now.QuadPart;
    }

    int64_t scale_;
    int64_t frequency_;
    int64_t origin_ = 0;
    int64_t carryNanos_ = 0;
};

}  // namespace

Env* SystemEnv() {
    static Win32Env env;
    return &env;
}

}  // namespace qdt
