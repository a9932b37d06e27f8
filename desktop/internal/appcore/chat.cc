#include <algorithm>

#include "desktop/internal/appcore/app.h"

namespace kelpa::appcore {

std::string ConversationKey(const ChatMessage& m, const std::string& own_user_id) {
  if (m.TargetType == "group") return "group:" + m.TargetID;
  if (m.SenderID == own_user_id) return "user:" + m.TargetID;
  return "user:" + m.SenderID;
}

ChatMessage FromServerMessage(const v1::Message& m) {
  ChatMessage c;
  c.ID = m.message_id();
  c.SenderID = m.sender_id();
  c.TargetType = m.target_type() == v1::TARGET_GROUP ? "group" : "user";
  c.TargetID = m.target_id();
  c.Body = m.body();
  c.Type = m.type();
  c.AttachmentID = m.attachment_id();
  c.FileName = m.file_name();
  c.FileSize = m.file_size();
  c.CreatedUnix = m.created_unix();
  c.Seq = m.server_seq();
  return c;
}

void App::storeMessage(const ChatMessage& m) {
  std::function<void(const ChatMessage&)> cb;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!seen_.insert(m.ID).second) return;
    msgs_.push_back(m);
    cb = on_msg_;
  }
  if (cb) cb(m);
}

std::vector<ChatMessage> App::Conversation(const std::string& key) {
  std::string own = cfg_->Get().UserID;
  std::vector<ChatMessage> out;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& m : msgs_) {
      if (ConversationKey(m, own) == key) out.push_back(m);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const ChatMessage& a, const ChatMessage& b) { return a.Seq < b.Seq; });
  return out;
}

void App::ClearConversation(const std::string& key) {
  std::string own = cfg_->Get().UserID;
  std::lock_guard<std::mutex> l(mu_);
  msgs_.erase(std::remove_if(msgs_.begin(), msgs_.end(),
                             [&](const ChatMessage& m) { return ConversationKey(m, own) == key; }),
              msgs_.end());
}

void App::SetOnMessage(std::function<void(const ChatMessage&)> callback) {
  std::lock_guard<std::mutex> l(mu_);
  on_msg_ = std::move(callback);
}

}  // namespace kelpa::appcore
