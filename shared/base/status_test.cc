/*
 * Checks that wrapping prefixes the text yet keeps the code and end-of-stream mark, that Result
 * holds a value or a failure, and how Quote escapes.
 */
#include "shared/base/status.h"

#include <gtest/gtest.h>

namespace kelpa {
namespace {

TEST(StatusTest, WrapKeepsCodeAndPrefixes) {
  Status s(Code::kNotFound, "no such file");
  // Wraps nest outward: the prefix added last comes first.
  Status w = s.Wrap("mount").Wrap("request access");
  EXPECT_EQ(w.message(), "request access: mount: no such file");
  EXPECT_EQ(w.code(), Code::kNotFound);
  EXPECT_TRUE(Status::Ok().Wrap("x").ok());
}

TEST(StatusTest, EndOfStreamIsMarkedNotWorded) {
  Status eof = Status::Eof();
  EXPECT_TRUE(eof.IsEof());
  EXPECT_EQ(eof.code(), Code::kOutOfRange);
  EXPECT_EQ(eof.message(), "EOF");
  Status wrapped = eof.Wrap("relay").Wrap("read");
  EXPECT_TRUE(wrapped.IsEof());
  EXPECT_EQ(wrapped.message(), "read: relay: EOF");
  // The Result stores the Status itself, so the mark survives the conversion.
  Result<size_t> r = wrapped;
  EXPECT_TRUE(r.status().IsEof());
  // Another failure with the same code and text is not the end of a stream.
  EXPECT_FALSE(Status(Code::kOutOfRange, "EOF").IsEof());
  EXPECT_FALSE(Status::Error("EOF").IsEof());
  EXPECT_FALSE(Status::Ok().IsEof());
}

TEST(StatusTest, ResultHoldsValueOrError) {
  Result<int> a = 5;
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 5);
  Result<int> b = Status::Error("bad");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.status().message(), "bad");
}

TEST(StatusTest, QuoteEscapes) {
  // Quote escapes a double quote, a backslash and a newline each with a backslash.
  EXPECT_EQ(Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(Quote("RW"), "\"RW\"");
}

}  // namespace
}  // namespace kelpa
