// The owner's agent at a desktop's usual limit of 1,024 open files, under
// each attack its file service must survive (tests/e2e_share/attacks.h):
// while the attack lasts the UI is answered and another friend connects
// and reads; once it is over the agent still runs and gives back the
// descriptors and threads the attack made it take.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <iostream>

#include "tests/e2e_share/attacks.h"

namespace kelpa::testing {
namespace {

constexpr long kOpenFiles = 1024;

long RssKiB(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

class OwnerAttackTest : public ::testing::TestWithParam<size_t> {};

TEST_P(OwnerAttackTest, UiAndAnotherFriendAreServedAndTheAgentRecovers) {
  // The attacks' own sockets must not run short in this process.
  rlimit fds{20000, 20000};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &fds), 0);
  Attack attack = OwnerAttacks()[GetParam()];
  auto o = OwnerSide::Make(kOpenFiles);
  ASSERT_TRUE(o);
  ASSERT_TRUE(o->BobReads()) << o->alice->Log();
  Load idle = Load::Of(o->pid());
  long idle_rss = RssKiB(o->pid());

  Load most;
  {
    LoadWatch watch(o->pid());
    auto held = attack.start(*o);
    EXPECT_TRUE(o->AgentAlive()) << o->alice->Log();
    EXPECT_GE(o->SessionStateMs(30000), 0) << "the UI got no answer during the attack";
    EXPECT_GE(o->SessionStateMs(30000, true), 0) << "a UI that connected during the attack got no answer";
    EXPECT_TRUE(o->BobReads()) << "another friend could not read during the attack";
    most = watch.most();
  }
  ASSERT_TRUE(o->AgentAlive()) << o->alice->Log();
  Load after;
  bool settled = WaitUntil(60000, [&] {
    after = Load::Of(o->pid());
    return after.fds <= idle.fds * 6 / 5 + 4 && after.threads <= idle.threads * 6 / 5 + 4;
  });
  std::cout << attack.name << ": idle " << idle.Text() << ", " << idle_rss / 1024 << " MiB; most "
            << most.Text() << "; after " << after.Text() << ", " << RssKiB(o->pid()) / 1024 << " MiB\n";
  EXPECT_TRUE(settled) << "the agent kept what the attack made it take: idle " << idle.Text() << ", after "
                       << after.Text();
  EXPECT_LT(most.fds, kOpenFiles - 64) << "the attack took the agent close to its limit of open files";
  EXPECT_GE(o->SessionStateMs(30000), 0);
  EXPECT_TRUE(o->BobReads());
}

// The case's name: the attack's, letters and digits only.
std::string CaseName(const ::testing::TestParamInfo<size_t>& info) {
  std::string n, name = OwnerAttacks()[info.param].name;
  for (char c : name)
    if (std::isalnum(static_cast<unsigned char>(c))) n += c;
  return n;
}

INSTANTIATE_TEST_SUITE_P(Attacks, OwnerAttackTest, ::testing::Range<size_t>(0, OwnerAttacks().size()), CaseName);

}  // namespace
}  // namespace kelpa::testing
