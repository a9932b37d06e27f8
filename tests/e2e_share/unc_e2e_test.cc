// The UNC request pipe of a real agent: one request line per connection,
// mounts by the owner's and the share's names, and its life with the core.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/e2e_share/share_env.h"

namespace kelpa::testing {
namespace {

using Lines = std::vector<std::string>;

class UncE2ETest : public SharePairTest {
 protected:
  void SetUp() override {
    SharePairTest::SetUp();
    if (!HasFatalFailure()) Grant(*alice, photos, *bob, "ro");
  }
};

TEST_F(UncE2ETest, RequestsAndReplies) {
  struct Row {
    std::string send;
    Lines want;
    bool half = false;  // the client closes its sending side after send
  };
  const Row rows[] = {
      {R"({"op":"ping"})" "\n", {R"({"ok":true})"}},
      {R"({"op":"ping"})" "\r\n", {R"({"ok":true})"}},
      {R"({"op":"mount","user":"alice"})" "\n", {R"({"ok":false,"error":"user/share required"})"}},
      {R"({"op":"mount","share":"photos"})" "\n", {R"({"ok":false,"error":"user/share required"})"}},
      {R"({"op":"Mount","user":"alice","share":"photos"})" "\n", {R"({"ok":false,"error":"unknown op \"Mount\""})"}},
      {R"({"op":"mount","user":"Alice","share":"photos"})" "\n",
       {R"({"ok":false,"error":"share not found: Alice@photos"})"}},
      {R"({"op":"unmount","user":"nobody","share":"nothing"})" "\n", {R"({"ok":true})"}},
      {R"({"op":"unmount"})" "\n", {R"({"ok":true})"}},
      // Only the first line of a connection is read.
      {R"({"op":"ping"})" "\n" R"({"op":"ping"})" "\n", {R"({"ok":true})"}},
      // A client that leaves before a full line gets nothing.
      {R"({"op":"ping"})", {}, true},
  };
  for (const Row& r : rows) {
    auto got = UncRequest(*bob, r.send, r.half);
    ASSERT_TRUE(got) << r.send;
    EXPECT_EQ(*got, r.want) << r.send;
  }
  for (const char* bad : {"not json\n", "[1,2]\n", "{\"op\":5}\n"}) {
    auto got = UncRequest(*bob, bad);
    ASSERT_TRUE(got && got->size() == 1) << bad;
    EXPECT_EQ(got->at(0).rfind(R"({"ok":false,"error":"bad json: )", 0), 0u) << got->at(0);
  }
}

TEST_F(UncE2ETest, MountsByNameUntilTheOwnerIsGone) {
  const std::string mount = R"({"op":"mount","user":"alice","share":"photos"})" "\n";
  const std::string net = bob->MountPath("net/alice@photos");
  EXPECT_EQ(UncRequest(*bob, mount), Lines{R"({"ok":true})"});
  EXPECT_EQ(MountsAt(net), 1);
  EXPECT_EQ(ReadFile(net + "/hello.txt"), "hello from alice");
  EXPECT_EQ(Info(),
            json({{"kind", 2}, {"mounted", true}, {"point", "\\\\kelpa\\alice@photos"}}));
  EXPECT_EQ(UncRequest(*bob, mount), Lines{R"({"ok":true})"});
  EXPECT_EQ(MountsAt(net), 1);

  EXPECT_EQ(UncRequest(*bob, R"({"op":"unmount","user":"alice","share":"photos"})" "\n"), Lines{R"({"ok":true})"});
  EXPECT_TRUE(WaitUntil(30000, [&] { return MountsAt(net) == 0; }));
  EXPECT_EQ(Info()["kind"], 0);

  alice->Kill();
  EXPECT_TRUE(WaitUntil(30000, [&] { return UncRequest(*bob, mount) == Lines{R"({"ok":false,"error":"owner offline"})"}; }));
  EXPECT_EQ(MountsAt(net), 0);
}

TEST_F(UncE2ETest, PipeServesOnlyWhileTheCoreIsStarted) {
  EXPECT_EQ(UncRequest(*bob, R"({"op":"ping"})" "\n"), Lines{R"({"ok":true})"});
  bob->Ok("Logout");
  EXPECT_EQ(UncRequest(*bob, R"({"op":"ping"})" "\n"), std::nullopt);
  // Logging in alone does not start it; "Start" does.
  bob->Ok("Login", {{"username", "bob"}, {"password", "pw-bob"}});
  EXPECT_EQ(UncRequest(*bob, R"({"op":"ping"})" "\n"), std::nullopt);
  ASSERT_TRUE(bob->Start());
  EXPECT_EQ(UncRequest(*bob, R"({"op":"ping"})" "\n"), Lines{R"({"ok":true})"});
}

// Another profile's agent under the same runtime folder asks for the same
// pipe: it is refused while Bob's agent serves it, and its stop leaves
// Bob's pipe in place.
TEST_F(UncE2ETest, AnotherProfileNeverTakesTheUncPipeOver) {
  const std::string mount = R"({"op":"mount","user":"alice","share":"photos"})" "\n";
  Agent work(alice->home(), {"-profile", "work"}, {{"XDG_RUNTIME_DIR", bob->RuntimeDir()}});
  ASSERT_TRUE(work.WaitReady()) << work.Log();
  auto c = work.Connect();
  ASSERT_TRUE(c);
  c->SetToken(work.token());
  json login = c->Call("Login", {{"username", "alice"}, {"password", alice->password}});
  ASSERT_TRUE(login.is_object() && login.value("ok", false)) << login.dump() << work.Log();
  json start = c->Call("Start");
  ASSERT_TRUE(start.is_object() && start.value("ok", false)) << start.dump() << work.Log();
  EXPECT_TRUE(WaitUntil(30000, [&] {
    return work.Log().find("uncservice: create pipe: ") != std::string::npos;
  })) << work.Log();
  // Only Bob can mount alice@photos; a reply of ok shows whose pipe it is.
  EXPECT_EQ(UncRequest(*bob, mount), Lines{R"({"ok":true})"});
  json out = c->Call("Logout");
  EXPECT_TRUE(out.is_object() && out.value("ok", false)) << out.dump() << " running=" << work.process().Running() << " status=" << work.process().Wait(100) << work.Log();
  EXPECT_EQ(UncRequest(*bob, R"({"op":"unmount","user":"alice","share":"photos"})" "\n"), Lines{R"({"ok":true})"});
  EXPECT_EQ(UncRequest(*bob, mount), Lines{R"({"ok":true})"});
  EXPECT_EQ(MountsAt(bob->MountPath("net/alice@photos")), 1);
}

}  // namespace
}  // namespace kelpa::testing
