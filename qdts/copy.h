// Moves a line's storage from one database to another (SQLite to PostgreSQL):
// every table, in one transaction on the target. Backs up an SQLite database
// while the server runs and puts a backup back in place.
#pragma once

#include <string>
#include <vector>

#include "qdts/db.h"
#include "qdts/high_water.h"

namespace qdts {

// Copies every row of a migrated source into a target that is migrated here
// and must hold no serials, MACs or runs yet. False with *error otherwise
// (the target is then left as it was).
bool CopyDatabase(Db* from, Db* to, std::string* error);

// Writes a consistent copy of the SQLite database at database (the server may
// be writing to it) to backup, which must not exist yet: a snapshot written
// beside it (VACUUM INTO, one file with no -wal), synced, then renamed.
bool BackupSqlite(const std::string& database, const std::string& backup, std::string* error);

struct RestoreResult {
    std::string replacedAs;  // where the database it replaced was moved (empty: none was there)
    int blocksMoved = 0;     // blocks moved past the high-water marks
};

// Puts backup in place of the SQLite database at database; the server must be
// stopped. The backup is checked and copied beside the database (the backup
// itself is only read), its blocks are moved past the marks, and the copy
// replaces the database. The database it replaces is renamed to
// "DATABASE.replaced-YYYYMMDDTHHMMSSZ" with its -wal beside it (a log left
// beside the restored file would be applied to it); its -shm is removed.
bool RestoreSqlite(const std::string& backup, const std::string& database,
                   const std::vector<BlockMark>& marks, RestoreResult* result, std::string* error);

}  // namespace qdts
