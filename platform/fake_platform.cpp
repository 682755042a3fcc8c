/*
 * Builds a Platform from the system's seams, then swaps in each seam given as non-null and keeps
 * the system's for the rest.
 */
#include "platform/fake_platform.h"

namespace qdt {

Platform PlatformWith(Env* env, SocketLayer* sockets, SerialSystem* serial, DirLister* dirs) {
    Platform platform = SystemPlatform();
    if (env != nullptr) platform.env = env;
    if (sockets != nullptr) platform.sockets = sockets;
    if (serial != nullptr) platform.serial = serial;
    if (dirs != nullptr) platform.dirs = dirs;
    return platform;
}

}  // namespace qdt
