// Program entry of a station build. The build sets QDTEST_STATION_OPTIONS (and
// for a K6 station QDTEST_MODULE_ID); nothing else differs between the builds.
#include "sequencer/runner.h"

#ifndef QDTEST_STATION_OPTIONS
#error "QDTEST_STATION_OPTIONS must be set by the build"
#endif
#ifndef QDTEST_MODULE_ID
#define QDTEST_MODULE_ID 2
#endif

int main() {
    return qdt::StationMain(QDTEST_STATION_OPTIONS, QDTEST_MODULE_ID);
}
