/*
 * Drives end-to-end scenarios through real agents. Each User owns a temporary home, an Agent
 * started in it and one PipeClient for request and reply calls. A Subscriber opens a second
 * connection to the same agent for pushed message events. Register has to run before
 * RegisterAndStart's Start, before Login and before MakeFriends, because it fills the username,
 * password, phone and id that those calls read. Ok and Err record unexpected replies as gtest
 * failures but still return, so a test goes on with null or an empty string.
 */
#include "tests/support/e2e.h"

#include <gtest/gtest.h>

#include <atomic>

namespace kelpa::testing {

Result<std::unique_ptr<TestServer>> StartBuiltInServer(const std::string& data_dir, std::vector<std::string> args) {
  TestServer::Options o;
  o.data_dir = data_dir;
  o.args = std::move(args);
  o.listen = "127.0.0.1:4443";
  o.stun = "127.0.0.1:4444";
  return TestServer::Start(o);
}

User::User() {
  agent_ = std::make_unique<Agent>(home_.path());
  // If the agent never becomes ready, pipe_ stays null, the expectation reports the agent's log,
  // and every later Call returns null.
  if (agent_->WaitReady()) pipe_ = agent_->Connect();
  EXPECT_TRUE(pipe_) << agent_->Log();
}

User::~User() = default;

bool User::RestartAgent(long open_files) {
  // The old connection and agent go first, so the old agent has exited or been killed before a new
  // one starts on the same home.
  pipe_.reset();
  agent_.reset();
  agent_ = std::make_unique<Agent>(home_.path(), std::vector<std::string>{}, std::map<std::string, std::string>{},
                                   open_files);
  if (agent_->WaitReady()) pipe_ = agent_->Connect();
  return pipe_ != nullptr;
}

std::string User::Raw(const std::string& method, const nlohmann::json& params) {
  // Builds its own request with id 1 instead of going through PipeClient::Call, so the caller sees
  // the reply text unparsed; a failed send or a timeout gives an empty string.
  nlohmann::json req = {{"id", 1}, {"method", method}, {"params", params}, {"token", agent_->token()}};
  if (!pipe_ || !pipe_->Send(req.dump() + "\n")) return "";
  return pipe_->ReadLine(60000).value_or("");
}

nlohmann::json User::Call(const std::string& method, const nlohmann::json& params) {
  if (!pipe_) return nullptr;
  return pipe_->Call(method, params);
}

nlohmann::json User::Ok(const std::string& method, const nlohmann::json& params) {
  auto r = Call(method, params);
  // value("ok", false) counts a missing ok as a failure.
  if (!r.is_object() || r.value("ok", false) != true) {
    ADD_FAILURE() << method << " " << params.dump() << " -> " << r.dump();
    return nullptr;
  }
  return r["result"];
}

std::string User::Err(const std::string& method, const nlohmann::json& params) {
  auto r = Call(method, params);
  // ok has to be exactly false and an error field present; a missing ok defaults to true here and
  // so also fails.
  if (!r.is_object() || r.value("ok", true) != false || !r.contains("error")) {
    ADD_FAILURE() << method << " should fail: " << r.dump();
    return "";
  }
  return r["error"];
}

Status User::Register(TestServer& srv, const std::string& name) {
  // One counter shared by all users keeps phone numbers distinct: the first gets "+86 138"
  // followed by 10000001, the second 10000002.
  static std::atomic<int> phones{0};
  username = name;
  password = "pw-" + name;
  phone = "+86 138" + std::to_string(10000000 + ++phones);
  auto r = Call("SendSmsCode", {{"phone", phone}, {"purpose", "register"}});
  if (r.value("ok", false) != true) return Status::Error("SendSmsCode: " + r.dump());
  // The SMS code is read back from the server's records.
  auto code = srv.LatestCode(phone, "register");
  if (!code.ok()) return code.status();
  r = Call("Register", {{"username", name}, {"password", password}, {"display_name", name + " display"},
                        {"phone", phone}, {"code", *code}});
  if (r.value("ok", false) != true) return Status::Error("Register: " + r.dump());
  r = Call("SessionState");
  id = r["result"].value("user_id", "");
  // An empty user id is reported as an error together with the whole reply.
  return id.empty() ? Status::Error("no user id: " + r.dump()) : Status::Ok();
}

Status User::RegisterAndStart(TestServer& srv, const std::string& name) {
  if (Status s = Register(srv, name); !s.ok()) return s;
  auto r = Call("Start");
  if (r.value("ok", false) != true) return Status::Error("Start: " + r.dump());
  // The device counts as registered once the agent has written a non-empty device_id into
  // config.json; ConfigFile gives an empty object while the file is missing or unparsable, so
  // those polls just return false.
  if (!WaitUntil(20000, [&] { return !ConfigFile().value("device_id", "").empty(); }))
    return Status::Error("the device was never registered: " + agent_->Log());
  return Status::Ok();
}

Status User::Login() {
  auto r = Call("Login", {{"username", username}, {"password", password}});
  return r.value("ok", false) == true ? Status::Ok() : Status::Error("Login: " + r.dump());
}

nlohmann::json User::ConfigFile() const {
  auto j = nlohmann::json::parse(ReadFile(ConfigPath()), nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

// The subscriber's connection is separate from the User's pipe_, so pushed events never mix with
// request replies.
Subscriber::Subscriber(User& u) : pipe_(u.Connect()) {
  if (!pipe_) {
    ADD_FAILURE() << "cannot connect to the agent";
    return;
  }
  auto reply = pipe_->Call("SubscribeMessages");
  // A new connection's first Call uses id 1, so the expected reply is exactly this object.
  EXPECT_EQ(reply, nlohmann::json::parse(R"({"id":1,"ok":true,"result":{}})"));
}

std::optional<std::string> Subscriber::Next(int timeout_ms) {
  if (!pipe_) return std::nullopt;
  auto line = pipe_->ReadLine(timeout_ms);
  if (!line) return std::nullopt;
  auto j = nlohmann::json::parse(*line, nullptr, false);
  EXPECT_TRUE(j.is_object() && j.value("event", "") == "message") << *line;
  lines_.push_back(*line);
  // A line that is not a JSON object still counts: it is recorded with null data after the
  // expectation fails.
  events_.push_back(j.is_object() ? j["data"] : nlohmann::json());
  return line;
}

std::vector<nlohmann::json> Subscriber::Take(size_t n, int timeout_ms) {
  std::vector<nlohmann::json> out;
  while (out.size() < n && Next(timeout_ms)) out.push_back(events_.back());
  return out;
}

bool Subscriber::Quiet(int ms) {
  auto line = Next(ms);
  if (line) ADD_FAILURE() << "unexpected event: " << *line;
  // Any event within ms is both a test failure and a false return.
  return !line;
}

void MakeFriends(User& a, User& b) {
  a.Ok("SendFriendRequest", {{"target_user_id", b.id}, {"message", "hi"}});
  b.Ok("RespondFriendRequest", {{"requester_user_id", a.id}, {"accept", true}});
}

}  // namespace kelpa::testing
