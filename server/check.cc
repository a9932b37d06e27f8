#include "server/check.h"

namespace kelpa::server {

namespace {
bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}
Status Bad(std::string msg) { return Status(Code::kInvalidArgument, std::move(msg)); }
}  // namespace

Status CheckUsername(std::string_view name) {
  if (name.empty()) return Bad("username is empty");
  if (name.size() > 64) return Bad("username is longer than 64 bytes");
  if (HasControl(name)) return Bad("username contains control characters");
  if (name.front() == ' ' || name.back() == ' ') return Bad("username begins or ends with a space");
  if (name.find_first_of("/\\@") != std::string_view::npos) return Bad("username may not contain / \\ or @");
  return Status::Ok();
}

Status CheckName(std::string_view what, std::string_view name, bool allow_empty) {
  std::string w(what);
  if (name.empty() && !allow_empty) return Bad(w + " is empty");
  if (name.size() > kMaxName) return Bad(w + " is longer than " + std::to_string(kMaxName) + " bytes");
  if (HasControl(name)) return Bad(w + " contains control characters");
  return Status::Ok();
}

Status CheckShareName(std::string_view name) {
  if (Status s = CheckName("share name", name, false); !s.ok()) return s;
  if (name == "." || name == "..") return Bad("share name may not be . or ..");
  if (name.find_first_of("/\\") != std::string_view::npos) return Bad("share name may not contain / or \\");
  return Status::Ok();
}

Status CheckText(std::string_view what, std::string_view text) {
  if (text.size() > kMaxText) return Bad(std::string(what) + " is longer than " + std::to_string(kMaxText) + " bytes");
  return Status::Ok();
}

Status CheckPhone(std::string_view phone) {
  if (phone.size() < 3 || phone.size() > 32) return Bad("invalid phone number");
  for (char c : phone) {
    if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == ' ')) return Bad("invalid phone number");
  }
  return Status::Ok();
}

}  // namespace kelpa::server
