/*
 * Wraps Peer so that a failed start, call or registration ends the test binary through qFatal with
 * the recorded reply, letting callers use results directly. Bodies and Groups read messages and
 * groups out of call results.
 */
#include "testing/peer_agent.h"

#include <QtGlobal>

namespace kp::testing {

PeerAgent::PeerAgent() {
  if (!ready()) qFatal("a peer's agent did not start");
}

nlohmann::json PeerAgent::Ok(const std::string& method, const nlohmann::json& params) {
  nlohmann::json r = Peer::Ok(method, params);
  // Peer::Ok is named explicitly because this Ok hides it; null there always means failure.
  if (r.is_null()) qFatal("%s", lastError.c_str());
  return r;
}

std::string PeerAgent::RegisterAndStart(const RealServer& server, const std::string& username,
                                        const std::string& displayName, const std::string& phone) {
  if (!Peer::RegisterAndStart(server, username, displayName, phone)) qFatal("%s", lastError.c_str());
  return id;
}

void PeerAgent::RequestFriend(const std::string& toUserId) {
  Ok("SendFriendRequest", {{"target_user_id", toUserId}, {"message", "hi"}});
}

std::vector<std::string> PeerAgent::Bodies(const std::string& key) {
  std::vector<std::string> out;
  nlohmann::json r = Ok("GetConversation", {{"key", key}});
  // A message without a body gives an empty string, so positions still match the messages.
  for (const auto& m : r["messages"]) out.push_back(m.value("body", ""));
  return out;
}

std::vector<nlohmann::json> PeerAgent::Groups() {
  std::vector<nlohmann::json> out;
  nlohmann::json r = Ok("ListGroups");
  // A result without a groups array gives an empty list.
  if (r.contains("groups") && r["groups"].is_array())
    for (const auto& g : r["groups"]) out.push_back(g);
  return out;
}

}  // namespace kp::testing
