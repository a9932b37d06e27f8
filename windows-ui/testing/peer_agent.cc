#include "testing/peer_agent.h"

#include <QtGlobal>

namespace kp::testing {

PeerAgent::PeerAgent() : agent_(home_.path()) {
  if (!agent_.WaitReady()) qFatal("a peer's agent did not start");
  pipe_ = agent_.Connect();
  pipe_->SetToken(agent_.token());
}

PeerAgent::~PeerAgent() = default;

nlohmann::json PeerAgent::Ok(const std::string& method, const nlohmann::json& params) {
  nlohmann::json r = pipe_->Call(method, params);
  if (!r.is_object() || r.value("ok", false) != true)
    qFatal("%s -> %s", method.c_str(), r.dump().c_str());
  return r["result"];
}

std::string PeerAgent::RegisterAndStart(const RealServer& server, const std::string& username,
                                        const std::string& displayName, const std::string& phone) {
  Ok("SendSmsCode", {{"phone", phone}, {"purpose", "register"}});
  Ok("Register", {{"username", username}, {"password", username + "-pass"},
                  {"display_name", displayName}, {"phone", phone}, {"code", server.LastCode(phone)}});
  std::string id = Ok("SessionState")["user_id"];
  Ok("Start");
  return id;
}

void PeerAgent::RequestFriend(const std::string& toUserId) {
  Ok("SendFriendRequest", {{"target_user_id", toUserId}, {"message", "hi"}});
}

std::vector<std::string> PeerAgent::Bodies(const std::string& key) {
  std::vector<std::string> out;
  nlohmann::json r = Ok("GetConversation", {{"key", key}});
  for (const auto& m : r["messages"]) out.push_back(m.value("body", ""));
  return out;
}

std::vector<nlohmann::json> PeerAgent::Groups() {
  std::vector<nlohmann::json> out;
  nlohmann::json r = Ok("ListGroups");
  if (r.contains("groups") && r["groups"].is_array())
    for (const auto& g : r["groups"]) out.push_back(g);
  return out;
}

}  // namespace kp::testing
