// Questions about the social graph and share access that several services
// ask. All run inside a store transaction given by the caller.
#pragma once

#include <optional>
#include <string>

#include "server/db.h"

namespace kelpa::server {

// Share permissions: 0 none, 1 "ro", 2 "rw".
enum Perm : int { kPermNone = 0, kPermRo = 1, kPermRw = 2 };
const char* PermText(int perm);
// "ro" or "rw"; anything else is kPermNone.
int ParsePerm(std::string_view text);

Result<bool> AreFriends(Conn& c, const std::string& a, const std::string& b);
// The member's role in the group, or none when not a member.
Result<std::optional<std::string>> GroupRole(Conn& c, const std::string& group_id, const std::string& user_id);
Result<bool> UserExists(Conn& c, const std::string& user_id);
Result<std::optional<std::string>> DeviceOwner(Conn& c, const std::string& device_id);
// A fresh value of the counter that orders members and grants as added.
Result<int64_t> NextOrder(Conn& c);

// Whether the count that sql (SELECT count(*) ...) gives has reached cap.
Result<bool> Full(Conn& c, int cap, const char* sql, std::initializer_list<Arg> args);

// The best permission any grant of the share gives the user.
Result<int> BestPerm(Conn& c, const std::string& share_id, const std::string& user_id);
// Whether the user may use some share of the device.
Result<bool> MayUseDevice(Conn& c, const std::string& user_id, const std::string& device_id);
// Whether two users' devices may signal each other: the same user, friends,
// or one has access to a share of the other.
Result<bool> Linked(Conn& c, const std::string& a, const std::string& b);

}  // namespace kelpa::server
