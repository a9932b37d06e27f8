// The messages page inside the main frame, against a real agent for alice
// (the UI's) and one for bob, her friend, through a real kelpa-server.
#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGlyphRun>
#include <QRawFont>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QTest>
#include <QTextLayout>

#include "agent/agent_client.h"
#include "agent/agent_fixture.h"
#include "app/main_frame.h"
#include "dialogs/settings_dialog.h"
#include "testing/contacts_testing.h"
#include "testing/text_recorder.h"
#include "testing/ui_script.h"
#include "testing/ui_world.h"
#include "testing/peer_agent.h"
#include "widgets/fonts.h"
#include "widgets/scale.h"

using kp::testing::ChooserAnswers;
using kp::testing::Control;
using kp::testing::Type;
using kp::testing::UiScript;

namespace {

QString ShotPath(const char* name) {
  // The screenshot is only made when KELPA_UI_SHOT_DIR is set; an empty path tells the caller to
  // skip it.
  QString dir = qEnvironmentVariable("KELPA_UI_SHOT_DIR");
  return dir.isEmpty() ? QString() : dir + "/" + name;
}

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  // An unreadable file reads as empty, which then fails the byte comparison.
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

kp::ChatMessage Text(const std::string& id, const std::string& from, const std::string& to, const std::string& body,
                     int64_t seq, const std::string& targetType = "user") {
  // type is left at its default, which the page treats as text, since it is neither "image" nor
  // "file".
  kp::ChatMessage m;
  m.id = id;
  m.sender_id = from;
  m.target_type = targetType;
  m.target_id = to;
  m.body = body;
  m.seq = seq;
  return m;
}

// The texts drawn inside rect.
QStringList TextsIn(const kp::testing::TextRecorder& rec, const QRect& rect) {
  QStringList out;
  // A run counts as inside when its baseline's starting point lies in rect; the rest of its glyphs
  // may extend beyond it.
  for (const auto& run : rec.runs)
    if (rect.contains(run.baselineStart.toPoint())) out << run.text;
  return out;
}

}  // namespace

// Qt runs the private slots in the order they are declared, and the methods share one frame and
// one pair of agents, so later tests build on what earlier ones left (bob's conversation open, the
// group made).
class MessagesPageTest : public QObject {
  Q_OBJECT

  std::unique_ptr<kp::testing::UiWorld> world_;
  std::unique_ptr<kp::testing::PeerAgent> bob_;
  std::string alice_, bobId_;
  QPointer<MainFrame> frame_;
  MessagesPage* page_ = nullptr;

  std::string BobKey() const { return "user:" + bobId_; }
  bool HasMessage(const std::function<bool(const kp::ChatMessage&)>& pred) {
    for (const auto& m : page_->messages)
      if (pred(m)) return true;
    return false;
  }

 private slots:
  void initTestCase() {
    InitUiScale();
    // Alice's agent is the one the UI talks to through kp::Agent().
    world_ = std::make_unique<kp::testing::UiWorld>("alice", "Alice", "13800000001");
    alice_ = world_->userId();

    bob_ = world_->Friend("bob", "鲍勃", "13800000002");
    bobId_ = bob_->id;
    // History that is there before the page opens.
    for (const char* body : {"第一条", "second", "第三条"})
      bob_->Ok("SendMessage", {{"target_type", "user"}, {"target_id", alice_}, {"body", body}});

    frame_ = kp::testing::ShownFrame();
    page_ = &frame_->messagesPage;
    // The frame has started only once its first load is under way; the wait allows up to 20 s.
    QVERIFY(QTest::qWaitFor([&] { return frame_->started; }, 20000));
  }

  void cleanupTestCase() {
    // The frame goes first, then bob's agent, then the world both of them run in.
    delete frame_.data();
    bob_.reset();
    world_.reset();
  }

  void opensTheOnlyFriendWithHistoryInSeqOrder() {
    // The first load opens the first row: bob, whose three messages arrive.
    QVERIFY(QTest::qWaitFor([&] { return page_->messages.size() >= 3; }, 20000));
    // Bob is the only friend, so the first rebuild opens his row by itself.
    QCOMPARE(page_->currentKey, BobKey());
    QCOMPARE(Control<QLabel>(page_, 3003)->text(), QStringLiteral("鲍勃"));
    QCOMPARE(page_->conversations.size(), size_t{1});
    QCOMPARE(page_->messageList->count(), static_cast<int>(page_->messages.size()));
    std::vector<std::string> bodies;
    for (size_t i = 0; i < page_->messages.size(); i++) {
      bodies.push_back(page_->messages[i].body);
      // Each seq must be strictly greater than the one before it.
      if (i > 0) QVERIFY(page_->messages[i - 1].seq < page_->messages[i].seq);
    }
    QCOMPARE(bodies, (std::vector<std::string>{"第一条", "second", "第三条"}));
    // Ids from the history load are remembered in seenIds.
    QVERIFY(page_->seenIds.count(page_->messages[0].id));
    QVERIFY(QTest::qWaitFor([&] { return page_->previews[BobKey()] == QStringLiteral("第三条"); }, 20000));
  }

  void enterSendsChineseAndShiftEnterBreaksTheLine() {
    ChatEdit* input = Control<ChatEdit>(page_, 3005);
    input->setFocus();
    // Blanks alone are not sent and stay.
    QTest::keyClicks(input, "   ");
    QTest::keyClick(input, Qt::Key_Return);
    // Return with only blanks leaves the box untouched.
    QCOMPARE(input->toPlainText(), QStringLiteral("   "));
    input->clear();
    Type(input, QStringLiteral("你好，鲍勃"));
    QTest::keyClick(input, Qt::Key_Return, Qt::ShiftModifier);
    Type(input, QStringLiteral("第二行"));
    QCOMPARE(input->toPlainText(), QStringLiteral("你好，鲍勃\n第二行"));
    // A plain Return sends both lines as one message and clears the box.
    QTest::keyClick(input, Qt::Key_Return);
    QVERIFY(input->toPlainText().isEmpty());
    const std::string sent = "你好，鲍勃\n第二行";
    QVERIFY(QTest::qWaitFor(
        [&] {
          auto b = bob_->Bodies("user:" + alice_);
          return std::find(b.begin(), b.end(), sent) != b.end();
        },
        20000));
    // The agent pushes it back; it shows as the user's own message.
    QVERIFY(QTest::qWaitFor(
        [&] { return HasMessage([&](auto& m) { return m.body == sent && m.sender_id == alice_; }); },
        20000));
  }

  void incomingForAnotherConversationMarksItUnread() {
    // The group is made through alice's agent, so the page only learns of it from the explicit
    // Reload below.
    kp::Group g = kp::Agent().CreateGroup("周末", {bobId_});
    const std::string groupKey = "group:" + g.group_id;
    page_->Reload();
    QVERIFY(QTest::qWaitFor([&] { return page_->conversations.size() == 2; }, 20000));
    // The group's "[群] " prefix sorts it before bob's name.
    QCOMPARE(page_->conversations[0].name, QStringLiteral("[群] 周末"));
    page_->OpenConversation(groupKey, QStringLiteral("[群] 周末"));
    // The startup quiet time must be over, or bob's next message would set no unread mark.
    QVERIFY(QTest::qWaitFor([&] { return !page_->startupQuiet; }, 20000));
    QVERIFY(QTest::qWaitFor([&] { return page_->messages.empty(); }, 20000));

    bob_->Ok("SendMessage", {{"target_type", "user"}, {"target_id", alice_}, {"body", "在吗？"}});
    QVERIFY(QTest::qWaitFor([&] { return frame_->unreadCount == 1; }, 20000));
    QVERIFY(page_->unreadKeys.count(BobKey()));
    QCOMPARE(frame_->rail.badges[0], 1);
    QCOMPARE(page_->previews[BobKey()], QStringLiteral("在吗？"));
    // Bob's one-to-one message is not shown in the open group.
    QVERIFY(page_->messages.empty());

    // A group message of bob's shows under the open group, with his name.
    bob_->Ok("SendMessage", {{"target_type", "group"}, {"target_id", g.group_id}, {"body", "周六爬山，一起去吗？"}});
    // Bob's group message is filed under the open group and appended.
    QVERIFY(QTest::qWaitFor([&] { return page_->messages.size() == 1; }, 20000));
    QCOMPARE(page_->DisplayName(bobId_), QStringLiteral("鲍勃"));

    // Opening bob's chat clears the mark.
    page_->conversationList->setCurrentRow(1);
    // setCurrentRow fires selectionChanged synchronously, so the conversation is already open when
    // this check runs.
    QCOMPARE(page_->currentKey, BobKey());
    QCOMPARE(frame_->unreadCount, 0);
    QVERIFY(page_->unreadKeys.empty());
  }

  void onlyAChosenRowOpensAConversation() {
    QVERIFY(QTest::qWaitFor([&] { return page_->conversations.size() == 2; }, 20000));
    QCOMPARE(page_->currentKey, BobKey());
    QListWidget* list = page_->conversationList;
    // Sends a focus-out and then a focus-in, as Tab would, without any click or selection.
    auto keyboardFocus = [&] {
      QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
      QApplication::sendEvent(list, &out);
      QFocusEvent in(QEvent::FocusIn, Qt::TabFocusReason);
      QApplication::sendEvent(list, &in);
    };
    // After a search refills the list no row is chosen, and the keyboard
    // focus arriving on it opens nothing.
    page_->searchBox->setText(QStringLiteral("周"));
    QCOMPARE(page_->visibleConversations.size(), size_t{1});
    // The search filtered bob's open row out, so MarkOpenRow left no row selected.
    QVERIFY(list->selectedItems().isEmpty());
    keyboardFocus();
    QCOMPARE(page_->currentKey, BobKey());
    page_->searchBox->clear();
    keyboardFocus();
    QCOMPARE(page_->currentKey, BobKey());
    // Choosing the group row opens it; choosing bob's opens his again.
    list->setCurrentRow(0);
    // The group row is row 0 after the search is cleared.
    QCOMPARE(page_->currentKey, page_->visibleConversations[0].key);
    list->setCurrentRow(1);
    QCOMPARE(page_->currentKey, BobKey());
  }

  void cueBannersShowOnlyWhileEmptyAndUnfocused_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("cue");
    QTest::newRow("search box") << 3001 << QStringLiteral("搜索联系人 / 群");
    QTest::newRow("input box") << 3005 << QStringLiteral("输入消息…（回车发送，Shift+回车换行）");
  }
  void cueBannersShowOnlyWhileEmptyAndUnfocused() {
    QFETCH(int, id);
    QFETCH(QString, cue);
    QWidget* box = Control<QWidget>(page_, id);
    // The cue banner is read through the box's placeholderText property.
    auto placeholder = [&] { return box->property("placeholderText").toString(); };
    QFocusEvent in(QEvent::FocusIn, Qt::TabFocusReason), out(QEvent::FocusOut, Qt::TabFocusReason);
    // Focus-out shows the cue, focus-in hides it, and a second focus-out shows it again.
    QApplication::sendEvent(box, &out);
    QCOMPARE(placeholder(), cue);
    QApplication::sendEvent(box, &in);
    QCOMPARE(placeholder(), QString());
    QApplication::sendEvent(box, &out);
    QCOMPARE(placeholder(), cue);
  }

  void inputBoxShowsNoScrollBar() {
    ChatEdit* input = Control<ChatEdit>(page_, 3005);
    // Thirty lines would normally overflow the box; the scroll bar must still be hidden.
    for (int i = 0; i < 30; i++) input->appendPlainText(QStringLiteral("第%1行").arg(i));
    QApplication::processEvents();
    QVERIFY(!input->verticalScrollBar()->isVisible());
    input->clear();
  }

  // Each line of text starts at the top of its band; only the conversation
  // name is centred in it. Drawn at 300 % so that the two differ plainly.
  void textSitsAtTheTopOfItsBand_data() {
    QTest::addColumn<QString>("drawn");  // "row" or the message's type
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("font");
    QTest::addColumn<int>("bandTop");  // from the item's top, unscaled
    QTest::addColumn<bool>("centred");
    QTest::newRow("conversation name") << "row" << "鲍勃" << "bold" << 11 << true;
    QTest::newRow("preview") << "row" << "明天见" << "small" << 32 << false;
    QTest::newRow("sender name") << "text" << "鲍勃" << "small" << 2 << false;
    QTest::newRow("image placeholder") << "image" << "[图片] 加载中…" << "body" << 18 + 6 + 4 << false;
    QTest::newRow("file name") << "file" << "报告.pdf" << "bold" << 18 + 6 + 8 << false;
    QTest::newRow("file size") << "file" << "2.0 KB   ·   双击保存" << "small" << 18 + 6 + 32 << false;
  }
  void textSitsAtTheTopOfItsBand() {
    QFETCH(QString, drawn);
    QFETCH(QString, text);
    QFETCH(QString, font);
    QFETCH(int, bandTop);
    QFETCH(bool, centred);
    // Drawing happens at 300 % scale; InitUiScale below restores the scale before any check,
    // because a failing QVERIFY returns at once.
    SetUiScale(300);
    MessagesPage p;
    p.myUserId = "me";
    p.names["bob"] = QStringLiteral("鲍勃");
    p.visibleConversations = {{"user:bob", QStringLiteral("鲍勃"), {}}};
    p.previews["user:bob"] = QStringLiteral("明天见");
    kp::ChatMessage m;
    m.sender_id = "bob";
    m.target_type = "group";
    m.target_id = "g1";
    m.type = drawn.toStdString();
    m.body = "hi";
    m.attachment_id = "a1";
    m.file_name = "报告.pdf";
    m.file_size = 2048;
    // p.images["a1"] is empty, so the image row draws its placeholder text instead of a picture.
    p.images["a1"] = {};  // fetched, no bytes: the placeholder stays
    p.messages = {m};
    const QRect item(0, 40, 1800, Scaled(200));
    kp::testing::TextRecorder rec(QSize(1800, 1000));
    {
      QPainter painter(&rec);
      if (drawn == "row")
        p.DrawConversationRow(painter, item, 0, false);
      else
        p.DrawMessage(painter, item, 0);
    }
    const QFont& f = font == "bold" ? BoldFont() : font == "small" ? SmallFont() : BodyFont();
    const std::optional<qreal> baseline = rec.BaselineOf(text);
    // A missing baseline gives -1000 here, but the QVERIFY2(baseline) check fails first.
    const qreal below = baseline.value_or(-1000) - (item.top() + Scaled(bandTop));
    const qreal atTop = kp::testing::TextRecorder::TopBaseline(text, f);
    InitUiScale();
    QVERIFY2(baseline, qPrintable(text));
    // A centred line must sit more than 10 px below the top-aligned position; every other line
    // must be within 1 px of it.
    if (centred)
      QVERIFY2(below > atTop + 10, qPrintable(QString("%1 vs %2").arg(below).arg(atTop)));
    else
      QVERIFY2(qAbs(below - atTop) <= 1, qPrintable(QString("%1 vs %2").arg(below).arg(atTop)));
  }

  void fileSentShowsACardAndSavesByteForByte() {
    QString dir = QString::fromStdString(world_->root());
    QString source = dir + "/报告.bin";
    QByteArray bytes;
    // 70000 bytes of a repeating, uneven pattern go through sending and saving.
    for (int i = 0; i < 70000; i++) bytes.append(static_cast<char>((i * 7919) % 251));
    QFile f(source);
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
    f.close();
    QImage pic(400, 100, QImage::Format_RGB32);
    pic.fill(QColor(70, 140, 200));
    QVERIFY(pic.save(dir + "/pic.png"));
    QVERIFY(QTest::qWaitFor([&] { return page_->currentKey == BobKey(); }, 20000));

    const QString target = dir + "/saved.bin";
    QString proposed;
    // The choosers are answered without dialogs: opening returns the source file, and saving
    // records the proposed name and returns target.
    ChooserAnswers answers({.open = [&](QWidget*, const QString&, const FileFilter&) { return source.toStdU16String(); },
                            .save = [&](QWidget*, const QString&, const QString& name) {
                              proposed = name;
                              return target;
                            }});
    Control<QPushButton>(page_, 3009)->click();
    QVERIFY(QTest::qWaitFor([&] { return HasMessage([](auto& m) { return m.type == "file"; }); }, 20000));
    // Alice's agent sends the image directly, bypassing the image button.
    kp::Agent().SendImage("user", bobId_, (dir + "/pic.png").toStdU16String());
    QVERIFY(QTest::qWaitFor(
        [&] {
          for (auto& m : page_->messages)
            if (m.type == "image" && page_->images.count(m.attachment_id) &&
                !page_->images.at(m.attachment_id).empty())
              return true;
          // Between checks the list is repainted, until an image row's bytes are held.
          page_->messageList->viewport()->repaint();
          return false;
        },
        20000));

    int row = -1;
    for (size_t i = 0; i < page_->messages.size(); i++)
      if (page_->messages[i].type == "file") row = static_cast<int>(i);
    QCOMPARE(page_->messages[row].file_name, std::string("报告.bin"));
    QCOMPARE(page_->messages[row].file_size, int64_t{70000});
    // 70000 / 1024 = 68.36, shown with one decimal as "68.4 KB".
    QCOMPARE(FormatSize(page_->messages[row].file_size), QStringLiteral("68.4 KB"));
    QListWidget* list = Control<QListWidget>(page_, 3004);
    QCOMPARE(list->visualItemRect(list->item(row)).height(), Scaled(78));

    UiScript save;
    save.Box();
    // The list's double click on the card's row.
    list->setCurrentRow(row);
    // The signal is emitted directly, so no mouse event is needed.
    emit list->itemDoubleClicked(list->item(row));
    QVERIFY2(save.RunToEnd(), qPrintable(save.failure));
    QCOMPARE(proposed, QStringLiteral("报告.bin"));
    QCOMPARE(save.boxes, QStringList{QStringLiteral("已保存")});
    QCOMPARE(ReadAll(target), bytes);

    // With KELPA_UI_SHOT_DIR set, the frame is grabbed with one row marked unread, and the mark is
    // removed afterwards.
    if (!ShotPath("messages_page.png").isEmpty()) {
      page_->unreadKeys.insert(page_->conversations[0].key);
      frame_->grab().save(ShotPath("messages_page.png"));
      page_->unreadKeys.clear();
    }
  }

  void buttonsNeedAnOpenConversation() {
    // A new page has no open conversation, so the file button must show the notice instead of a
    // chooser.
    MessagesPage fresh;
    fresh.resize(800, 600);
    UiScript s;
    s.Box();
    // The click is queued to the event loop rather than made directly.
    QTimer::singleShot(0, [&] { Control<QPushButton>(&fresh, 3009)->click(); });
    QVERIFY(s.RunToEnd());
    QCOMPARE(s.boxes, QStringList{QStringLiteral("请先选择一个会话")});
  }

  // What a screen reader (and the accessibility bus) reads for each button
  // that shows only a glyph.
  void iconButtonsAreNamedByWhatTheyDo() {
    const std::pair<int, QString> names[] = {{3006, QStringLiteral("发送")}, {3007, QStringLiteral("表情")},
                                             {3008, QStringLiteral("图片")}, {3009, QStringLiteral("文件")},
                                             {3010, QStringLiteral("截图")}};
    for (const auto& [id, name] : names) {
      // Each glyph-only button must expose a Button role and the name given to it in the
      // constructor.
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(Control<QPushButton>(page_, id));
      QVERIFY(a);
      QCOMPARE(a->role(), QAccessible::Button);
      QCOMPARE(a->text(QAccessible::Name), name);
    }
  }

  // A group's disc shows the first character of its own name.
  void aGroupsAvatarShowsItsNamesFirstCharacter() {
    MessagesPage p;
    p.visibleConversations = {{"group:g1", QStringLiteral("[群] 周末爬山"), {}}};
    p.previews["group:g1"] = QString();
    const QRect item(0, 0, Scaled(268), Scaled(60));
    kp::testing::TextRecorder rec(QSize(Scaled(268), Scaled(60)));
    {
      QPainter painter(&rec);
      p.DrawConversationRow(painter, item, 0, false);
    }
    QStringList inDisc;
    for (const auto& run : rec.runs)
      if (run.baselineStart.x() < Scaled(52)) inDisc << run.text;
    QCOMPARE(inDisc, QStringList{QStringLiteral("周")});
  }

  // A live message pushed while the history reply is on its way stays.
  void aMessagePushedWhileTheHistoryLoadsStays() {
    QVERIFY(QTest::qWaitFor([&] { return page_->conversations.size() >= 1; }, 20000));
    // Opening an unknown key first means that switching back to bob empties messages and starts a
    // fresh load.
    page_->ShowConversation("user:nobody", QStringLiteral("无"));
    page_->ShowConversation(BobKey(), QStringLiteral("鲍勃"));
    QVERIFY(page_->messages.empty());  // the reply is in flight
    // The seq of 2^40 keeps the live message after every message in bob's history.
    const kp::ChatMessage live = Text("live-1", bobId_, alice_, "刚到的", int64_t{1} << 40);
    // OnIncomingMessage appends synchronously because bob's conversation is open.
    page_->OnIncomingMessage(live);
    QCOMPARE(page_->messages.size(), size_t{1});
    QVERIFY2(QTest::qWaitFor([&] { return HasMessage([](auto& m) { return m.body == "第一条"; }); }, 20000),
             "bob's history");
    QCOMPARE(page_->messages.back().id, live.id);
    QCOMPARE(page_->messageList->count(), static_cast<int>(page_->messages.size()));
    // Two loads overlap: the agent answers them in order, the first answer
    // is dropped, and the second merges by id, doubling nothing.
    const size_t shown = page_->messages.size();
    const int applied = page_->historiesApplied;
    page_->LoadHistory();
    page_->LoadHistory();
    QVERIFY2(QTest::qWaitFor([&] { return page_->historiesApplied > applied; }, 20000), "the second answer");
    QCOMPARE(page_->historiesApplied, applied + 1);
    QCOMPARE(page_->messages.size(), shown);
    QCOMPARE(page_->messages.back().id, live.id);
    // Without this, the stored seq of 2^40 would keep every later message from replacing bob's
    // preview.
    page_->previewSeqs.erase(BobKey());
  }

  // Pushes that come after a fetch do not take the preview back to an
  // older message (after a restart the agent replays everything).
  void thePreviewIsTheNewestMessage() {
    MessagesPage p;
    p.myUserId = "me";
    // With firstLoadDone set and cora listed, the pushes ask for no reload.
    p.firstLoadDone = true;
    p.conversations = {{"user:cora", QStringLiteral("cora"), {}}};
    p.OnIncomingMessage(Text("m1000", "cora", "me", "message #1000", 1000));
    // Seq 652 is older than the stored 1000, so the preview stays as it is.
    p.OnIncomingMessage(Text("m652", "cora", "me", "message #652", 652));
    QCOMPARE(p.previews["user:cora"], QStringLiteral("message #1000"));
    // The user's own message to cora is filed under "user:cora" and, being newer, replaces the
    // preview.
    p.OnIncomingMessage(Text("m1001", "me", "cora", "message #1001", 1001));
    QCOMPARE(p.previews["user:cora"], QStringLiteral("message #1001"));
  }

  // 1,000 messages ending in an emoji arrive one by one into the open
  // conversation, each followed by the event loop (layout, scroll, paint).
  // The bound is generous; bench/ui_burst_bench gives the figure.
  void aBurstOfEmojiMessagesKeepsTheWindowResponsive() {
    MessagesPage p;
    p.resize(980, 660);
    p.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p));
    p.myUserId = "me";
    p.firstLoadDone = true;
    p.conversations = {{"user:cora", QStringLiteral("cora"), {}}};
    // Setting currentKey directly makes every push append to the list.
    p.currentKey = "user:cora";
    QElapsedTimer busy;
    busy.start();
    for (int i = 1; i <= 1000; i++) {
      p.OnIncomingMessage(Text("burst-" + std::to_string(i), "cora", "me",
                               "第 " + std::to_string(i) + " 条消息 message #" + std::to_string(i) + " 🙂", i));
      QCoreApplication::processEvents();
    }
    const qint64 ms = busy.elapsed();
    QVERIFY2(ms < 30000, qPrintable(QStringLiteral("%1 ms for 1,000 arrivals").arg(ms)));
    QCOMPARE(p.messageList->count(), 1000);
    // Each row was measured once: the cache holds every row.
    QCOMPARE(p.heights.size(), size_t{1000});
    QVERIFY(std::all_of(p.heights.begin(), p.heights.end(), [](int h) { return h >= Scaled(50); }));
    QScrollBar* bar = p.messageList->verticalScrollBar();
    // The deferred scroll must still reach the bottom once the burst is over.
    QVERIFY(QTest::qWaitFor([&] { return bar->value() == bar->maximum(); }, 5000));
    QVERIFY(bar->maximum() > 0);
  }

  // Without an image the user's own avatar is the "我" disc wherever it
  // shows: the rail, one-to-one and group chats, and settings, also when a
  // group's member list gives the user's display name.
  void theOwnAvatarIsTheSameEverywhere() {
    MessagesPage p;
    p.myUserId = "me";
    // A group's member list can give the user a display name, but the own disc must still show 我.
    p.names["me"] = QStringLiteral("安娜");  // as a group's member list says
    const QRect item(0, 0, 600, Scaled(60));
    const QRect avatar(600 - Scaled(46), Scaled(6), Scaled(36), Scaled(36));
    for (const char* type : {"user", "group"}) {
      p.messages = {Text("own", "me", "x", "hi", 1, type)};
      kp::testing::TextRecorder rec(QSize(600, Scaled(60)));
      {
        QPainter painter(&rec);
        p.DrawMessage(painter, item, 0);
      }
      QCOMPARE(TextsIn(rec, avatar), QStringList{QStringLiteral("我")});
    }
    // Before the session is known the own id comes with the avatar.
    MessagesPage early;
    // SetMyAvatar supplies the own id before any session is known.
    early.SetMyAvatar({}, "me");
    QCOMPARE(early.DisplayName("me"), QStringLiteral("我"));

    kp::testing::TextRecorder railRec(frame_->rail.size());
    frame_->rail.render(&railRec);
    QCOMPARE(TextsIn(railRec, frame_->rail.ItemRects().avatar), QStringList{QStringLiteral("我")});

    std::vector<uint8_t> none;
    QString display = QStringLiteral("安娜");
    // AvatarView is the settings page's avatar, drawn with no image bytes.
    AvatarView view(nullptr, &none, &display);
    view.resize(Scaled(72), Scaled(72));
    kp::testing::TextRecorder settingsRec(view.size());
    view.render(&settingsRec);
    QCOMPARE(TextsIn(settingsRec, view.rect()), QStringList{QStringLiteral("我")});
  }

  // Emoji come from the colour face in the bubbles, the input box and the
  // conversation list alike.
  void emojiAreDrawnInColour() {
    const QString text = QStringLiteral("好的😂🙂");
    const QFont fonts[] = {BodyFont(), SmallFont(), BoldFont(), page_->inputBox->font()};
    for (const QFont& f : fonts) {
      QTextLayout layout(text, f);
      layout.beginLayout();
      layout.createLine();
      layout.endLayout();
      QStringList faces;
      for (const QGlyphRun& run : layout.glyphRuns()) faces << run.rawFont().familyName();
      // Each font's glyph runs for the emoji must include the Noto Color Emoji face.
      QVERIFY2(faces.contains(QStringLiteral("Noto Color Emoji")), qPrintable(faces.join(", ")));
    }
  }

  void textRules() {
    QCOMPARE(FormatSize(0), QStringLiteral("0 B"));
    QCOMPARE(FormatSize(1023), QStringLiteral("1023 B"));
    QCOMPARE(FormatSize(1024), QStringLiteral("1.0 KB"));
    // 1048575 bytes is one byte short of a MiB, so it still shows in KB, rounded to "1024.0 KB".
    QCOMPARE(FormatSize(1048575), QStringLiteral("1024.0 KB"));
    QCOMPARE(FormatSize(1048576), QStringLiteral("1.0 MB"));
    QCOMPARE(FormatSize(-5), QStringLiteral("-5 B"));
    kp::ChatMessage m;
    m.body = "two\r\nwords";
    QCOMPARE(PreviewText(m), QStringLiteral("two words"));
    m.body = std::string(30, 'x');
    QCOMPARE(PreviewText(m), QString(24, 'x') + QStringLiteral("…"));
    // The cut falls between whole characters, never inside one.
    m.body = std::string(23, 'x') + "🙂🙂";
    // The 24th grapheme is the first emoji, so the cut falls after both of its code units.
    QCOMPARE(PreviewText(m), QString(23, 'x') + QStringLiteral("🙂…"));
    m.body = std::string(23, 'x') + "e\u0301" + "z";
    // The combining accent stays with its e as one grapheme.
    QCOMPARE(PreviewText(m), QString(23, 'x') + QStringLiteral("e\u0301…"));
    m.body = std::string(24, 'x');
    // Exactly 24 characters need no cut and get no ellipsis.
    QCOMPARE(PreviewText(m), QString(24, 'x'));
    m.type = "file";
    m.file_name = "a.txt";
    QCOMPARE(PreviewText(m), QStringLiteral("[文件] a.txt"));
    QCOMPARE(ParseConversationKey("group:g1"), std::make_pair(std::string("group"), std::string("g1")));
    QCOMPARE(ParseConversationKey("user:u1"), std::make_pair(std::string("user"), std::string("u1")));
    QCOMPARE(ParseConversationKey("odd"), std::make_pair(std::string("user"), std::string("odd")));
    MessagesPage p;
    // A friend's name is never read as markup.
    QCOMPARE(Control<QLabel>(&p, 3003)->textFormat(), Qt::PlainText);
    p.names["empty"] = QString();
    // A 4-character id is shown whole, a 36-character one is cut to its first 6 bytes, and an
    // empty name in names is used as it is.
    QCOMPARE(p.DisplayName("abcd"), QStringLiteral("abcd"));
    QCOMPARE(p.DisplayName(std::string(36, 'z')), QStringLiteral("zzzzzz"));
    QCOMPARE(p.DisplayName("empty"), QString());
    kp::ChatMessage t;
    t.body = "hi";
    const int single = p.MeasureMessage(t, 600);
    QVERIFY(single >= Scaled(50));
    t.target_type = "group";
    t.sender_id = "someone";
    // In a group, a message from someone else adds Scaled(18) for the sender's name line, while
    // the user's own message does not.
    QCOMPARE(p.MeasureMessage(t, 600), single + Scaled(18));
    t.sender_id = p.myUserId;
    QCOMPARE(p.MeasureMessage(t, 600), single);
    t.type = "image";
    t.sender_id = "someone";
    // An image row has a fixed height, whatever its text.
    QCOMPARE(p.MeasureMessage(t, 600), Scaled(182));
  }

  // Last: it adds a group. Made by bob, it is listed with its first message,
  // without switching pages.
  void aGroupMadeByAFriendIsListedWithItsFirstMessage() {
    // Bob makes the group, so alice's list does not include it yet.
    nlohmann::json g = bob_->Ok("CreateGroup", {{"name", "新群"}, {"initial_member_ids", {alice_}}});
    const std::string key = "group:" + g.value("group_id", "");
    QVERIFY(key.size() > 6);
    auto listed = [&] {
      for (const ConversationEntry& e : page_->conversations)
        if (e.key == key) return true;
      return false;
    };
    QVERIFY(!listed());
    // The first push for the unlisted group key triggers one reload through unlistedAsked.
    bob_->Ok("SendMessage", {{"target_type", "group"}, {"target_id", g.value("group_id", "")}, {"body", "欢迎"}});
    QVERIFY2(QTest::qWaitFor(listed, 20000), "the new group's row");
    // The push came from bob outside the open conversation, so the new row is marked unread.
    QVERIFY(page_->unreadKeys.count(key));
  }

  // Last too: a request alice sent, accepted by the other side, lists the
  // new friend's conversation by the frame's next poll.
  void aFriendGainedElsewhereIsListed() {
    kp::testing::PeerAgent carl;
    const std::string carlId = carl.RegisterAndStart(world_->server(), "carl", "卡尔", "13800000003");
    // The reload count taken before the request shows below that the page reloaded on its own.
    const int reloads = page_->reloads;
    kp::Agent().SendFriendRequest(carlId, "");
    carl.Ok("RespondFriendRequest", {{"requester_user_id", alice_}, {"accept", true}});
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                   for (const ConversationEntry& e : page_->conversations)
                     if (e.key == "user:" + carlId) return true;
                   return false;
                 },
                 30000),
             "carl's conversation without switching pages");
    QVERIFY(page_->reloads > reloads);
    // The conversation must be listed while the frame stays on its first page.
    QCOMPARE(frame_->currentPage, 0);
  }
};

UI_TEST_MAIN(MessagesPageTest)
#include "messages_page_test.moc"
