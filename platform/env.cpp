#include "platform/env.h"

namespace qdt {

namespace {
Env* g_env = nullptr;
}

Env::~Env() = default;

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
