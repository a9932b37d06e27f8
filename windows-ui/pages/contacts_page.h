// The contacts page: friends, groups, labels and friend requests. For now
// it answers the main frame's refresh and carries its open-chat hook; the
// lists and detail panes come later.
#pragma once

#include <QString>
#include <functional>
#include <string>

#include "widgets/content_page.h"

class ContactsPage : public ContentPage {
  Q_OBJECT

 public:
  explicit ContactsPage(QWidget* parent = nullptr) : ContentPage(parent) {}

  void Reload() { reloads++; }
  // Asks the frame to open the conversation with key under title.
  std::function<void(const std::string& key, const QString& title)> onOpenChat;

  int reloads = 0;
};
