/*
 * Returns the version and commit compiled in, with defaults when the build leaves them undefined,
 * and joins them with the storage schema version.
 */
#include "qdts/version.h"

#include "qdts/store.h"

#ifndef QDTS_VERSION
#define QDTS_VERSION "0.0.0"
#endif
#ifndef QDTS_BUILD_COMMIT
#define QDTS_BUILD_COMMIT "unknown"
#endif

namespace qdts {

const char* ServerVersion() {
    return QDTS_VERSION;
}

const char* BuildCommit() {
    return QDTS_BUILD_COMMIT;
}

std::string VersionText(const std::string& program) {
    return program + " " + ServerVersion() + "\nbuild: " + BuildCommit() +
           "\nstorage schema: " + std::to_string(SchemaVersion()) + "\n";
}

}  // namespace qdts
