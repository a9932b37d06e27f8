// kelpa-agent as a process: endpoint file, pipe requests, exit codes.
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "tests/support/agent.h"

namespace kelpa::testing {
namespace {

// With no config, the agent must publish an endpoint and answer SessionState as logged out.
TEST(AgentStartTest, EmptyConfigWritesEndpointAndAnswersSessionState) {
  TempDir home;
  Agent agent(home.path());
  ASSERT_TRUE(agent.WaitReady()) << agent.Log();

  std::string text = ReadFile(agent.EndpointPath());
  // Each backslash is escaped once in the JSON text and again in the regex, so eight regex
  // characters match four backslashes in the file, which decode to the two that lead the pipe
  // name.
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\{"pipe":"\\\\\\\\\.\\\\pipe\\\\kelpa-agent-[0-9a-f]{16}","token":"[0-9a-f]{48}"\})")))
      << text;
  // The decoded prefix \\.\pipe\kelpa-agent- is 21 characters, so the pipe's 16 hex digits must
  // equal the token's first 16.
  EXPECT_EQ(agent.pipe().substr(21), agent.token().substr(0, 16));
  struct stat st;
  ASSERT_EQ(stat(agent.EndpointPath().c_str(), &st), 0);
  // Only the owner may read or write the file, which holds the token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(agent.Log().find("kelpa-agent listening on " + agent.pipe()), std::string::npos);

  auto c = agent.Connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send(R"({"id":7,"method":"SessionState","token":")" + agent.token() + "\"}\n"));
  EXPECT_EQ(c->ReadLine(), R"({"id":7,"ok":true,"result":{"avatar":null,"logged_in":false,"user_id":""}})");
}

// Every row goes over one connection; bad tokens and unknown methods get error replies without
// closing it.
TEST(AgentStartTest, RequestFramingAndErrorsOnOneConnection) {
  TempDir home;
  Agent agent(home.path());
  ASSERT_TRUE(agent.WaitReady()) << agent.Log();
  auto c = agent.Connect();
  ASSERT_TRUE(c);
  const std::string tok = agent.token();

  struct Row { std::string send; std::string reply; };
  // The id 4 row shows keys matched regardless of case and a CRLF ending; the id 5 and id 6 rows
  // show that params of null or a string do not by themselves make a bad request.
  const Row rows[] = {
      {R"({"id":1,"method":"SessionState","token":"wrong"})" "\n", R"({"id":1,"ok":false,"error":"bad agent token"})"},
      {R"({"id":2,"method":"SessionState"})" "\n", R"({"id":2,"ok":false,"error":"bad agent token"})"},
      {R"({"id":3,"method":"login","token":")" + tok + "\"}\n",
       R"({"id":3,"ok":false,"error":"unknown method: login"})"},
      {"\n\r\n", ""},  // empty lines get no reply
      {R"({"ID":4,"Method":"SharePath","TOKEN":")" + tok + R"(","params":{"SHARE_ID":"x"}})" "\r\n",
       R"({"id":4,"ok":true,"result":{"path":""}})"},
      {R"({"id":5,"method":"ListFriends","token":")" + tok + R"(","params":null})" "\n",
       R"({"id":5,"ok":false,"error":"not logged in"})"},
      {R"({"id":6,"method":"MountInfo","token":")" + tok + R"(","params":"junk"})" "\n",
       R"({"id":6,"ok":true,"result":{"kind":0,"mounted":false,"point":""}})"},
      {R"({"id":8,"method":"GetConversation","token":")" + tok + R"(","params":{"key":"user:nobody"}})" "\n",
       R"({"id":8,"ok":true,"result":{"messages":[]}})"},
      {R"({"id":9,"method":"UNCPath","token":")" + tok + R"(","params":{"username":"li/ming","name":"photos:2024"}})" "\n",
       R"({"id":9,"ok":true,"result":{"path":"\\\\kelpa\\li_ming@photos_2024"}})"},
      {R"({"id":10,"method":"Unmount","token":")" + tok + R"(","params":{"share_id":"s"}})" "\n",
       R"({"id":10,"ok":true,"result":{}})"},
      // The device is checked before the session.
      {R"({"id":11,"method":"AddShare","token":")" + tok + R"(","params":{"name":"n","local_path":"/tmp"}})" "\n",
       R"({"id":11,"ok":false,"error":"device not registered yet; start the app first"})"},
  };
  for (const Row& r : rows) {
    ASSERT_TRUE(c->Send(r.send));
    // Skipping the read keeps each later reply paired with its own request.
    if (r.reply.empty()) continue;
    EXPECT_EQ(c->ReadLine(), r.reply) << r.send;
  }
  // A string id is a bad request answered with id 0; the connection stays.
  ASSERT_TRUE(c->Send(R"({"id":"7","method":"SessionState","token":")" + tok + "\"}\n"));
  auto bad = c->ReadLine();
  ASSERT_TRUE(bad);
  // rfind at position 0 can only match at the start, so this is a prefix check; the rest of the
  // message comes from the parser.
  EXPECT_EQ(bad->rfind(R"({"id":0,"ok":false,"error":"bad request: )", 0), 0u) << *bad;
  ASSERT_TRUE(c->Send("not json\n"));
  bad = c->ReadLine();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->rfind(R"({"id":0,"ok":false,"error":"bad request: )", 0), 0u) << *bad;

  // The last line of a client that closes its side without "\n" is handled.
  ASSERT_TRUE(c->Send(R"({"id":11,"method":"SessionState","token":")" + tok + "\"}"));
  // Closing only the write side sends end of file while the socket can still read the reply.
  shutdown(c->conn().fd(), SHUT_WR);
  auto last = c->ReadLine();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->rfind(R"({"id":11,"ok":true,)", 0), 0u);
  EXPECT_FALSE(c->ReadLine(5000));  // then the agent closes
}

TEST(AgentStartTest, SignalsEndWithStatusZeroAndRemoveEndpoint) {
  // Each signal gets a fresh home and agent; the profile option moves the endpoint under
  // profiles/work.
  for (int sig : {SIGINT, SIGTERM}) {
    TempDir home;
    Agent agent(home.path(), {"-profile", "work"});
    ASSERT_TRUE(agent.WaitReady()) << agent.Log();
    EXPECT_NE(agent.EndpointPath().find("/kelpa/profiles/work/agent.endpoint"), std::string::npos);
    EXPECT_EQ(agent.process().Signal(sig), 0);
    // The endpoint must be gone once the agent has ended on the signal.
    EXPECT_EQ(access(agent.EndpointPath().c_str(), F_OK), -1);
  }
}

// A second agent for a profile that has a live one says so and ends,
// leaving the first's endpoint and pipe alone; other profiles are free, and
// so is the profile once its agent has gone.
TEST(AgentStartTest, SecondAgentForALiveProfileEndsAndLeavesTheFirstAlone) {
  TempDir home;
  auto first = std::make_unique<Agent>(home.path(), std::vector<std::string>{"-profile", "work"});
  ASSERT_TRUE(first->WaitReady()) << first->Log();
  // Saved to show that the second agent leaves the file byte for byte unchanged.
  const std::string endpoint = ReadFile(first->EndpointPath());

  Agent second(home.path(), {"-profile", "work"});
  // The second agent must end on its own with status 1 within the wait.
  EXPECT_EQ(second.process().Wait(30000), 1) << second.Log();
  EXPECT_NE(second.Log().find("already runs for this profile"), std::string::npos) << second.Log();
  EXPECT_EQ(ReadFile(first->EndpointPath()), endpoint);
  auto c = first->Connect();
  ASSERT_TRUE(c);
  auto state = c->Call("SessionState");
  EXPECT_EQ(state.value("ok", false), true) << state.dump();

  // A different profile under the same home starts while work is still held.
  Agent other(home.path(), {"-profile", "home"});
  EXPECT_TRUE(other.WaitReady()) << other.Log();

  first.reset();  // SIGTERM: a normal end
  // Once the first agent has ended, the work profile can be taken again.
  Agent after(home.path(), {"-profile", "work"});
  EXPECT_TRUE(after.WaitReady()) << after.Log();
}

// A client that connects as soon as agent.endpoint appears finds the pipe.
TEST(AgentStartTest, EndpointAppearsOnlyOnceThePipeListens) {
  // Repeated five times because a race between writing the file and listening may not show on one
  // run.
  for (int round = 0; round < 5; ++round) {
    TempDir home;
    const std::string dir = home.path() + "/.config/kelpa";
    // The folder must exist before inotify can watch it.
    ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
    int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(in, 0);
    // Close-after-write and moved-in events cover a file written in place or renamed into the
    // folder.
    ASSERT_GE(inotify_add_watch(in, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO), 0);
    Agent agent(home.path());
    bool seen = false;
    // Each pass waits up to 100 ms in poll, so 150 passes give the 15 s limit.
    for (int waited = 0; !seen && waited < 150; ++waited) {  // 15 s at most
      pollfd p{in, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      // The events are only a wake-up; draining them lets the next poll block until something new
      // happens.
      while (read(in, buf, sizeof buf) > 0) {
      }
      // Parsing without exceptions gives a discarded value for a missing or half-written file,
      // which the next check skips.
      auto j = nlohmann::json::parse(ReadFile(agent.EndpointPath()), nullptr, false);
      if (!j.is_object() || !j.contains("pipe")) continue;
      seen = true;
      // DialPipe runs with the agent's XDG_RUNTIME_DIR, which is removed again so the rest of the
      // test process does not keep it.
      setenv("XDG_RUNTIME_DIR", agent.Env().at("XDG_RUNTIME_DIR").c_str(), 1);
      auto conn = platform::DialPipe(j["pipe"].get<std::string>());
      unsetenv("XDG_RUNTIME_DIR");
      EXPECT_TRUE(conn.ok()) << "round " << round << ": " << conn.status().message();
    }
    close(in);
    EXPECT_TRUE(seen) << "no agent.endpoint within 15 s: " << agent.Log();
  }
}

// An agent that cannot open its pipe publishes no endpoint for the UI to
// find and fail on.
TEST(AgentStartTest, AgentThatCannotListenPublishesNoEndpoint) {
  TempDir home;
  // A plain file at run/kelpa in the home stands in the way, so the agent fails to listen, exits 1
  // and must not leave an endpoint.
  ASSERT_EQ(system(("mkdir -p " + home.path() + "/run && touch " + home.path() + "/run/kelpa").c_str()), 0);
  Agent agent(home.path());
  EXPECT_EQ(agent.process().Wait(30000), 1) << agent.Log();
  EXPECT_NE(agent.Log().find("serve: "), std::string::npos) << agent.Log();
  EXPECT_EQ(access(agent.EndpointPath().c_str(), F_OK), -1);
}

TEST(AgentStartTest, TwoStartsGiveDifferentPipes) {
  TempDir home;
  std::string first;
  {
    Agent a(home.path());
    ASSERT_TRUE(a.WaitReady());
    first = a.pipe();
  }
  Agent b(home.path());
  ASSERT_TRUE(b.WaitReady());
  // Two agents started one after the other in the same home must not reuse a pipe name.
  EXPECT_NE(b.pipe(), first);
}

// Every spelling of the option names the profile; a value that begins with
// a dash is a value, not an option.
TEST(AgentStartTest, ProfileOptionSpellingsAndValues) {
  struct Row {
    std::vector<std::string> args;
    std::string profile;
  };
  const Row rows[] = {
      {{"-profile", "work"}, "work"},
      {{"--profile", "work"}, "work"},
      {{"-profile=work"}, "work"},
      {{"--profile=home"}, "home"},
      {{"-profile", "-work"}, "-work"},
      {{"--profile", "--x"}, "--x"},
  };
  for (const Row& r : rows) {
    TempDir home;
    Agent agent(home.path(), r.args);
    // Each spelling, including a value starting with dashes, must put the endpoint under
    // profiles/<value>.
    std::string endpoint = home.path() + "/.config/kelpa/profiles/" + r.profile + "/agent.endpoint";
    EXPECT_TRUE(WaitUntil(15000, [&] { return !ReadFile(endpoint).empty(); }))
        << r.args[0] << ": no endpoint file at " << endpoint << " within 15 s: " << agent.Log();
  }
}

TEST(AgentStartTest, FatalStartupErrors) {
  struct Row {
    std::vector<std::string> args;
    std::string config;          // written to config.json first, when set
    bool endpoint_blocked;       // a folder stands where agent.endpoint goes
    int status;
    std::string log;
  };
  // Bad options exit 2 and -help exits 0; a string fs_port fails config loading and a blocked
  // endpoint fails its write, both with status 1.
  const Row rows[] = {
      {{"--bogus"}, "", false, 2, ""},
      {{"-profile"}, "", false, 2, ""},
      {{"-help"}, "", false, 0, ""},
      {{}, R"({"fs_port":"7000"})", false, 1, "load config: "},
      {{}, "", true, 1, "write endpoint: "},
  };
  for (const Row& r : rows) {
    TempDir home;
    std::string dir = home.path() + "/.config/kelpa";
    ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
    if (!r.config.empty()) std::ofstream(dir + "/config.json") << r.config;
    if (r.endpoint_blocked) {
      // The x subfolder keeps agent.endpoint a non-empty folder, which a file cannot replace.
      ASSERT_EQ(system(("mkdir -p " + dir + "/agent.endpoint/x").c_str()), 0);
    }
    Agent agent(home.path(), r.args);
    EXPECT_EQ(agent.process().Wait(30000), r.status) << r.args.size() << " " << agent.Log();
    // Rows without log text only check the exit status.
    if (!r.log.empty()) {
      EXPECT_NE(agent.Log().find(r.log), std::string::npos) << agent.Log();
    }
  }
}

}  // namespace
}  // namespace kelpa::testing
