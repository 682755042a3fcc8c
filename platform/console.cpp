/*
 * Formats printf-style text into a fixed local buffer and writes the formatted length to the Env's
 * console.
 */
#include "platform/console.h"

#include "platform/env.h"

namespace qdt {

void Print(Env* env, const char* fmt, ...) {
    char text[5120];
    va_list args;
    va_start(args, fmt);
    int n = FormatTextV(text, sizeof text, fmt, args);
    va_end(args);
    env->WriteConsole(text, static_cast<size_t>(n));
}

}  // namespace qdt
