// POSIX implementation of the Env.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/env.h"

namespace qdt {

namespace {

// Converts a clock reading to nanoseconds.
int64_t ReadClock(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

class PosixEnvImpl : public Env {
  public:
    // Scale and origin are read once, when SystemEnv first builds the Env; later changes to
    // QDTEST_TIME_SCALE are not seen.
    PosixEnvImpl() : scale_(TimeScaleFromEnvironment()), origin_(ReadClock(CLOCK_MONOTONIC)) {}

    // With scale 10, two real seconds after the origin this returns origin plus 20 s.
    int64_t NowNanos() override {
        // Scaled from a fixed origin so that the clock stays monotonic.
        return origin_ + (ReadClock(CLOCK_MONOTONIC) - origin_) * scale_;
    }

    int64_t PreciseNanos() override { return ReadClock(CLOCK_MONOTONIC); }

    int64_t WallSeconds() override { return static_cast<int64_t>(time(nullptr)); }

    void SleepMs(int64_t ms) override {
        if (ms <= 0) return;
        // Multiplying before dividing keeps parts of a millisecond: 5 ms at scale 3 sleeps 1666666
        // ns.
        int64_t ns = ms * 1000000LL / scale_;
        struct timespec request;
        request.tv_sec = static_cast<time_t>(ns / 1000000000LL);
        request.tv_nsec = static_cast<long>(ns % 1000000000LL);
        // nanosleep writes the time still left into request, so after a signal interrupts it the
        // loop sleeps only the remainder.
        while (nanosleep(&request, &request) != 0 && errno == EINTR) {
        }
    }

    void WriteConsole(const char* text, size_t length) override {
        std::fwrite(text, 1, length, stdout);
        // Flushing after every write makes the bytes appear at once even when stdout is a pipe or
        // a file.
        std::fflush(stdout);
    }

    int ReadConsoleChar() override {
        int c = std::getchar();
        return c == EOF ? -1 : c;
    }

    void PlaceConsole(int, int, int, int) override {}

    int32_t SocketStartup() override {
        // A peer that closes mid-send must give an error code, not end the process.
        signal(SIGPIPE, SIG_IGN);
        return 0;
    }

    void SocketCleanup() override {}

  private:
    int64_t scale_;
    int64_t origin_;
};

}  // namespace

Env* SystemEnv() {
    static PosixEnvImpl env;
    return &env;
}

}  // namespace qdt
