// Share permissions: what a friend may do in a share.
#pragma once

#include <string>

#include "shared/base/status.h"

namespace kelpa::acl {

enum Perm : int {
  // Not known right now (the central server cannot be reached to check a
  // token); grants nothing, but tells the caller to try again later.
  PermUnchecked = -1,
  // Not checked now because this caller, or all callers together, asked for
  // too many checks; grants nothing, try again later.
  PermBusy = -2,
  PermNone = 0,
  PermRO = 1,
  PermRW = 2,
};

std::string String(Perm p);
// Permissions are ordered: every value above none reads, every value above
// read-only writes.
inline bool CanRead(Perm p) { return p > PermNone; }
inline bool CanWrite(Perm p) { return p > PermRO; }
// "ro" or "rw"; anything else is PermNone with "acl: invalid perm %q".
Result<Perm> ParsePerm(const std::string& text);

}  // namespace kelpa::acl
