// Agent data is UTF-8, UI text UTF-16. Invalid input comes out as U+FFFD.
#pragma once

#include <QString>
#include <string>
#include <string_view>

std::string Utf16ToUtf8(std::u16string_view s);
std::string Utf16ToUtf8(const QString& s);
std::u16string Utf8ToUtf16(std::string_view s);
// Utf8ToUtf16, cut at the first zero unit.
QString Utf8ToCString(std::string_view s);
