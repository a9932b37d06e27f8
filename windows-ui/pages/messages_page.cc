/*
 * Builds and drives the messages page: a searchable conversation list on the left, and on the
 * right the open conversation's messages and an input area with tool buttons, all placed by Layout
 * from two draggable sizes. Reload fetches the session, friends and groups off the UI thread.
 * RebuildConversations sorts them into conversations, and ApplyFilter derives
 * visibleConversations, which the list rows index by position. Choosing a row calls
 * ShowConversation, which swaps drafts, empties messages and calls LoadHistory; OnHistoryLoaded
 * then merges the reply with messages pushed in the meantime. OnIncomingMessage files every pushed
 * message as a preview, an unread mark or a new row, while generation counters drop stale answers
 * and the seenIds and shownIds sets keep duplicates out.
 */
#include "pages/messages_page.h"

#include <QFile>
#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <QTimerEvent>
#include <algorithm>
#include <memory>

#include "agent/agent_client.h"
#include "pages/chat_glyphs.h"
#include "pages/message_delegate.h"
#include "widgets/choose_file.h"
#include "widgets/click_list_box.h"
#include "widgets/colors.h"
#include "widgets/cue_banner.h"
#include "widgets/fonts.h"
#include "widgets/list_accessible.h"
#include "widgets/list_fill.h"
#include "widgets/message_box.h"
#include "widgets/plain_label.h"
#include "widgets/scale.h"
#include "widgets/text.h"
#include "widgets/window_geometry.h"
#include "widgets/worker.h"

namespace {

// Lower-cases A-Z only, as the list's search and sort do.
QString FoldAscii(const QString& s) {
  QString out = s;
  // Adding 32 maps 'A' (65) to 'a' (97); every other character, non-ASCII letters included, is
  // left as it is.
  for (QChar& c : out)
    if (c >= 'A' && c <= 'Z') c = QChar(c.unicode() + 32);
  return out;
}

// Object names take the form "id3001", built from the numeric ids given in this file (3001 to
// 3011).
void SetId(QWidget* w, int id) { w->setObjectName(QStringLiteral("id%1").arg(id)); }

// Both lists are made here so that they share the same owner-drawn, single-selection, left-button
// setup.
QListWidget* MakeList(QWidget* parent, int id) {
  auto* list = new QListWidget(parent);
  SetId(list, id);
  PrepareOwnerDrawnList(list);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  TakeLeftButtonOnly(list);
  return list;
}

}  // namespace

std::pair<std::string, std::string> ParseConversationKey(const std::string& key) {
  // rfind with start 0 can only match at position 0, so this is a prefix test: "group:g1" gives
  // ("group", "g1"), while "x:group:1" falls through to ("user", "x:group:1").
  if (key.rfind("group:", 0) == 0) return {"group", key.substr(6)};
  if (key.rfind("user:", 0) == 0) return {"user", key.substr(5)};
  return {"user", key};
}

QString PreviewText(const kp::ChatMessage& m) {
  if (m.type == "image") return QStringLiteral("[图片]");
  if (m.type == "file") return QStringLiteral("[文件] ") + Utf8ToCString(m.file_name);
  QString s = Utf8ToCString(m.body);
  // Line breaks become single spaces: "two\r\nwords" first loses the \r, then its \n turns into a
  // space, giving "two words".
  s.remove(QChar('\r'));
  s.replace(QChar('\n'), QChar(' '));
  // Cut after 24 whole characters: never inside an emoji or a surrogate pair.
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, s);
  int kept = 0;
  // Each toNextBoundary step moves past one whole grapheme, and it returns -1 at the end, which
  // stops the loop early. kept is the position after the 24th grapheme. For 23 'x' followed by two
  // emoji, the 24th grapheme is the first emoji (a surrogate pair), so kept is 25 code units.
  for (int i = 0; i < 24 && graphemes.toNextBoundary() > 0; i++) kept = graphemes.position();
  // A text of 24 graphemes or fewer ends with kept equal to its size and gets no ellipsis; an
  // empty text leaves kept at 0 and is returned as is.
  if (kept > 0 && kept < s.size()) s = s.left(kept) + QStringLiteral("…");
  return s;
}

QString MessagesPage::AccessibleText(const kp::ChatMessage& m) const {
  QString what;
  if (m.type == "image")
    what = QStringLiteral("[图片]");
  else if (m.type == "file")
    what = QStringLiteral("[文件] ") + Utf8ToCString(m.file_name);
  else
    what = Utf8ToCString(m.body);
  // Unlike PreviewText, the body is given whole, line breaks included, and is prefixed by the
  // sender's display name.
  return DisplayName(m.sender_id) + QStringLiteral("：") + what;
}

MessagesPage::MessagesPage(QWidget* parent) : QWidget(parent) {
  setFont(BodyFont());
  searchBox = new QLineEdit(this);
  SetId(searchBox, 3001);
  searchBox->setFont(BodyFont());
  SetCueBanner(searchBox, QStringLiteral("搜索联系人 / 群"));
  conversationList = MakeList(this, 3002);
  titleLabel = PlainLabel(QString(), this);
  SetId(titleLabel, 3003);
  titleLabel->setFont(TitleFont());
  titleLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QPalette pal = titleLabel->palette();
  pal.setColor(QPalette::WindowText, QColor::fromRgb(kTextColor));
  titleLabel->setPalette(pal);
  chatInfoButton = new QPushButton(QStringLiteral("…"), this);
  SetId(chatInfoButton, 3011);
  chatInfoButton->setFont(TitleFont());
  // Reached by Tab, not taken by a click.
  chatInfoButton->setFocusPolicy(Qt::TabFocus);
  // "…" says nothing to a screen reader.
  chatInfoButton->setAccessibleName(QStringLiteral("聊天信息"));
  messageList = MakeList(this, 3004);
  messageList->setFocusPolicy(Qt::TabFocus);
  inputBox = new ChatEdit(this);
  SetId(inputBox, 3005);
  inputBox->setFont(BodyFont());
  inputBox->SetCueBanner(QStringLiteral("输入消息…（回车发送，Shift+回车换行）"));
  // Enter calls SendText; Shift+Enter stays a line break in the box, as the page's tests check.
  inputBox->onEnter = [this] { SendText(); };
  emojiButton = new ToolButton(kEmojiGlyph, QStringLiteral("表情"), this);
  imageButton = new ToolButton(kImageGlyph, QStringLiteral("图片"), this);
  fileButton = new ToolButton(kAttachGlyph, QStringLiteral("文件"), this);
  screenshotButton = new ToolButton(kScreenshotGlyph, QStringLiteral("截图"), this);
  sendButton = new ToolButton(0, QStringLiteral("发送"), this);
  // Each button's id is used twice, as its object name and as the argument to OnToolButton, whose
  // switch uses the same numbers; changing an id here means changing it there too.
  const std::pair<QPushButton*, int> buttons[] = {{sendButton, 3006},     {emojiButton, 3007},
                                                  {imageButton, 3008},    {fileButton, 3009},
                                                  {screenshotButton, 3010}, {chatInfoButton, 3011}};
  for (auto [button, id] : buttons) {
    SetId(button, id);
    connect(button, &QPushButton::clicked, this, [this, id = id] { OnToolButton(id); });
  }

  // Screen-reader names are looked up by row index in visibleConversations and messages; a row
  // past a vector's end gets an empty name instead of reading out of range.
  NameListRows(conversationList, [this](int row) {
    return row >= 0 && row < static_cast<int>(visibleConversations.size()) ? visibleConversations[row].name
                                                                          : QString();
  });
  NameListRows(messageList, [this](int row) {
    return row >= 0 && row < static_cast<int>(messages.size()) ? AccessibleText(messages[row]) : QString();
  });
  // One delegate per list, with the flag set only for the message list.
  conversationList->setItemDelegate(new MessageDelegate(this, false));
  messageList->setItemDelegate(new MessageDelegate(this, true));
  connect(searchBox, &QLineEdit::textChanged, this, [this] { ApplyFilter(); });
  // Only a change of the selection opens a row: the current row alone also
  // moves when the list takes the keyboard focus (Tab, window activation).
  connect(conversationList->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    const QModelIndexList rows = conversationList->selectionModel()->selectedRows();
    // A cleared or empty selection yields no rows and opens nothing.
    if (rows.size() != 1) return;
    const int row = rows.front().row();
    if (row < 0 || row >= static_cast<int>(visibleConversations.size())) return;
    const ConversationEntry e = visibleConversations[row];
    ShowConversation(e.key, e.name);
  });
  // A row clicked or activated (Enter) opens and hands the keyboard to the
  // input box; arrowing through the list leaves it in the list.
  for (auto signal : {&QListWidget::itemClicked, &QListWidget::itemActivated})
    connect(conversationList, signal, this, [this](QListWidgetItem* item) {
      // The item is mapped back to its row, and the row is checked against visibleConversations,
      // since the items are empty and only their position ties them to a conversation.
      const int row = conversationList->row(item);
      if (row < 0 || row >= static_cast<int>(visibleConversations.size())) return;
      const ConversationEntry e = visibleConversations[row];
      OpenConversation(e.key, e.name);
    });
  // Any message row can be double-clicked; SaveAttachment returns at once for rows that are
  // neither files nor images.
  connect(messageList, &QListWidget::itemDoubleClicked, this, [this] { SaveAttachment(); });

  listWidth = Scaled(268);
  inputHeight = Scaled(116);
  listSplitter.Create(this, 0);
  listSplitter.onDrag = [this](int delta) {
    // A positive delta widens the list, and the result is held between Scaled(160) and
    // Scaled(520); for example, 268 plus a drag of 300 stops at the Scaled(520) bound.
    listWidth = std::clamp(listWidth + delta, Scaled(160), Scaled(520));
    Layout();
    update();
  };
  inputSplitter.Create(this, 1);
  inputSplitter.onDrag = [this](int delta) {
    // The input splitter sits above the input box, so dragging it down (positive delta) makes
    // inputHeight smaller; the range is Scaled(70) to Scaled(400).
    inputHeight = std::clamp(inputHeight - delta, Scaled(70), Scaled(400));
    Layout();
    update();
  };
  Layout();
}

void MessagesPage::Layout() {
  // searchBox is the first control the constructor makes, so while it is null none of the others
  // exist yet and there is nothing to place.
  if (!searchBox) return;
  const int W = width(), H = height();
  // A zero width or height falls back to the constructor's defaults.
  const int L = listWidth > 0 ? listWidth : Scaled(268);
  const int I = inputHeight > 0 ? inputHeight : Scaled(116);
  // Half the splitter thickness: the list splitter below is 2 * s6h + 1 wide, centred on the
  // list's right edge at x = L.
  const int s6h = Scaled(6) / 2;
  searchBox->setGeometry(Scaled(8), Scaled(8), L - Scaled(16), Scaled(28));
  conversationList->setGeometry(0, Scaled(44), L, H - Scaled(44));
  titleLabel->setGeometry(L + Scaled(12) + 1, Scaled(10), W - Scaled(48) - L - Scaled(12) - 1,
                          Scaled(30));
  chatInfoButton->setGeometry(W - Scaled(44), Scaled(8), Scaled(36), Scaled(30));
  // The input area's frame runs from just right of the list to Scaled(12) short of the page's
  // right edge, with its bottom Scaled(10) above the page's bottom and a height of I; the edit box
  // and tool row below sit inside it.
  inputBoxRect = RectLTRB(L + Scaled(12) + 1, H - Scaled(10) - I, W - Scaled(12), H - Scaled(10));
  const int inputLeft = L + Scaled(22) + 1;
  // The edit box leaves Scaled(50) of the area's height free for the tool row, whose buttons sit
  // Scaled(50) above the page's bottom.
  inputBox->setGeometry(inputLeft, H - Scaled(10) - I + Scaled(8),
                        W - Scaled(22) - inputLeft, I - Scaled(50));
  ToolButton* tools[] = {emojiButton, imageButton, fileButton, screenshotButton};
  // The buttons are Scaled(36) apart and Scaled(34) wide, so neighbouring buttons have a small gap
  // between them.
  for (int i = 0; i < 4; i++)
    tools[i]->setGeometry(L + Scaled(20) + 1 + i * Scaled(36), H - Scaled(50), Scaled(34),
                          Scaled(32));
  sendButton->setGeometry(W - Scaled(92), H - Scaled(50), Scaled(72), Scaled(32));
  // The list fills the height from Scaled(48) down to the input splitter. Taking each Scaled(n) as
  // n, with H = 600 and I = 116, that is 600 - 10 - 116 - 6 - 48 = 420.
  messageList->setGeometry(L + 1, Scaled(48), W - L - 1,
                           H - Scaled(10) - I - Scaled(6) - Scaled(48));
  listSplitter.setGeometry(L - s6h, 0, 2 * s6h + 1, H);
  // Both splitters overlap the widgets next to them, so they are raised to stay on top and keep
  // receiving the drag.
  listSplitter.raise();
  inputSplitter.setGeometry(L + 1 + Scaled(12), H - Scaled(10) - I - Scaled(6),
                            W - Scaled(12) - (L + 1) - Scaled(12), Scaled(6));
  inputSplitter.raise();
}

void MessagesPage::resizeEvent(QResizeEvent* ev) {
  QWidget::resizeEvent(ev);
  Layout();
}

void MessagesPage::Reload() {
  reloads++;
  // Reloads may finish out of order: only the newest one's answer is used.
  const int generation = reloads;
  // The worker lambda fills these results and the completion lambda reads them. Both hold the
  // shared pointers, so the results live until the last of the two is done.
  auto session = std::make_shared<kp::SessionState>();
  auto friends = std::make_shared<std::vector<kp::UserSummary>>();
  auto groups = std::make_shared<std::vector<kp::Group>>();
  RunAsync(
      this,
      [session, friends, groups] {
        *session = kp::Agent().SessionState();
        *friends = kp::Agent().ListFriends();
        *groups = kp::Agent().ListGroups();
      },
      [this, generation, session, friends, groups] {
        // An older reload that finishes after a newer one has started sees generation != reloads
        // and is dropped. Failures are ignored, which leaves the list as it was.
        if (generation == reloads) RebuildConversations(*session, *friends, *groups);
      },
      [](const std::string&) {});
}

void MessagesPage::RebuildConversations(const kp::SessionState& session,
                                        const std::vector<kp::UserSummary>& friends,
                                        const std::vector<kp::Group>& groups) {
  myUserId = session.user_id;
  // names and avatars are rebuilt from scratch, and the own avatar from SetMyAvatar is put back
  // first so that it survives each rebuild.
  names.clear();
  avatars.clear();
  conversations.clear();
  if (!myAvatar.empty()) avatars[myUserId] = myAvatar;
  for (const kp::UserSummary& f : friends) {
    QString name = Utf8ToCString(f.display_name);
    conversations.push_back({"user:" + f.user_id, name, f.avatar});
    names[f.user_id] = name;
    avatars[f.user_id] = f.avatar;
  }
  for (const kp::Group& g : groups) {
    conversations.push_back({"group:" + g.group_id, QStringLiteral("[群] ") + Utf8ToCString(g.name), {}});
    // Groups run after friends, so a group's member name overwrites a friend's display name for
    // the same user, and a later group overwrites an earlier one.
    for (const kp::GroupMember& m : g.members) names[m.user_id] = Utf8ToCString(m.display_name);
  }
  // Group names carry their "[群] " prefix into the sort. '[' (0x5B) sorts after digits but before
  // lower-case letters and CJK, which is why the tests find the group in row 0 and bob in row 1.
  std::sort(conversations.begin(), conversations.end(),
            [](const ConversationEntry& a, const ConversationEntry& b) {
              return FoldAscii(a.name) < FoldAscii(b.name);
            });
  // The open conversation's title follows its row (a group renamed); a
  // listed key may ask for a reload again once it is gone (a group left).
  for (const ConversationEntry& e : conversations) {
    // A key that is listed leaves unlistedAsked, so that if it disappears later a push for it can
    // ask for one more reload.
    unlistedAsked.erase(e.key);
    if (e.key == currentKey && e.name != currentTitle) {
      currentTitle = e.name;
      titleLabel->setText(currentTitle);
    }
  }
  ApplyFilter();
  // Only the first load fetches a preview for every row; rows added by later reloads get their
  // previews from pushes alone.
  if (!firstLoadDone) {
    firstLoadDone = true;
    for (const ConversationEntry& e : conversations) FetchPreview(e.key);
  }
  // With nothing open, the first visible row opens without taking the focus; with a search active,
  // that is the first match.
  if (currentKey.empty() && !visibleConversations.empty()) {
    const ConversationEntry first = visibleConversations[0];
    ShowConversation(first.key, first.name);
  }
}

void MessagesPage::ApplyFilter() {
  const QString q = FoldAscii(searchBox->text());
  visibleConversations.clear();
  for (const ConversationEntry& e : conversations)
    if (q.isEmpty() || FoldAscii(e.name).contains(q)) visibleConversations.push_back(e);
  // The rows are empty items, and the row index is their only link to visibleConversations, so the
  // item count must equal the vector's size.
  RefillEmptyItems(conversationList, visibleConversations.size());
  MarkOpenRow();
}

void MessagesPage::MarkOpenRow() {
  // The list marks the open conversation, however it was opened, and keeps
  // it marked when it is refilled.
  const QSignalBlocker quiet(conversationList->selectionModel());
  // Clearing first leaves no row selected when the open conversation is filtered out of view.
  conversationList->clearSelection();
  for (size_t i = 0; i < visibleConversations.size(); i++)
    if (!currentKey.empty() && visibleConversations[i].key == currentKey)
      conversationList->setCurrentRow(static_cast<int>(i));
}

void MessagesPage::OpenConversation(const std::string& key, const QString& title) {
  ShowConversation(key, title);
  // What the user types next goes into this conversation's box.
  inputBox->setFocus(Qt::OtherFocusReason);
}

void MessagesPage::ShowConversation(const std::string& key, const QString& title) {
  // Reopening the conversation that is already open keeps its draft and messages, but it still
  // refreshes the title and the unread mark and reloads the history.
  if (key != currentKey) {
    // Each conversation keeps its own draft.
    if (!currentKey.empty()) {
      const QString draft = inputBox->toPlainText();
      // An empty draft removes its entry, so drafts only ever holds text.
      if (draft.isEmpty())
        drafts.erase(currentKey);
      else
        drafts[currentKey] = draft;
    }
    auto d = drafts.find(key);
    inputBox->setPlainText(d == drafts.end() ? QString() : d->second);
    inputBox->moveCursor(QTextCursor::End);
    // What shows until the history comes is only what arrives for this one.
    messages.clear();
    RefillMessages();
  }
  currentKey = key;
  MarkOpenRow();
  currentTitle = title;
  titleLabel->setText(title);
  // erase returns 1 only when the key was unread; only then is the list repainted and the new
  // count reported.
  if (unreadKeys.erase(key)) {
    conversationList->viewport()->update();
    if (onUnreadChanged) onUnreadChanged(static_cast<int>(unreadKeys.size()));
  }
  LoadHistory();
}

void MessagesPage::LoadHistory() {
  // key is captured by value because the reply is checked against it later, when currentKey may
  // have moved on.
  const std::string key = currentKey;
  // Every call takes a new generation, so only the latest call's answer is used, even when two
  // calls ask for the same key.
  const int generation = ++historyLoads;
  auto history = std::make_shared<std::vector<kp::ChatMessage>>();
  RunAsync(
      this, [key, history] { *history = kp::Agent().GetConversation(key); },
      [this, key, generation, history] {
        if (generation == historyLoads) OnHistoryLoaded(key, std::move(*history));
      },
      [](const std::string&) {});
}

void MessagesPage::OnHistoryLoaded(const std::string& key, std::vector<kp::ChatMessage> history) {
  // After ApplyChatInfo clears currentKey, the latest reply still passes the generation check but
  // fails here, because its key is no longer open.
  if (key != currentKey) return;
  historiesApplied++;
  // Messages pushed while the reply was on its way stay, in seq order.
  std::set<std::string> ids;
  for (const kp::ChatMessage& m : history)
    if (!m.id.empty()) ids.insert(m.id);
  // A local message whose id is in the reply gives way to the reply's copy, and id-less ones are
  // always kept. For example, local {live-1} with reply {a, b, c} gives {a, b, c, live-1}.
  for (kp::ChatMessage& m : messages)
    if (m.id.empty() || !ids.count(m.id)) history.push_back(std::move(m));
  // stable_sort keeps messages with equal seq in their order: reply first, then local.
  std::stable_sort(history.begin(), history.end(),
                   [](const kp::ChatMessage& a, const kp::ChatMessage& b) { return a.seq < b.seq; });
  messages = std::move(history);
  for (const kp::ChatMessage& m : messages)
    if (!m.id.empty()) seenIds.insert(m.id);
  // After the sort, the last message has the highest seq, so the preview shows the newest one.
  if (!messages.empty()) NotePreview(key, messages.back());
  RefillMessages();
}

void MessagesPage::RefillMessages() {
  // heights are kept per row, so any refill drops them; shownIds is rebuilt to match messages
  // exactly.
  heights.clear();
  shownIds.clear();
  for (const kp::ChatMessage& m : messages)
    if (!m.id.empty()) shownIds.insert(m.id);
  RefillEmptyItems(messageList, messages.size());
  ScrollToEnd();
}

void MessagesPage::ScrollToEnd() {
  // One scroll for a burst: scrollToBottom lays the whole list out first.
  if (messageList->count() > 0 && !scrollTimer.isActive()) scrollTimer.start(0, this);
}

void MessagesPage::NotePreview(const std::string& key, const kp::ChatMessage& m) {
  // Pushes and fetches arrive in any order; the newest message wins.
  auto seq = previewSeqs.find(key);
  // Only a strictly older seq loses, so an equal seq rewrites the text. With 1000 stored, a seq of
  // 652 is ignored and 1001 replaces it.
  if (seq != previewSeqs.end() && seq->second > m.seq) return;
  previewSeqs[key] = m.seq;
  previews[key] = PreviewText(m);
}

void MessagesPage::FetchPreview(const std::string& key) {
  // insert fails while a fetch for key is in flight, so each key has at most one fetch running.
  if (!previewsPending.insert(key).second) return;
  auto history = std::make_shared<std::vector<kp::ChatMessage>>();
  RunAsync(
      this, [key, history] { *history = kp::Agent().GetConversation(key); },
      [this, key, history] {
        previewsPending.erase(key);
        // Fetched ids go into seenIds so that a replayed push of them is not counted as unread.
        // They do not go into shownIds, so the open conversation can still show them.
        for (const kp::ChatMessage& m : *history)
          if (!m.id.empty()) seenIds.insert(m.id);
        if (history->empty())
          previews.try_emplace(key);
        else
          NotePreview(key, history->back());
        conversationList->viewport()->update();
      },
      [this, key](const std::string&) { previewsPending.erase(key); });
}

bool MessagesPage::OnIncomingMessage(const kp::ChatMessage& m) {
  std::string key;
  // Group messages are filed under the group. A one-to-one message the user sent, pushed back by
  // the agent, is filed under its target, and any other under its sender; alice's message to bob
  // gives "user:bob" on alice's page.
  if (m.target_type == "group")
    key = "group:" + m.target_id;
  else if (m.sender_id == myUserId)
    key = "user:" + m.target_id;
  else
    key = "user:" + m.sender_id;
  NotePreview(key, m);
  // A conversation without a row (a group just made, a new friend) is
  // listed by a reload, asked once for it.
  if (firstLoadDone &&
      std::none_of(conversations.begin(), conversations.end(),
                   [&](const ConversationEntry& e) { return e.key == key; }) &&
      unlistedAsked.insert(key).second)
    Reload();
  const bool duplicate = !m.id.empty() && seenIds.count(m.id) > 0;
  if (!m.id.empty()) seenIds.insert(m.id);
  // Only a message that is new, from someone else and outside the startup quiet time counts as
  // notifying.
  const bool notify = !duplicate && m.sender_id != myUserId && !startupQuiet;
  // Outside the open conversation, the message can only set an unread mark; inside it, shownIds
  // lets each id be appended at most once.
  if (key != currentKey) {
    if (notify) {
      unreadKeys.insert(key);
      if (onUnreadChanged) onUnreadChanged(static_cast<int>(unreadKeys.size()));
    }
  } else if (m.id.empty() || shownIds.insert(m.id).second) {
    // Known from a preview fetch is not the same as shown here.
    messages.push_back(m);
    // Adding one empty item instead of refilling keeps the row heights already measured.
    messageList->addItem(QString());
    ScrollToEnd();
  }
  // Only the conversation's own row changed.
  for (size_t i = 0; i < visibleConversations.size(); i++)
    if (visibleConversations[i].key == key)
      conversationList->viewport()->update(conversationList->visualItemRect(conversationList->item(int(i))));
  return notify;
}

void MessagesPage::StartStartupQuiet() {
  startupQuiet = true;
  // QBasicTimer::start restarts a running timer, so calling this again restarts the 3 second
  // window.
  quietTimer.start(3000, this);
}

void MessagesPage::timerEvent(QTimerEvent* ev) {
  // Both timers are QBasicTimers, which repeat, so each one is stopped on its first tick to act
  // only once.
  if (ev->timerId() == quietTimer.timerId()) {
    startupQuiet = false;
    quietTimer.stop();
  }
  if (ev->timerId() == scrollTimer.timerId()) {
    scrollTimer.stop();
    if (messageList->count() > 0) messageList->scrollToBottom();
  }
  QWidget::timerEvent(ev);
}

void MessagesPage::SetMyAvatar(const kp::Bytes& avatar, const std::string& ownUserId) {
  myAvatar = avatar;
  // Once the session's id is known, it wins over ownUserId; before the first reload, ownUserId is
  // adopted instead.
  if (myUserId.empty()) myUserId = ownUserId;
  const std::string& id = myUserId.empty() ? ownUserId : myUserId;
  if (!id.empty()) avatars[id] = avatar;
  messageList->viewport()->update();
}

void MessagesPage::SendText() {
  // Because the text is trimmed, blanks alone send nothing and stay in the box.
  const QString text = inputBox->toPlainText().trimmed();
  if (text.isEmpty() || currentKey.empty()) return;
  auto [type, id] = ParseConversationKey(currentKey);
  std::string body = Utf16ToUtf8(text);
  // The message is not added to the list here; it appears when the agent pushes it back through
  // OnIncomingMessage.
  inputBox->clear();
  RunAsync(
      this, [type, id, body] { kp::Agent().SendMessage(type, id, body); }, [] {},
      [this](const std::string& e) { ShowMessageUtf8(this, e); });
}

void MessagesPage::InsertIntoInput(const QString& text) { inputBox->insertPlainText(text); }

bool MessagesPage::NeedConversation() {
  if (!currentKey.empty()) return true;
  ShowMessage(this, QStringLiteral("请先选择一个会话"));
  return false;
}

void MessagesPage::OnToolButton(int id) {
  switch (id) {
    case 3006:
      SendText();
      return;
    case 3007:
      if (openEmoji) openEmoji(emojiButton->mapToGlobal(QPoint(0, 0)));
      return;
    case 3008:
      // SendAttachment ignores an empty path, so a file chooser that returns none sends nothing.
      if (NeedConversation())
        SendAttachment(true, ChooseFile(this, QStringLiteral("选择图片"),
                                        {{QStringLiteral("图片"),
                                          QStringLiteral("*.png;*.jpg;*.jpeg;*.gif;*.bmp")}}));
      return;
    case 3009:
      if (NeedConversation())
        SendAttachment(false, ChooseFile(this, QStringLiteral("选择文件"),
                                         {{QStringLiteral("所有文件"), QStringLiteral("*.*")}}));
      return;
    case 3010:
      if (NeedConversation() && captureScreenshot) {
        std::u16string path = captureScreenshot();
        if (!path.empty()) SendAttachment(true, path);
      }
      return;
    case 3011:
      // openChatInfo returns its result directly, and that result is acted on at once.
      if (NeedConversation() && openChatInfo) ApplyChatInfo(openChatInfo(currentKey, currentTitle));
      return;
  }
}

void MessagesPage::ApplyChatInfo(const ChatInfoResult& r) {
  // Both flags set means the group was left. Clearing currentKey here also makes any history reply
  // still in flight fail the key check in OnHistoryLoaded.
  if (r.historyCleared && r.changed) {
    // The group was left: it is no longer the user's to show.
    currentKey.clear();
    currentTitle.clear();
    titleLabel->clear();
    messages.clear();
    RefillMessages();
  }
  // History cleared with the list unchanged: the open conversation is emptied and its history
  // asked for again.
  if (r.historyCleared && !r.changed) {
    messages.clear();
    RefillMessages();
    LoadHistory();
  }
  if (r.changed) Reload();
  // This runs last, so a conversation named by the dialog opens after any clearing above.
  if (!r.openKey.empty()) OpenConversation(r.openKey, r.openTitle);
}

void MessagesPage::SendAttachment(bool isImage, const std::u16string& path) {
  // As with text, nothing is added to the list here; the sent attachment shows once it is pushed
  // back.
  if (currentKey.empty() || path.empty()) return;
  auto [type, id] = ParseConversationKey(currentKey);
  RunAsync(
      this,
      [isImage, type, id, path] {
        if (isImage)
          kp::Agent().SendImage(type, id, path);
        else
          kp::Agent().SendFile(type, id, path);
      },
      [] {}, [this](const std::string& e) { ShowMessageUtf8(this, e); });
}

void MessagesPage::SaveAttachment() {
  // The current row is the one the double click landed on.
  const int index = messageList->currentRow();
  if (index < 0 || index >= static_cast<int>(messages.size())) return;
  const kp::ChatMessage& m = messages[index];
  if (m.type != "file" && m.type != "image") return;
  QString name = Utf8ToCString(m.file_name);
  if (name.isEmpty()) name = m.type == "image" ? QStringLiteral("image.jpg") : QStringLiteral("download");
  const QString path = ChooseSaveFile(this, QStringLiteral("保存到"), name);
  if (path.isEmpty()) return;
  // m refers into messages, which may be refilled before the download ends, so only copies go into
  // the lambdas.
  const std::string attachmentId = m.attachment_id;
  auto attachment = std::make_shared<kp::Attachment>();
  RunAsync(
      this, [attachmentId, attachment] { *attachment = kp::Agent().DownloadAttachment(attachmentId); },
      [this, attachment, path] {
        QFile out(path);
        const auto size = static_cast<qint64>(attachment->data.size());
        // The file counts as written only if opening succeeds, the whole write succeeds and the
        // flush succeeds.
        bool written = out.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                       out.write(reinterpret_cast<const char*>(attachment->data.data()), size) == size;
        // flush runs even after a failed open or write, and its result is combined with written.
        written = out.flush() && written;
        out.close();
        ShowMessage(this, written ? QStringLiteral("已保存")
                                  : QStringLiteral("无法写入文件：") + path);
      },
      [this](const std::string& e) { ShowMessageUtf8(this, e); });
}

void MessagesPage::FetchImage(const std::string& attachmentId) {
  // Nothing happens for an empty id, an image already held (even one with no bytes) or a download
  // in flight.
  if (attachmentId.empty() || images.count(attachmentId) || imagesPending.count(attachmentId))
    return;
  imagesPending.insert(attachmentId);
  auto attachment = std::make_shared<kp::Attachment>();
  RunAsync(
      this, [attachmentId, attachment] { *attachment = kp::Agent().DownloadAttachment(attachmentId); },
      [this, attachmentId, attachment] {
        // The bytes are stored even when empty. A failed download stores nothing, so a later call
        // tries again.
        images[attachmentId] = std::move(attachment->data);
        imagesPending.erase(attachmentId);
        messageList->viewport()->update();
      },
      [this, attachmentId](const std::string&) { imagesPending.erase(attachmentId); });
}

bool MessagesPage::event(QEvent* ev) {
  // Events that OnAppInvoke takes are consumed here; all others go on to QWidget.
  if (OnAppInvoke(ev)) return true;
  return QWidget::event(ev);
}
