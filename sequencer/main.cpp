// Program entry of a station build. The build sets QDTEST_STATION_OPTIONS (and
// for a K6 station QDTEST_MODULE_ID); nothing else differs between the builds.
#include "platform/platform.h"
#include "sequencer/runner.h"

#ifndef QDTEST_STATION_OPTIONS
#error "QDTEST_STATION_OPTIONS must be set by the build"
#endif
#ifndef QDTEST_MODULE_ID
#define QDTEST_MODULE_ID 2
#endif

int main() {
    // The one platform of the program: the run reaches the OS only through it.
    // The device library, which cannot be handed it when it is the maker's,
    // works on the same system seams by default.
    const qdt::Platform& platform = qdt::SystemPlatform();
    return qdt::StationMain(platform, QDTEST_STATION_OPTIONS, QDTEST_MODULE_ID);
}
