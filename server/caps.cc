/*
 * Parses cap assignments into Caps and builds the resource-exhausted statuses for per-account
 * limits. SetCap splits "name=value", turns dashes into underscores, rejects a value that is not a
 * whole decimal from 0 to 2^40, then finds the field by name in a table of pointers. RowRate keeps
 * one shared window for every kind and user, and AtCap formats the at-cap message.
 */
#include "server/caps.h"

#include <charconv>

namespace kelpa::server {

Status SetCap(Caps& caps, std::string_view assignment) {
  const size_t eq = assignment.find('=');
  std::string name(assignment.substr(0, eq));
  for (char& ch : name) {
    if (ch == '-') ch = '_';
  }
  // -1 stands for no usable value: a missing '=', trailing text as in "labels=5x", or an overflow
  // all leave -1 and fail the range check below.
  int64_t v = -1;
  if (eq != std::string_view::npos) {
    std::string_view text = assignment.substr(eq + 1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) v = -1;
  }
  if (v < 0 || v > (int64_t{1} << 40)) return Status(Code::kInvalidArgument, "bad cap: " + std::string(assignment));
  struct Field {
    const char* name;
    int* i;
    int64_t* l;
  };
  // Each entry points at exactly one field: i for an int count, l for a 64-bit byte budget.
  const Field fields[] = {
      {"labels", &caps.labels, nullptr},
      {"groups_owned", &caps.groups_owned, nullptr},
      {"groups_joined", &caps.groups_joined, nullptr},
      {"group_members", &caps.group_members, nullptr},
      {"shares", &caps.shares, nullptr},
      {"grants", &caps.grants, nullptr},
      {"friend_requests", &caps.friend_requests, nullptr},
      {"sessions", &caps.sessions, nullptr},
      {"listed_shares", &caps.listed_shares, nullptr},
      {"listed_requests", &caps.listed_requests, nullptr},
      {"list_avatar_bytes", nullptr, &caps.list_avatar_bytes},
      {"list_description_bytes", nullptr, &caps.list_description_bytes},
      {"rows_per_10min", &caps.rows_per_10min, nullptr},
  };
  for (const Field& f : fields) {
    if (name != f.name) continue;
    if (f.l) {
      *f.l = v;
    } else if (v <= INT32_MAX) {
      *f.i = static_cast<int>(v);
    } else {
      // An int cap given more than INT32_MAX, e.g. "labels=3000000000", leaves the loop and gets
      // the same error as an unknown name.
      break;
    }
    return Status::Ok();
  }
  return Status(Code::kInvalidArgument, "bad cap: " + std::string(assignment));
}

Status RowRate::Take(const std::string& user_id, std::string_view what) {
  // Kind and user are joined with a newline, so "shares" and "groups" of one user count apart in
  // the one WindowLimit.
  if (limit_.TryAdd(std::string(what) + "\n" + user_id)) return Status::Ok();
  return Status(Code::kResourceExhausted,
                "too many new " + std::string(what) + " from this account in ten minutes; try again later");
}

Status AtCap(int cap, std::string_view what, std::string_view remedy) {
  return Status(Code::kResourceExhausted, "this account has " + std::to_string(cap) + " " + std::string(what) +
                                             " already; " + std::string(remedy));
}

}  // namespace kelpa::server
