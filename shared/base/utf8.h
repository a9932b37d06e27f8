// UTF-8 one code point at a time, with U+FFFD standing for what is not
// valid, as every text of the system is read.
#pragma once

#include <string>
#include <string_view>

namespace kelpa {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the sequence at s[i] and moves i past it; an invalid byte comes
// back as U+FFFD and is skipped alone.
char32_t DecodeRune(std::string_view s, size_t& i);
// Appends the UTF-8 form of one code point.
void AppendRune(std::string& out, char32_t r);
// Whether s is well-formed UTF-8 as protobuf requires of a string field: no
// overlong forms, no surrogates, nothing past U+10FFFF.
bool ValidUTF8(std::string_view s);

}  // namespace kelpa
