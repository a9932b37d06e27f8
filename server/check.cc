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

Result<std::string> PhoneKey(std::string_view phone) {
  static const Status kBadPhone =
      Bad("invalid phone number: expected an 11-digit mainland China mobile number, optionally after +86");
  if (phone.size() > 64) return kBadPhone;
  std::string digits;
  bool plus = false;
  for (size_t i = 0; i < phone.size(); i++) {
    unsigned char c = static_cast<unsigned char>(phone[i]);
    // Full-width forms (U+FF0B "+", U+FF0D "-", U+FF10..FF19 digits) and
    // the ideographic space U+3000.
    if (c == 0xEF && i + 2 < phone.size() && static_cast<unsigned char>(phone[i + 1]) == 0xBC) {
      unsigned char d = static_cast<unsigned char>(phone[i + 2]);
      if (d >= 0x90 && d <= 0x99) {
        c = static_cast<unsigned char>('0' + (d - 0x90));
      } else if (d == 0x8B) {
        c = '+';
      } else if (d == 0x8D) {
        c = '-';
      } else {
        return kBadPhone;
      }
      i += 2;
    } else if (c == 0xE3 && phone.substr(i, 3) == "\xE3\x80\x80") {
      c = ' ';
      i += 2;
    }
    if (c >= '0' && c <= '9') {
      digits += static_cast<char>(c);
    } else if (c == '+') {
      if (plus || !digits.empty()) return kBadPhone;
      plus = true;
    } else if (c != ' ' && c != '-' && c != '.' && c != '(' && c != ')') {
      return kBadPhone;
    }
  }
  std::string_view national = digits;
  if (plus) {
    if (national.substr(0, 2) != "86") return kBadPhone;
    national.remove_prefix(2);
  } else if (national.substr(0, 4) == "0086") {
    national.remove_prefix(4);
  } else if (national.size() == 13 && national.substr(0, 2) == "86") {
    national.remove_prefix(2);
  }
  if (national.size() != 11 || national[0] != '1' || national[1] < '3') return kBadPhone;
  return "+86" + std::string(national);
}

}  // namespace kelpa::server
