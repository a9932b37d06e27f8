#include "pages/messages_page.h"

#include <QTimerEvent>
#include <algorithm>

#include "widgets/worker.h"

MessagesPage::MessagesPage(QWidget* parent) : QWidget(parent) {
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
}

void MessagesPage::Reload() { reloads++; }

void MessagesPage::SetMyAvatar(const kp::Bytes& avatar, const std::string& ownUserId) {
  myAvatar = avatar;
  if (!ownUserId.empty()) avatars[ownUserId] = avatar;
  update();
}

bool MessagesPage::OnIncomingMessage(const kp::ChatMessage& m) {
  // A message already seen (pushed twice) is not news.
  if (!m.id.empty() &&
      std::find(receivedIds.begin(), receivedIds.end(), m.id) != receivedIds.end())
    return false;
  receivedIds.push_back(m.id);
  return !startupQuiet;
}

void MessagesPage::OpenConversation(const std::string&, const QString&) {}

void MessagesPage::StartStartupQuiet() {
  startupQuiet = true;
  quietTimer.start(3000, this);
}

void MessagesPage::timerEvent(QTimerEvent* ev) {
  if (ev->timerId() == quietTimer.timerId()) {
    quietTimer.stop();
    startupQuiet = false;
    return;
  }
  QWidget::timerEvent(ev);
}

bool MessagesPage::event(QEvent* ev) {
  if (OnAppInvoke(ev)) return true;
  return QWidget::event(ev);
}
