/*
 * Validates the texts users choose and builds the keys that user names and phone numbers are
 * compared by. CheckUsername makes one decoding pass over the name for UTF-8 validity and for
 * control, invisible and blank characters. It then refuses separators or their look-alikes, and
 * last refuses mixed look-alike scripts using the ICU spoof checker that Spoof() shares.
 * UsernameKey and UsernameTypedKey combine NFKC case folding (Fold) and confusable skeletons
 * (Skeleton) in two orders. PhoneKey reduces many spellings of a mainland mobile number to one
 * "+86" form.
 */
#include "server/check.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>
#include <unicode/utf8.h>

namespace kelpa::server {

namespace {
// Works on raw bytes, so only ASCII C0 controls and DEL are caught here; C1 controls are
// multi-byte in UTF-8 and are caught after decoding in CheckUsername.
bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}
// Every refusal from these checks is kInvalidArgument, with a message meant for the user.
Status Bad(std::string msg) { return Status(Code::kInvalidArgument, std::move(msg)); }

// Configured once; checking with it is safe from any thread.
const USpoofChecker* Spoof() {
  // The lambda runs once under C++ static initialisation; if setup fails the cached value stays
  // null for the life of the process, and callers treat null as no checker.
  static USpoofChecker* sc = [] {
    UErrorCode st = U_ZERO_ERROR;
    USpoofChecker* c = uspoof_open(&st);
    // Latin with any one other script but Cyrillic or Greek; Han, kana and
    // Latin together.
    uspoof_setRestrictionLevel(c, USPOOF_MODERATELY_RESTRICTIVE);
    // setChecks replaces the whole check mask, so uspoof_checkUTF8 later flags restriction-level
    // (script mixing) failures only; invisible characters are tested by CheckUsername itself.
    uspoof_setChecks(c, USPOOF_RESTRICTION_LEVEL, &st);
    return U_SUCCESS(st) ? c : nullptr;
  }();
  return sc;
}

// Letters and symbols that draw nothing, though no property says so.
bool Blank(UChar32 c) {
  switch (c) {
    case 0x115F:  // Hangul fillers
    case 0x1160:
    case 0x3164:
    case 0xFFA0:
    case 0x2800:  // braille pattern blank
      return true;
    default:
      return false;
  }
}

// "/", "\\", "@" or ":", or a character that reads as one alone (full-width
// forms, division and fraction slashes, the ratio sign). A character that
// merely contains one in its reading ("%" reads as "º/₀") is fine.
std::string Fold(const std::string& s);
std::string Skeleton(const std::string& s);
// Each character is read three ways: as is, after NFKC case folding, and as its confusable
// skeleton. It counts only when some reading is exactly one separator byte, so a full-width
// solidus, which folds to "/", is refused.
bool HasSeparator(std::string_view name) {
  constexpr std::string_view kSeparators = "/\\@:";
  auto one = [&](const std::string& s) { return s.size() == 1 && kSeparators.find(s[0]) != std::string_view::npos; };
  const int32_t len = static_cast<int32_t>(name.size());
  // Expects valid UTF-8, which CheckUsername ensures before calling, so the slice from start to i
  // is always one whole encoded character.
  for (int32_t i = 0; i < len;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(name.data(), i, len, c);
    std::string ch(name.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    if (one(ch) || one(Fold(ch)) || one(Skeleton(ch))) return true;
  }
  return false;
}

// Format characters such as zero-width joiners and direction controls, private-use, unassigned,
// surrogate and line or paragraph separators are refused by category; any other character is
// refused when Unicode marks it default-ignorable.
bool Invisible(UChar32 c) {
  switch (u_charType(c)) {
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SURROGATE:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
  }
}

}  // namespace

// Cheap byte checks come first, then one decoding pass, then the costlier separator and spoof
// checks; this order decides which message a name with several faults receives.
Status CheckUsername(std::string_view name) {
  if (name.empty()) return Bad("username is empty");
  if (name.size() > kMaxUsername) return Bad("username is longer than 64 bytes");
  if (HasControl(name)) return Bad("username contains control characters");
  const int32_t len = static_cast<int32_t>(name.size());
  // -1 means not seen yet; the name is non-empty and every character must decode, so both are set
  // by the end of the loop.
  UChar32 first = -1, last = -1;
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(name.data(), i, len, c);
    // U8_NEXT yields a negative value for a malformed or truncated sequence.
    if (c < 0) return Bad("username is not valid UTF-8");
    // Catches C1 controls (U+0080 to U+009F), which the byte scan above cannot see.
    if (u_charType(c) == U_CONTROL_CHAR) return Bad("username contains control characters");
    if (Invisible(c) || Blank(c)) return Bad("username contains invisible or formatting characters");
    if (first < 0) first = c;
    last = c;
  }
  // Only the first and last characters are tested, so inner spaces, as in "Ann Lee", are allowed.
  if (u_isUWhiteSpace(first) || u_isUWhiteSpace(last)) return Bad("username begins or ends with a space");
  if (HasSeparator(name)) return Bad("username may not contain / \\ @ or :, nor anything that looks like them");
  UErrorCode st = U_ZERO_ERROR;
  const USpoofChecker* sc = Spoof();
  // Without a checker every name is refused as an internal error rather than passing unchecked.
  if (!sc) return Status(Code::kInternal, "username check unavailable");
  // Restriction level is the only check configured, so any nonzero result, or an ICU failure, is
  // reported as script mixing.
  if (uspoof_checkUTF8(sc, name.data(), len, nullptr, &st) != 0 || U_FAILURE(st)) {
    return Bad("username mixes scripts that look alike, such as Latin with Cyrillic or Greek");
  }
  return Status::Ok();
}

namespace {

// Returns the input unchanged when ICU cannot load the normaliser or normalising fails, so a key
// then falls back to the raw text instead of failing the caller.
std::string Fold(const std::string& s) {
  UErrorCode st = U_ZERO_ERROR;
  const icu::Normalizer2* fold = icu::Normalizer2::getNFKCCasefoldInstance(st);
  if (U_FAILURE(st)) return s;
  std::string out;
  fold->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))), st)
      .toUTF8String(out);
  return U_FAILURE(st) ? s : out;
}

// Uses the same fallback as Fold. The first buffer allows four output bytes per input byte plus
// slack; on U_BUFFER_OVERFLOW_ERROR ICU reports the needed length, and the call is repeated with a
// buffer of that size.
std::string Skeleton(const std::string& s) {
  UErrorCode st = U_ZERO_ERROR;
  const USpoofChecker* sc = Spoof();
  if (!sc) return s;
  std::string out(s.size() * 4 + 16, '\0');
  int32_t n = uspoof_getSkeletonUTF8(sc, 0, s.data(), static_cast<int32_t>(s.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &st);
  if (st == U_BUFFER_OVERFLOW_ERROR) {
    st = U_ZERO_ERROR;
    out.resize(static_cast<size_t>(n));
    n = uspoof_getSkeletonUTF8(sc, 0, s.data(), static_cast<int32_t>(s.size()), out.data(), n, &st);
  }
  if (U_FAILURE(st)) return s;
  // Trims the buffer to the n bytes ICU reports writing.
  out.resize(static_cast<size_t>(n));
  return out;
}

// A skeleton may hold capitals ("0" reads as "O") and a folded letter may
// have a skeleton of its own: folded and reduced again, both settle.
std::string Settle(const std::string& s) { return Skeleton(Fold(s)); }

}  // namespace

// Fold-first reading: Settle applied twice is Skeleton(Fold(Skeleton(Fold(name)))).
std::string UsernameKey(std::string_view name) { return Settle(Settle(std::string(name))); }

std::string UsernameTypedKey(std::string_view name) { return Settle(Skeleton(std::string(name))); }

// Only the length is limited; any content passes, empty text included.
Status CheckText(std::string_view what, std::string_view text) {
  if (text.size() > kMaxText) return Bad(std::string(what) + " is longer than " + std::to_string(kMaxText) + " bytes");
  return Status::Ok();
}

// Empty passwords are not refused here; only the length is limited.
Status CheckPassword(std::string_view what, std::string_view password) {
  if (password.size() > kMaxPassword) {
    return Bad(std::string(what) + " is longer than " + std::to_string(kMaxPassword) + " bytes");
  }
  return Status::Ok();
}

// One pass keeps digits, allows one leading "+" and the listed separators, and maps full-width
// forms to ASCII first; the country prefix is then stripped and the rest checked. Example: "+86
// 138-0013-8000" gives digits "8613800138000"; the "+" strips "86", leaving 11 digits that start
// "13", so the key is "+8613800138000".
Result<std::string> PhoneKey(std::string_view phone) {
  static const Status kBadPhone =
      Bad("invalid phone number: expected an 11-digit mainland China mobile number, optionally after +86");
  // Caps the work on very long input before any parsing.
  if (phone.size() > kMaxPhone) return kBadPhone;
  std::string digits;
  bool plus = false;
  for (size_t i = 0; i < phone.size(); i++) {
    unsigned char c = static_cast<unsigned char>(phone[i]);
    // Full-width forms (U+FF0B "+", U+FF0D "-", U+FF10..FF19 digits) and
    // the ideographic space U+3000.
    if (c == 0xEF && i + 2 < phone.size() && static_cast<unsigned char>(phone[i + 1]) == 0xBC) {
      unsigned char d = static_cast<unsigned char>(phone[i + 2]);
      // The third byte picks the character: 0x90 to 0x99 are the full-width digits, mapped to '0'
      // to '9'; any other full-width form is refused.
      if (d >= 0x90 && d <= 0x99) {
        c = static_cast<unsigned char>('0' + (d - 0x90));
      } else if (d == 0x8B) {
        c = '+';
      } else if (d == 0x8D) {
        c = '-';
      } else {
        return kBadPhone;
      }
      // Skips the two continuation bytes; the loop's i++ then steps past the third.
      i += 2;
    } else if (c == 0xE3 && phone.substr(i, 3) == "\xE3\x80\x80") {
      c = ' ';
      i += 2;
    }
    if (c >= '0' && c <= '9') {
      digits += static_cast<char>(c);
    } else if (c == '+') {
      // "+" is allowed only once and only before any digit.
      if (plus || !digits.empty()) return kBadPhone;
      plus = true;
    } else if (c != ' ' && c != '-' && c != '.' && c != '(' && c != ')') {
      return kBadPhone;
    }
  }
  // After "+" the prefix "86" is required; without "+", "0086" is dropped, or "86" is dropped only
  // when exactly 13 digits make it unambiguous.
  std::string_view national = digits;
  if (plus) {
    if (national.substr(0, 2) != "86") return kBadPhone;
    national.remove_prefix(2);
  } else if (national.substr(0, 4) == "0086") {
    national.remove_prefix(4);
  } else if (national.size() == 13 && national.substr(0, 2) == "86") {
    national.remove_prefix(2);
  }
  // The national number must have 11 digits, start with 1, and have a second digit of at least 3.
  if (national.size() != 11 || national[0] != '1' || national[1] < '3') return kBadPhone;
  return "+86" + std::string(national);
}

}  // namespace kelpa::server
