/*
 * Drives a Pipe from two threads, with a writer or reader run through std::async while the test
 * works the other end. It checks that bytes arrive whole and in order through a buffer far smaller
 * than the write, and that a close yields the buffered bytes before EOF. It also checks that a
 * blocked Read is woken by a new deadline or by closing its own end.
 */
#include "shared/bridge/pipe.h"

#include <gtest/gtest.h>

#include <future>

namespace kelpa::bridge {
namespace {

using namespace std::chrono_literals;

TEST(PipeTest, CarriesBytesThenEof) {
  // A 16-byte buffer under a 1000-byte write makes the writer block and resume many times, and
  // 7-byte reads put chunk edges out of step with it.
  auto [a, b] = Pipe(16);
  std::string big(1000, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i);
  auto writer = std::async(std::launch::async, [&, &a = a] { return a->Write(big.data(), big.size()); });
  std::string got;
  char buf[7];
  while (got.size() < big.size()) {
    auto n = b->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    got.append(buf, *n);
  }
  EXPECT_EQ(got, big);
  EXPECT_EQ(*writer.get(), big.size());

  ASSERT_TRUE(a->Write("tail", 4).ok());
  ASSERT_TRUE(a->Close().ok());
  EXPECT_EQ(*b->Read(buf, sizeof buf), 4u);  // buffered bytes first
  EXPECT_TRUE(b->Read(buf, sizeof buf).status().IsEof());
  // b's write fails because its peer has closed; a's read below fails because its own end has.
  EXPECT_EQ(b->Write("x", 1).status().message(), "io: read/write on closed pipe");
  EXPECT_EQ(a->Read(buf, 1).status().message(), "io: read/write on closed pipe");
  EXPECT_EQ(a->LocalAddr(), "pipe");
  EXPECT_EQ(b->RemoteAddr(), "pipe");
}

TEST(PipeTest, CloseAndDeadlinesWakeWaiters) {
  auto [a, b] = Pipe();
  char c;
  auto reader = std::async(std::launch::async, [&, &b = b] { return b->Read(&c, 1).status(); });
  // Still blocked after 50ms, since there is no data and no deadline.
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(b->SetReadDeadline(std::chrono::steady_clock::now()).ok());
  // A deadline of now wakes the waiting reader through Set's notify, and WaitUntil then finds it
  // has passed.
  EXPECT_EQ(reader.get().code(), Code::kDeadlineExceeded);

  EXPECT_TRUE(b->SetReadDeadline({}).ok());
  auto reader2 = std::async(std::launch::async, [&, &b = b] { return b->Read(&c, 1).status(); });
  EXPECT_EQ(reader2.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(b->Close().ok());
  // Closing the reader's own end gives the closed-pipe error rather than EOF, because Read checks
  // its own end first.
  EXPECT_EQ(reader2.get().message(), "io: read/write on closed pipe");
}

}  // namespace
}  // namespace kelpa::bridge
