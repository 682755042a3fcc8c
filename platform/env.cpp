#include "platform/env.h"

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
    return g_env != nullptr ? g_env : PosixEnv();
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

}  // namespace qdt
