// printf-style console output through an Env. Lines end in "\r\n"; progress
// marks are printed without a line end.
#pragma once

#include "base/text.h"
#include "platform/env.h"

namespace qdt {

// Formats into a 5120-byte text (cut to it) and writes it to env's console.
void Print(Env* env, const char* fmt, ...) QDT_PRINTF(2, 3);

}  // namespace qdt
