// The one seam between the station and the operating system: clocks, sleeping,
// the console and the socket layer's start-up and clean-up. The station reaches
// the Env of its Platform (platform/platform.h), handed to it; tests hand it a
// FakeEnv so that every wait is instant and every console byte can be checked.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qdt {

// Socket layer start-up failures.
constexpr int32_t kSocketStartupWrongVersion = 1;  // the layer is not version 2.2
constexpr int32_t kSocketStartupFailed = 2;        // the layer does not start

// What a named sleep is for.
enum class SleepKind : int32_t {
    kRequired = 0,  // a fixed wait the run must make: settling, restarts, the meter's pauses
    kPoll = 1,      // a pause between polls of something that gets ready in its own time
};

class Env {
  public:
    virtual ~Env();

    // Monotonic clock for time-outs and elapsed-time checks, in nanoseconds.
    // Runs QDTEST_TIME_SCALE times faster than real time on the system Env.
    virtual int64_t NowNanos() = 0;
    // Monotonic high-resolution clock for measuring how long code takes; never scaled.
    virtual int64_t PreciseNanos() = 0;
    // Calendar time in seconds since 1970 (records, the device clock); never scaled.
    virtual int64_t WallSeconds() = 0;
    // Blocks for the given station time; the system Env sleeps QDTEST_TIME_SCALE times shorter.
    virtual void SleepMs(int64_t ms) = 0;
    // A sleep the station names (what it waits for and of which kind); sleeps
    // as SleepMs. An Env that attributes a run's time overrides it.
    virtual void SleepNamed(int64_t ms, const char* name, SleepKind kind);

    // Writes console bytes as they are (the station's lines end in "\r\n").
    virtual void WriteConsole(const char* text, size_t length) = 0;
    // Reads one character from standard input; -1 at end of input.
    virtual int ReadConsoleChar() = 0;
    // Places the console window; nothing to place on a terminal.
    virtual void PlaceConsole(int x, int y, int width, int height) = 0;

    // Socket layer start-up and clean-up (once per run each). Start-up gives
    // 0, kSocketStartupFailed or kSocketStartupWrongVersion.
    virtual int32_t SocketStartup() = 0;
    virtual void SocketCleanup() = 0;
};

// The system's Env (POSIX or Windows), process-wide.
Env* SystemEnv();

// The time scale read from QDTEST_TIME_SCALE (1 when unset or not a positive integer).
int64_t TimeScaleFromEnvironment();

// The station's sleeps, named: env->SleepNamed(ms, name, kind).
void Wait(Env* env, int64_t ms, const char* name);       // SleepKind::kRequired
void PollPause(Env* env, int64_t ms, const char* name);  // SleepKind::kPoll

}  // namespace qdt
