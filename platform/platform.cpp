/*
 * Builds the system's Platform once, on the first call, and returns that record every time.
 */
#include "platform/platform.h"

namespace qdt {

const Platform& SystemPlatform() {
    static const Platform system{SystemEnv(), SystemSocketLayer(), SystemSerialSystem(),
                                 SystemDirLister()};
    return system;
}

}  // namespace qdt
