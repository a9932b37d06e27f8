#include "desktop/internal/agentipc/linereader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelpa::agentipc {
namespace {

// Feeds text in pieces of the given size and collects the lines.
std::vector<std::string> Split(const std::string& text, size_t piece, LineReader& r) {
  std::vector<std::string> out;
  std::string_view line;
  for (size_t at = 0; at < text.size(); at += piece) {
    r.Append(text.data() + at, std::min(piece, text.size() - at));
    while (r.Next(&line)) out.emplace_back(line);
  }
  if (r.Rest(&line)) out.emplace_back(line);
  return out;
}

TEST(LineReader, LinesAcrossPiecesAndALastLineWithoutEnd) {
  struct Case {
    std::string text;
    size_t piece;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a\nbc\n", 1, {"a", "bc"}},
      {"a\nbc\n", 64, {"a", "bc"}},
      {"\n\nx", 2, {"", "", "x"}},
      {"one\r\ntwo", 3, {"one\r", "two"}},
      {"", 5, {}},
  };
  for (const Case& c : cases) {
    LineReader r;
    EXPECT_EQ(Split(c.text, c.piece, r), c.lines) << c.text;
  }
}

// A line of 40 MB arriving in the pieces a socket gives: every byte is
// searched for the line end once, whatever the number of pieces.
TEST(LineReader, LongLineIsSearchedOnce) {
  const size_t size = 40'000'000;
  std::string text = "{\"x\":\"" + std::string(size, 'a') + "\"}\nnext\n";
  LineReader r;
  auto lines = Split(text, 4096, r);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), size + 8);
  EXPECT_EQ(lines[1], "next");
  EXPECT_LE(r.examined(), text.size());
}

}  // namespace
}  // namespace kelpa::agentipc
