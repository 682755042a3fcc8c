// Time-outs for tests that go through the library's C interface against a served
// device: the stand-in's are shortened so that a dead peer costs little; a build
// against another device library (QDTEST_DEVICE_LIBRARY) keeps that library's
// own, and these tests then reach nothing of the stand-in.
#ifndef DRAVLEKM_LIBRARY_TIMEOUTS_TEST_UTIL_H
#define DRAVLEKM_LIBRARY_TIMEOUTS_TEST_UTIL_H

#include <stdint.h>

#ifndef QDTEST_DEVICE_LIBRARY_FILE
#include "dravlekm/library.h"
#endif

namespace qdm_test {

// For the handles opened next; 0 keeps the library's default.
inline void SetLibraryTimeoutsMs(int32_t replyMs, int32_t streamMs) {
#ifndef QDTEST_DEVICE_LIBRARY_FILE
    qdm::LibraryOptions options;
    if (replyMs > 0) options.settings.replyTimeoutMs = replyMs;
    if (streamMs > 0) options.settings.streamTimeoutMs = streamMs;
    qdm::Initialise(options);
#else
    (void)replyMs;
    (void)streamMs;
#endif
}

}  // namespace qdm_test

#endif
