/*
 * The main window: a navigation rail on the left and three pages (messages, contacts, shares) laid
 * over the same area to its right, with one page shown at a time. Create sizes the window, then
 * OnCreate wires the rail and page callbacks and starts a worker that starts the agent and reads
 * the session and profile. OnStarted runs as that worker's completion: it sets `started`,
 * subscribes to chat messages, adds the tray icon and starts the friend-request poll. Page
 * switches do not reload before `started` is set. Chat messages and tray clicks arrive as custom
 * events in event(), and destruction stops the poll, removes the tray and closes the agent link.
 */
#include "app/main_frame.h"

#include <QApplication>
#include <QTimerEvent>
#include <optional>
#include <set>

#include "agent/agent_client.h"
#include "app/nav_rail_accessible.h"
#include "dialogs/settings_dialog.h"
#include "pages/chat_tools.h"
#include "widgets/drawing.h"
#include "widgets/fonts.h"
#include "widgets/message_box.h"
#include "widgets/scale.h"
#include "widgets/text.h"
#include "widgets/window_geometry.h"
#include "widgets/worker.h"

MainFrame::MainFrame() : QWidget(nullptr) {
  // close() deletes the frame, so the destructor and its OnDestroy run after the posted close that
  // follows a logout.
  setAttribute(Qt::WA_DeleteOnClose);
  // The order fixes the page indices 0, 1 and 2 that ShowPage, currentPage and ReloadCurrent use.
  pages = {&messagesPage, &contactsPage, &sharesPage};
}

MainFrame::~MainFrame() { OnDestroy(); }

bool MainFrame::Create(const QString& title, const QRect& rect) {
  setWindowTitle(title);
  setFont(BodyFont());
  move(rect.topLeft());
  ResizeOuter(this, rect.size(), false);
  // The minimum tracking size covers the frame, as the outer size does.
  QMargins frame = FrameMargins(this);
  setMinimumSize(QSize(Scaled(760), Scaled(520)).shrunkBy(frame));
  return OnCreate();
}

bool MainFrame::OnCreate() {
  setWindowIcon(AppIcon());
  rail.setParent(this);
  // The fixed height here is only a start; Layout stretches the rail to the window's height.
  rail.setGeometry(0, 0, Scaled(76), Scaled(660));
  rail.onSelect = [this](int i) { ShowPage(i); };
  rail.onSettings = [this] { OpenSettings(); };
  for (QWidget* page : pages) {
    page->setParent(this);
    page->setGeometry(RectLTRB(Scaled(76), 0, Scaled(980), Scaled(660)));
  }
  // Badge 0 is the messages entry; the count is also kept in unreadCount.
  messagesPage.onUnreadChanged = [this](int count) {
    unreadCount = count;
    rail.badges[0] = count;
    rail.update();
  };
  WireChatTools(messagesPage);
  // Shows the messages page directly rather than through ShowPage, so that it can also mark the
  // rail entry selected, announce the change to accessibility and then open the chosen
  // conversation.
  contactsPage.onOpenChat = [this](const std::string& key, const QString& title) {
    rail.selected = 0;
    rail.update();
    AnnounceSelection(&rail);
    messagesPage.show();
    contactsPage.hide();
    sharesPage.hide();
    currentPage = 0;
    if (started) messagesPage.Reload();
    Layout();
    messagesPage.OpenConversation(key, title);
    // The clicked button went with its page; the user's next keys are the
    // message, not a search.
    messagesPage.inputBox->setFocus(Qt::OtherFocusReason);
  };
  messagesPage.show();
  contactsPage.hide();
  sharesPage.hide();
  currentPage = 0;
  rail.selected = 0;
  rail.show();
  rail.update();
  Layout();
  // The frame keeps the keyboard focus itself when it opens; Qt would give
  // it to the first control (the search box) on activation.
  setFocus(Qt::OtherFocusReason);

  // Both the work and the completion hold these shared objects, so the completion reads what the
  // worker wrote.
  auto session = std::make_shared<kp::SessionState>();
  auto profile = std::make_shared<kp::MyProfile>();
  RunAsync(
      this,
      [session, profile] {
        // Start comes before SessionState; a failing GetMyProfile leaves the profile empty rather
        // than ending the work.
        kp::Agent().Start();
        *session = kp::Agent().SessionState();
        try {
          *profile = kp::Agent().GetMyProfile();
        } catch (...) {
          // The avatar then comes from the session.
        }
      },
      [this, session, profile] { OnStarted(*session, *profile); }, [](const std::string&) {});
  return true;
}

void MainFrame::OnStarted(const kp::SessionState& session, const kp::MyProfile& profile) {
  // From here ShowPage and onOpenChat reload the page they show.
  started = true;
  ownUserId = session.user_id;
  // Prefers the profile's avatar; an empty one falls back to the session's.
  kp::Bytes avatar = profile.avatar.empty() ? session.avatar : profile.avatar;
  SetAvatar(avatar);
  messagesPage.StartStartupQuiet();
  // The subscription's messages come back as WM_APP_CHAT_MESSAGE events, handled in event().
  kp::Agent().StartSubscription(this, WM_APP_CHAT_MESSAGE);
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray = new QSystemTrayIcon(AppIcon(), this);
    tray->setToolTip(QStringLiteral("禾汀 Tovari"));
    // The lambda holds the frame through a QPointer, which is null once the frame is destroyed.
    QPointer<QObject> self(this);
    connect(tray, &QSystemTrayIcon::activated, this, [self](QSystemTrayIcon::ActivationReason r) {
      PostToWindow(self, new TrayEvent(r));
    });
    tray->show();
    // Records whether the icon actually shows; OnChatMessage pops a balloon only then.
    trayAdded = tray->isVisible();
  }
  // Every 5000 ms timerEvent matches this timer's id and polls again.
  badgeTimer.start(5000, this);
  PollFriendRequests();
  ReloadCurrent();
}

void MainFrame::SetAvatar(const kp::Bytes& avatar) {
  rail.avatar = avatar;
  rail.update();
  messagesPage.SetMyAvatar(avatar, ownUserId);
}

void MainFrame::Layout() {
  // Uses the current size, so it must run after each resize and page change.
  const int railWidth = Scaled(76);
  rail.setGeometry(0, 0, railWidth, height());
  for (QWidget* page : pages) page->setGeometry(RectLTRB(railWidth, 0, width(), height()));
}

void MainFrame::ReloadCurrent() {
  if (currentPage == 0) messagesPage.Reload();
  if (currentPage == 1) contactsPage.Reload();
  if (currentPage == 2) sharesPage.Reload();
}

void MainFrame::ShowPage(int index) {
  // Indices outside 0 to 2 do nothing.
  if (index < 0 || index > 2) return;
  for (int i = 0; i < 3; i++) pages[i]->setVisible(i == index);
  currentPage = index;
  if (started) ReloadCurrent();
  Layout();
}

void MainFrame::OpenSettings() {
  SettingsDialog dlg;
  dlg.RunModal(420, 460, QStringLiteral("设置"), this);
  // The close is posted, so it runs from the event loop after the dialog and the message box have
  // returned.
  if (dlg.loggedOut) {
    ShowMessage(this, QStringLiteral("已退出，请重启程序重新登录"));
    QPointer<QObject> self(this);
    PostToUI(self, [this] { close(); });
    return;
  }
  // Reads the profile again after the dialog; an empty avatar keeps the one shown.
  auto profile = std::make_shared<kp::MyProfile>();
  RunAsync(
      this,
      [profile] {
        try {
          *profile = kp::Agent().GetMyProfile();
        } catch (...) {
        }
      },
      [this, profile] {
        if (!profile->avatar.empty()) SetAvatar(profile->avatar);
      },
      [](const std::string&) {});
}

void MainFrame::PollFriendRequests() {
  auto count = std::make_shared<int>(0);
  // An empty optional means ListFriends threw; the completion then updates only the badge.
  auto friendIds = std::make_shared<std::optional<std::set<std::string>>>();
  RunAsync(
      this,
      [count, friendIds] {
        *count = static_cast<int>(kp::Agent().ListFriendRequests().size());
        // No event tells of a friend gained elsewhere (a request this user
        // sent, accepted by the other): the poll looks at the friends too.
        try {
          std::set<std::string> ids;
          for (const kp::UserSummary& f : kp::Agent().ListFriends()) ids.insert(f.user_id);
          *friendIds = std::move(ids);
        } catch (const std::exception&) {
          // The badge still counts; the pages stay as they are.
        }
      },
      [this, count, friendIds] {
        friendRequestCount = *count;
        rail.badges[1] = *count;
        rail.update();
        if (*friendIds) OnFriendsPolled(**friendIds);
      },
      [](const std::string&) {});
}

void MainFrame::OnFriendsPolled(const std::set<std::string>& ids) {
  // Refreshes contacts only when that page is shown, has loaded once and lists a different set of
  // friends.
  if (currentPage == 1 && contactsPage.reloadsDone > 0) {
    std::set<std::string> shown;
    for (const kp::UserSummary& f : contactsPage.friends) shown.insert(f.user_id);
    if (shown != ids) contactsPage.Refresh();
  }
  if (currentPage == 0 && messagesPage.firstLoadDone) {
    std::set<std::string> shown;
    for (const ConversationEntry& e : messagesPage.conversations)
      if (e.key.rfind("user:", 0) == 0) shown.insert(e.key.substr(5));
    if (shown != ids) messagesPage.Reload();
  }
}

void MainFrame::timerEvent(QTimerEvent* ev) {
  if (ev->timerId() == badgeTimer.timerId()) PollFriendRequests();
  QWidget::timerEvent(ev);
}

void MainFrame::resizeEvent(QResizeEvent* ev) {
  QWidget::resizeEvent(ev);
  Layout();
}

bool MainFrame::event(QEvent* ev) {
  if (OnAppInvoke(ev)) return true;
  if (ev->type() == static_cast<QEvent::Type>(WM_APP_CHAT_MESSAGE)) {
    // The message is moved out of the event, which keeps an empty pointer.
    OnChatMessage(std::move(static_cast<kp::ChatMessageEvent*>(ev)->message));
    return true;
  }
  if (ev->type() == static_cast<QEvent::Type>(WM_APP_TRAY)) {
    OnTrayNotify(static_cast<TrayEvent*>(ev)->reason);
    return true;
  }
  return QWidget::event(ev);
}

void MainFrame::OnChatMessage(std::unique_ptr<kp::ChatMessage> m) {
  if (!m) return;
  bool notify = messagesPage.OnIncomingMessage(*m);
  // No balloon when the messages page asks for none or the window is active.
  if (!notify || isActiveWindow()) return;
  QString preview;
  if (m->type == "image")
    preview = QStringLiteral("[图片]");
  else if (m->type == "file")
    preview = QStringLiteral("[文件] ") + Utf8ToCString(m->file_name);
  else
    preview = Utf8ToCString(m->body);
  // The preview is cut to 255 characters.
  if (tray && trayAdded)
    tray->showMessage(QStringLiteral("禾汀 新消息"), preview.left(255),
                      QSystemTrayIcon::Information);
}

void MainFrame::OnTrayNotify(QSystemTrayIcon::ActivationReason reason) {
  // Only a single click or a double click on the icon brings the window back.
  if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
  show();
  raise();
  activateWindow();
}

void MainFrame::OnDestroy() {
  // The poll timer stops first, so no new poll starts while the frame is torn down; the agent link
  // closes last.
  badgeTimer.stop();
  if (tray) {
    tray->hide();
    delete tray;
    tray = nullptr;
    trayAdded = false;
  }
  kp::Agent().Close();
}
