// The one top-level window after login: the navigation rail and the three
// pages. Its creation starts the agent's background work and, once that
// succeeded, the message subscription, the tray icon and the badge poll.
#pragma once

#include <QBasicTimer>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QSystemTrayIcon>
#include <QWidget>
#include <array>
#include <set>
#include <string>

#include "app/nav_rail.h"
#include "pages/contacts_page.h"
#include "pages/messages_page.h"
#include "pages/shares_page.h"
#include "widgets/worker.h"

inline constexpr int IDT_BADGE_POLL = 1;

class MainFrame : public QWidget {
  Q_OBJECT

 public:
  MainFrame();
  ~MainFrame() override;
  // Creates the window with the title and outer rectangle.
  bool Create(const QString& title, const QRect& rect);

  void Layout();
  void ShowPage(int index);
  void OpenSettings();
  void PollFriendRequests();

  NavRail rail;
  MessagesPage messagesPage;
  ContactsPage contactsPage;
  SharesPage sharesPage;
  std::array<QWidget*, 3> pages{};
  int currentPage = 0;
  int unreadCount = 0;
  int friendRequestCount = 0;
  bool started = false;
  std::string ownUserId;
  QSystemTrayIcon* tray = nullptr;
  bool trayAdded = false;

 protected:
  bool event(QEvent* ev) override;
  void resizeEvent(QResizeEvent* ev) override;
  void timerEvent(QTimerEvent* ev) override;

 private:
  bool OnCreate();
  void OnStarted(const kp::SessionState& session, const kp::MyProfile& profile);
  void OnChatMessage(std::unique_ptr<kp::ChatMessage> m);
  void OnTrayNotify(QSystemTrayIcon::ActivationReason reason);
  void OnDestroy();
  void ReloadCurrent();
  void SetAvatar(const kp::Bytes& avatar);
  // The friends the badge poll found: the page that lists friends and shows
  // others refreshes.
  void OnFriendsPolled(const std::set<std::string>& friendIds);

  QBasicTimer badgeTimer;
};

// A tray activation, posted to the frame as WM_APP_TRAY.
class TrayEvent : public QEvent {
 public:
  explicit TrayEvent(QSystemTrayIcon::ActivationReason r)
      : QEvent(static_cast<QEvent::Type>(WM_APP_TRAY)), reason(r) {}
  QSystemTrayIcon::ActivationReason reason;
};
