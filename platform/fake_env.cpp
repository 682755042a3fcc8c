/*
 * Implements FakeEnv's out-of-line members: the stepping precise clock, sleeps that move the fake
 * clock, scripted console input, and calls counted with their arguments recorded.
 */
#include "platform/fake_env.h"

namespace qdt {

// Stepping before returning makes consecutive calls differ by preciseStepNanos, and NowNanos moves
// with it.
int64_t FakeEnv::PreciseNanos() {
    nowNanos += preciseStepNanos;
    return nowNanos;
}

void FakeEnv::SleepMs(int64_t ms) {
    ++sleepCalls;
    // Zero and negative sleeps still count as calls, but neither the total nor the clock moves.
    if (ms <= 0) return;
    totalSleptMs += ms;
    Advance(ms);
}

int FakeEnv::ReadConsoleChar() {
    if (inputPosition >= input.size()) return -1;
    return static_cast<unsigned char>(input[inputPosition++]);
}

void FakeEnv::PlaceConsole(int x, int y, int width, int height) {
    ++placements;
    lastPlacement[0] = x;
    lastPlacement[1] = y;
    lastPlacement[2] = width;
    lastPlacement[3] = height;
}

int32_t FakeEnv::SocketStartup() {
    ++socketStartups;
    return socketStartupResult;
}

}  // namespace qdt
