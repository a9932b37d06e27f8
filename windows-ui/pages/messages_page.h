// The messages page: the conversation list on the left; on the right the
// open conversation's title, its messages, the input box and the tool
// buttons. Every agent request runs off the UI thread.
#pragma once

#include <QBasicTimer>
#include <QCache>
#include <QPixmap>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRect>
#include <QWidget>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/records.h"
#include "pages/chat_edit.h"
#include "pages/tool_button.h"
#include "widgets/splitter.h"

inline constexpr int IDT_STARTUP_QUIET = 7;

struct WrappedText;

// One row of the conversation list.
struct ConversationEntry {
  std::string key;  // "user:<id>" or "group:<id>"
  QString name;
  kp::Bytes avatar;  // empty for groups
};

// What the chat-info dialog did, for the page to act on.
struct ChatInfoResult {
  bool changed = false;         // the conversation list must be reloaded
  bool historyCleared = false;  // the open conversation's history changed
  std::string openKey;          // conversation to open afterwards, or empty
  QString openTitle;
};

// ("group", id) for "group:<id>", ("user", id) for "user:<id>", else
// ("user", key).
std::pair<std::string, std::string> ParseConversationKey(const std::string& key);
// The one-line preview of a message in the conversation list.
QString PreviewText(const kp::ChatMessage& m);
// "1.0 MB", "1023 B", "1.0 KB".
QString FormatSize(int64_t bytes);

class MessagesPage : public QWidget {
  Q_OBJECT

 public:
  explicit MessagesPage(QWidget* parent = nullptr);

  // Reloads session user, friends and groups and rebuilds the list.
  void Reload();
  // The user's own avatar, also under the own user id (ownUserId when the
  // page does not know it yet).
  void SetMyAvatar(const kp::Bytes& avatar, const std::string& ownUserId = {});
  // Files a pushed message; true when the user should be told.
  bool OnIncomingMessage(const kp::ChatMessage& m);
  // Opens the conversation with key under title, the input box focused.
  void OpenConversation(const std::string& key, const QString& title);
  // The same without moving the focus.
  void ShowConversation(const std::string& key, const QString& title);
  // No unread marks or notices until the quiet time started here ends.
  void StartStartupQuiet();

  void Layout();
  void ApplyFilter();
  void SendText();
  void SendAttachment(bool isImage, const std::u16string& path);
  void SaveAttachment();
  void FetchPreview(const std::string& key);
  void FetchImage(const std::string& attachmentId);
  void LoadHistory();

  // The sender's name: from names, else the id's first 6 bytes.
  QString DisplayName(const std::string& userId) const;
  // What the accessibility bus reads for a message row: sender and text.
  QString AccessibleText(const kp::ChatMessage& m) const;
  // Item height of a message for a list of width w.
  int MeasureMessage(const kp::ChatMessage& m, int w) const;
  void DrawConversationRow(QPainter& p, const QRect& r, int row, bool selected);
  void DrawMessage(QPainter& p, const QRect& r, int index);

  // Called with the number of unread conversations whenever it changes.
  std::function<void(int)> onUnreadChanged;
  // Hooks of the tool buttons whose windows live elsewhere: the emoji
  // popup (anchored at the button's top-left, screen coordinates), the
  // screenshot (path of the picture, empty when cancelled) and the
  // chat-info dialog. Unset hooks do nothing.
  std::function<void(QPoint anchor)> openEmoji;
  std::function<std::u16string()> captureScreenshot;
  std::function<ChatInfoResult(const std::string& key, const QString& title)> openChatInfo;
  // Acts on what the chat-info dialog did: reloads the list or the history,
  // then opens the conversation it names.
  void ApplyChatInfo(const ChatInfoResult& r);
  // Replaces the input box's selection with text (an emoji pick); undoable.
  void InsertIntoInput(const QString& text);

  QLineEdit* searchBox = nullptr;          // 3001
  QListWidget* conversationList = nullptr;  // 3002
  QLabel* titleLabel = nullptr;             // 3003
  QPushButton* chatInfoButton = nullptr;    // 3011
  QListWidget* messageList = nullptr;       // 3004
  ChatEdit* inputBox = nullptr;             // 3005
  ToolButton* sendButton = nullptr;         // 3006
  ToolButton* emojiButton = nullptr;        // 3007
  ToolButton* imageButton = nullptr;        // 3008
  ToolButton* fileButton = nullptr;         // 3009
  ToolButton* screenshotButton = nullptr;   // 3010

  std::map<std::string, kp::Bytes> images;
  std::set<std::string> imagesPending;
  std::map<std::string, QString> previews;
  std::map<std::string, int64_t> previewSeqs;  // seq of the message each preview shows
  std::map<std::string, QString> drafts;       // unsent text of conversations not open
  std::set<std::string> previewsPending;
  std::vector<ConversationEntry> conversations;
  std::vector<ConversationEntry> visibleConversations;
  std::vector<kp::ChatMessage> messages;
  std::set<std::string> unreadKeys;
  std::set<std::string> seenIds;
  std::set<std::string> shownIds;  // ids in messages
  bool startupQuiet = false;
  bool firstLoadDone = false;
  std::map<std::string, QString> names;
  std::map<std::string, kp::Bytes> avatars;
  std::string myUserId;
  std::string currentKey;
  QString currentTitle;
  QRect inputBoxRect;
  kp::Bytes myAvatar;
  Splitter listSplitter;
  Splitter inputSplitter;
  int listWidth = 0;
  int inputHeight = 0;
  int reloads = 0;  // Reload calls, for the frame's tests
  int historyLoads = 0;      // history requests made
  int historiesApplied = 0;  // history answers used, for tests
  // Item heights of the message list by row, for heightsWidth.
  std::vector<int> heights;
  int heightsWidth = 0;
  // Keys of pushed messages that had no row, each answered with one reload.
  std::set<std::string> unlistedAsked;

 protected:
  bool event(QEvent* ev) override;
  void timerEvent(QTimerEvent* ev) override;
  void resizeEvent(QResizeEvent* ev) override;
  void paintEvent(QPaintEvent* ev) override;

 private:
  void RebuildConversations(const kp::SessionState& session,
                            const std::vector<kp::UserSummary>& friends,
                            const std::vector<kp::Group>& groups);
  void OnHistoryLoaded(const std::string& key, std::vector<kp::ChatMessage> history);
  void RefillMessages();
  void MarkOpenRow();
  void ScrollToEnd();
  void NotePreview(const std::string& key, const kp::ChatMessage& m);
  // Shows "请先选择一个会话" and returns false when no conversation is open.
  bool NeedConversation();
  void OnToolButton(int id);

  // A text message's bubble as drawn, by id, list width, pixel ratio and side.
  struct Bubble {
    QSize size;
    QPixmap picture;
  };
  const Bubble* BubbleOf(const kp::ChatMessage& m, int listWidth, qreal dpr) const;
  static void PaintBubble(QPainter& p, const QRect& bubble, const WrappedText& t, bool own);

  QBasicTimer quietTimer;
  QBasicTimer scrollTimer;
  mutable QCache<QString, Bubble> bubbles{16 * 1024};  // cost in KiB
};
