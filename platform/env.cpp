/*
 * Holds the parts shared by every Env: the default SleepNamed forwards to SleepMs, dropping name
 * and kind, Wait and PollPause route through it, and the time scale is parsed.
 */
#include "platform/env.h"

#include <cerrno>
#include <cstdlib>

namespace qdt {

Env::~Env() = default;

void Env::SleepNamed(int64_t ms, const char*, SleepKind) {
    SleepMs(ms);
}

void Wait(Env* env, int64_t ms, const char* name) {
    env->SleepNamed(ms, name, SleepKind::kRequired);
}

void PollPause(Env* env, int64_t ms, const char* name) {
    env->SleepNamed(ms, name, SleepKind::kPoll);
}

// "10" gives 10; "5x" (trailing text), "0" and "-3" give 1; values above 1000000 are capped there.
int64_t TimeScaleFromEnvironment() {
    const char* text = std::getenv("QDTEST_TIME_SCALE");
    if (text == nullptr || *text == '\0') return 1;
    char* end = nullptr;
    errno = 0;
    long long scale = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || scale < 1) return 1;
    if (scale > 1000000) scale = 1000000;
    return scale;
}

}  // namespace qdt
