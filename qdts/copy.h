// Moves a line's storage from one database to another (SQLite to PostgreSQL):
// every table, in one transaction on the target.
#pragma once

#include <string>

#include "qdts/db.h"

namespace qdts {

// Copies every row of a migrated source into a target that is migrated here
// and must hold no serials, MACs or runs yet. False with *error otherwise
// (the target is then left as it was).
bool CopyDatabase(Db* from, Db* to, std::string* error);

}  // namespace qdts
