#include "platform/env.h"

#include <cerrno>
#include <cstdlib>

namespace qdt {

namespace {
Env* g_env = nullptr;
}

Env::~Env() = default;

void Env::SleepNamed(int64_t ms, const char*, SleepKind) {
    SleepMs(ms);
}

void Wait(int64_t ms, const char* name) {
    GetEnv()->SleepNamed(ms, name, SleepKind::kRequired);
}

void PollPause(int64_t ms, const char* name) {
    GetEnv()->SleepNamed(ms, name, SleepKind::kPoll);
}

Env* GetEnv() {
    return g_env != nullptr ? g_env : SystemEnv();
}

void SetEnv(Env* env) {
    g_env = env;
}

ScopedEnv::ScopedEnv(Env* env) : previous_(g_env) {
    g_env = env;
}

ScopedEnv::~ScopedEnv() {
    g_env = previous_;
}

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
