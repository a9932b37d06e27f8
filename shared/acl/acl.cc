/*
 * Converts permissions to and from their text; String prints every value other than PermRO and
 * PermRW as "none", negative ones included.
 */
#include "shared/acl/acl.h"

namespace kelpa::acl {

std::string String(Perm p) {
  switch (p) {
    case PermRO: return "ro";
    case PermRW: return "rw";
    default: return "none";
  }
}

Result<Perm> ParsePerm(const std::string& text) {
  if (text == "ro") return PermRO;
  if (text == "rw") return PermRW;
  return Status(Code::kInvalidArgument, "acl: invalid perm " + Quote(text));
}

}  // namespace kelpa::acl
