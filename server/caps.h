// How much of the shared store and of others' lists one account may take:
// counts of what it owns, and how a list answer is cut when rows made
// before a cap, or by many accounts together, would still fill it. Every
// list stays well under the 64 MiB a message may carry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/limits.h"
#include "shared/base/status.h"

namespace kelpa::server {

struct Caps {
  int labels = 200;           // labels an account owns
  int groups_owned = 100;     // groups an account owns
  int groups_joined = 200;    // groups a user is in, however she got there
  int group_members = 200;    // members of one group
  int shares = 100;           // shares an account owns
  int grants = 200;           // grants of one share
  int friend_requests = 50;   // requests an account has sent that wait for an answer
  int sessions = 100;         // sessions of an account; a new one ends the oldest but the first tenth
  int listed_shares = 20000;  // shares one ListAccessibleShares answer names
  int listed_requests = 500;  // friend requests one ListFriendRequests answer names (the newest)
  int64_t list_avatar_bytes = int64_t{8} << 20;        // avatars one list answer carries
  int64_t list_description_bytes = int64_t{16} << 20;  // descriptions one answer carries
  // New rows of one kind (groups, shares, grants, friend requests) one
  // account may make in ten minutes.
  int rows_per_10min = 600;
};

// Sets one cap from "name=value" (names as the fields, "-" for "_").
Status SetCap(Caps& caps, std::string_view assignment);

// The avatars, or the descriptions, of one list answer: each is carried
// while the answer's total stays within its budget; later ones are sent
// empty (an empty avatar shows the user's initial instead).
class ByteBudget {
 public:
  explicit ByteBudget(int64_t bytes) : left_(bytes) {}
  std::string Take(std::string bytes) {
    if (static_cast<int64_t>(bytes.size()) > left_) return {};
    left_ -= static_cast<int64_t>(bytes.size());
    return bytes;
  }

 private:
  int64_t left_;
};

// Rows of each kind that each account made lately.
class RowRate {
 public:
  explicit RowRate(int per_10min) : limit_(per_10min, std::chrono::minutes(10)) {}
  // what: "groups", "shares", ...; an error once the account made its
  // share of them.
  Status Take(const std::string& user_id, std::string_view what);

 private:
  WindowLimit limit_;
};

// "this account has N <what> already; <remedy>"
Status AtCap(int cap, std::string_view what, std::string_view remedy);

}  // namespace kelpa::server
