// The messages page: conversations and their messages. For now it holds
// what the main frame hands it (refresh, own avatar, pushed messages) and
// the start-up quiet time; the conversation list and message flow come
// later.
#pragma once

#include <QBasicTimer>
#include <QWidget>
#include <functional>
#include <map>
#include <string>

#include "agent/records.h"

inline constexpr int IDT_STARTUP_QUIET = 7;

class MessagesPage : public QWidget {
  Q_OBJECT

 public:
  explicit MessagesPage(QWidget* parent = nullptr);

  // Refreshes the page from the agent.
  void Reload();
  // The user's own avatar, also under the own user id when it is known.
  void SetMyAvatar(const kp::Bytes& avatar, const std::string& ownUserId);
  // Takes a pushed message; true when it should be notified.
  bool OnIncomingMessage(const kp::ChatMessage& m);
  // Selects (or starts) the conversation with key.
  void OpenConversation(const std::string& key, const QString& title);
  // No notifications until the quiet time started here ends.
  void StartStartupQuiet();

  // Number of conversations with unread messages, whenever it changes.
  std::function<void(int)> onUnreadChanged;

  bool startupQuiet = false;
  int reloads = 0;
  kp::Bytes myAvatar;
  std::map<std::string, kp::Bytes> avatars;
  std::vector<std::string> receivedIds;

 protected:
  bool event(QEvent* ev) override;
  void timerEvent(QTimerEvent* ev) override;

 private:
  QBasicTimer quietTimer;
};
