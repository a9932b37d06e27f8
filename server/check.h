// Checks of the texts that users choose. Texts are stored exactly as sent;
// these only refuse what would be unusable or misleading.
#pragma once

#include <string>
#include <string_view>

#include "server/names.h"
#include "shared/base/status.h"

namespace kelpa::server {

constexpr size_t kMaxName = 128;     // bytes: display, label, group, share names
constexpr size_t kMaxUsername = 64;  // bytes
constexpr size_t kMaxPassword = 1024;  // bytes: a passphrase fits; hashing more is work for nothing
constexpr size_t kMaxPhone = 64;     // bytes, as typed
constexpr size_t kMaxText = 4096;    // bytes: descriptions, friend-request notes
constexpr size_t kMaxAvatar = 256 << 10;  // avatars travel in every friend and member list

// A user name: 1 to 64 bytes of UTF-8, no control characters, no
// invisible or formatting characters (zero-width, direction controls), no
// blank-looking symbols (braille blank, Hangul fillers), no white space at
// either end, none of "/", "\", "@" or ":" nor anything that reads as one
// (it becomes part of mount paths and of "owner@share" names on friends'
// computers), and no mix of scripts that look alike (Latin with Cyrillic or
// Greek, say).
Status CheckUsername(std::string_view name);
// What two user names that look the same share, in two readings: the name
// case folded first, then reduced to its confusable skeleton; and the
// skeleton of the name as typed, then folded (so "AIice" with a capital I
// reads as "alice"). Each is folded and reduced until it settles. Two names
// are one when any key of one equals any key of the other; the name itself
// is stored and shown as chosen.
std::string UsernameKey(std::string_view name);
std::string UsernameTypedKey(std::string_view name);
Status CheckText(std::string_view what, std::string_view text);
// A password (what: "password", "new password"): at most kMaxPassword bytes.
Status CheckPassword(std::string_view what, std::string_view password);
// The one form of a phone number that limits and the uniqueness of accounts
// are keyed on: "+86" and the 11 digits of a mainland China mobile number.
// Accepted spellings: the number alone, or after "+86", "0086" or "86";
// spaces, "-", "." and brackets between digits; full-width digits, "+" and
// "-" as an input method types them. Anything else is refused.
Result<std::string> PhoneKey(std::string_view phone);

}  // namespace kelpa::server
