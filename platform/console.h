// printf-style console output through the Env. Lines end in "\r\n"; progress
// marks are printed without a line end.
#pragma once

#include "base/text.h"

namespace qdt {

// Formats into a 5120-byte text (cut to it) and writes it to the console.
void Print(const char* fmt, ...) QDT_PRINTF(1, 2);

}  // namespace qdt
