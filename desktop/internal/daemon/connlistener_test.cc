#include "desktop/internal/daemon/connlistener.h"

#include <gtest/gtest.h>

#include <thread>

#include "shared/bridge/pipe.h"

namespace kelpa::daemon {
namespace {

TEST(ConnListenerTest, PushHandsTheConnectionToAccept) {
  connListener lis;
  auto [ours, theirs] = bridge::Pipe();
  Conn* pushed = theirs.get();
  std::thread pusher([&, c = std::move(theirs)]() mutable { lis.push(std::move(c)); });
  auto got = lis.Accept();
  pusher.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->get(), pushed);
  EXPECT_EQ(lis.Addr(), "relay");
}

TEST(ConnListenerTest, CloseEndsAWaitingPushAndEveryLaterAccept) {
  connListener lis;
  auto [ours, theirs] = bridge::Pipe();
  std::thread pusher([&, c = std::move(theirs)]() mutable { lis.push(std::move(c)); });
  // Nobody accepts: the push waits until the listener closes, which closes
  // the connection (its other end reads the end of the stream).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(lis.Close().ok());
  pusher.join();
  char b;
  EXPECT_TRUE(ours->Read(&b, 1).status().IsEof());
  for (int i = 0; i < 2; ++i) {
    auto a = lis.Accept();
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.status().message(), "use of closed network connection");
  }
  // A push after closing closes its connection at once.
  auto [mine, late] = bridge::Pipe();
  lis.push(std::move(late));
  EXPECT_TRUE(mine->Read(&b, 1).status().IsEof());
  EXPECT_TRUE(lis.Close().ok());
}

TEST(ConnListenerTest, CloseWakesAWaitingAccept) {
  connListener lis;
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(lis.Close().ok());
  });
  auto a = lis.Accept();
  closer.join();
  EXPECT_FALSE(a.ok());
}

}  // namespace
}  // namespace kelpa::daemon
