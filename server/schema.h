// The database schema and its in-place upgrades (PRAGMA user_version).
#pragma once

#include "server/db.h"

namespace kelpa::server {

// The schema version this server writes.
int SchemaVersion();
// Applies every upgrade above the database's version, each in its own
// transaction. A database newer than this server is refused.
Status Migrate(Conn& c);

}  // namespace kelpa::server
