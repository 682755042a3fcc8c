// Env test double: a clock that moves only when the station sleeps (or when a
// test advances it), a console captured into a string and scripted input.
#pragma once

#include <string>

#include "platform/env.h"

namespace qdt {

class FakeEnv : public Env {
  public:
    int64_t NowNanos() override { return nowNanos; }
    int64_t PreciseNanos() override;
    int64_t WallSeconds() override { return wallSeconds + nowNanos / 1000000000LL; }
    void SleepMs(int64_t ms) override;
    void WriteConsole(const char* text, size_t length) override { console.append(text, length); }
    int ReadConsoleChar() override;
    void PlaceConsole(int x, int y, int width, int height) override;
    int32_t SocketStartup() override;
    void SocketCleanup() override { ++socketCleanups; }

    void Advance(int64_t ms) { nowNanos += ms * 1000000LL; }

    int64_t nowNanos = 0;
    // Calendar time at fake clock zero.
    int64_t wallSeconds = 1800000000;
    // Each PreciseNanos() call first moves the clock on by this much.
    int64_t preciseStepNanos = 0;
    int64_t totalSleptMs = 0;
    int sleepCalls = 0;
    std::string console;
    std::string input;
    size_t inputPosition = 0;
    int placements = 0;
    int lastPlacement[4] = {0, 0, 0, 0};
    int socketStartups = 0;
    // What SocketStartup returns (kSocketStartupFailed, kSocketStartupWrongVersion).
    int32_t socketStartupResult = 0;
    int socketCleanups = 0;
};

}  // namespace qdt
