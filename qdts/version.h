// What a build of the server's programs is: its version, the commit it was
// built from, and the storage schema version it writes (--version).
#pragma once

#include <string>

namespace qdts {

// "1.0.0".
const char* ServerVersion();
// The source commit ("unknown" outside a git checkout), "-modified" when the
// tree had changes.
const char* BuildCommit();

// What --version prints: "PROGRAM VERSION", then the build commit and the
// storage schema version on lines of their own.
std::string VersionText(const std::string& program);

}  // namespace qdts
