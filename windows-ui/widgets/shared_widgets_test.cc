// The shared widgets: detail pane, click list, splitter, file choosers.
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QMouseEvent>
#include <QTest>

#include "agent/agent_fixture.h"
#include "dialogs/controls.h"
#include "testing/ui_script.h"
#include "widgets/message_box.h"
#include "widgets/choose_file.h"
#include "widgets/click_list_box.h"
#include "widgets/colors.h"
#include "widgets/content_page.h"
#include "widgets/fonts.h"
#include "widgets/scale.h"
#include "widgets/splitter.h"
#include "widgets/window_geometry.h"

class SharedWidgetsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { InitUiScale(); }

  // Buttons are numbered from 6000 in order of adding, and Clear resets the counter. The next
  // build therefore reuses id6000, and the old 6001 command no longer dispatches.
  void buttonIdsRestartAfterClear() {
    ContentPage page;
    int clicks = 0;
    auto* a = page.AddButton("a", QRect(0, 0, 50, 20), [&] { clicks++; });
    auto* b = page.AddButton("b", QRect(0, 30, 50, 20), [&] { clicks += 10; });
    QCOMPARE(a->objectName(), QStringLiteral("id6000"));
    QCOMPARE(b->objectName(), QStringLiteral("id6001"));
    page.show();
    // Only b's callback runs, adding 10, so each callback is bound to its own button.
    QTest::mouseClick(b, Qt::LeftButton);
    QCOMPARE(clicks, 10);
    page.Clear();
    QCOMPARE(page.NextCommandId(), 6000);
    auto* c = page.AddButton("c", QRect(0, 0, 50, 20), [] {});
    QCOMPARE(c->objectName(), QStringLiteral("id6000"));
    QVERIFY(!page.OnCommand(6001));  // gone with the old build
  }

  // A plain label takes BodyFont and kTextColor. Explicit font, colour and alignment are kept, and
  // the colour is also written to the palette's WindowText.
  void labelsTakeBodyFontAndTheirColour() {
    ContentPage page;
    QLabel* plain = page.AddLabel("x", QRect(0, 0, 80, 20));
    QFont title = TitleFont();
    QLabel* muted = page.AddLabel("y", QRect(0, 20, 80, 20), &title, kMutedTextColor,
                                  Qt::AlignCenter);
    page.AddDivider(0, 100, 50);
    QCOMPARE(plain->font(), BodyFont());
    QCOMPARE(muted->font(), TitleFont());
    QCOMPARE(page.LabelColor(plain), kTextColor);
    QCOMPARE(page.LabelColor(muted), kMutedTextColor);
    QCOMPARE(muted->palette().color(QPalette::WindowText).rgb(), kMutedTextColor);
    QCOMPARE(muted->alignment(), Qt::AlignCenter);
    auto* divider = page.findChildren<QFrame*>().back();
    // The divider is Scaled(2) tall below y 50; at 150 % scale it spans 50 to 53.
    QCOMPARE(divider->geometry(), RectLTRB(0, 50, 100, 50 + Scaled(2)));
    QCOMPARE(page.LabelColor(divider), kTextColor);
  }

  // Names and texts from other users show as they are, never as markup.
  void textOfOthersShowsAsPlainText_data() {
    QTest::addColumn<QString>("shownBy");
    QTest::newRow("detail pane label") << "AddLabel";
    QTest::newRow("dialog label") << "MakeLabel";
    QTest::newRow("message box") << "ShowMessage";
    QTest::newRow("question box") << "AskOkCancel";
  }
  void textOfOthersShowsAsPlainText() {
    QFETCH(QString, shownBy);
    // Under AutoText the tags and image reference would render as markup. The format must read
    // PlainText and the text must come back unchanged.
    const QString name = QStringLiteral("<b>Bob</b><img src=\"x.png\">");
    Qt::TextFormat format = Qt::AutoText;
    QString shown;
    if (shownBy == "AddLabel" || shownBy == "MakeLabel") {
      ContentPage page;
      QLabel* label = shownBy == "AddLabel" ? page.AddLabel(name, QRect(0, 0, 200, 20))
                                            : MakeLabel(&page, name, QRect(0, 0, 200, 20));
      format = label->textFormat();
      shown = label->text();
    } else {
      // ShowMessage and AskOkCancel return only after their box is closed, so the check is set up
      // first. It returns false until a visible modal QMessageBox exists, then records the format
      // and text and closes the box.
      kp::testing::UiScript s;
      s.Wait(
          [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible()) return false;
            format = box->textFormat();
            shown = box->text();
            box->done(QMessageBox::Ok);
            return true;
          },
          "a message box");
      if (shownBy == "ShowMessage")
        ShowMessage(nullptr, name);
      else
        AskOkCancel(nullptr, name);
      // Confirms the callback ran, so the comparisons below are not made against the initial
      // values.
      QVERIFY(s.Finished());
    }
    QCOMPARE(format, Qt::PlainText);
    QCOMPARE(shown, name);
  }

  // Each click runs a callback that clears the page, which removes the very button being clicked,
  // and then builds a new one. One build plus three clicks gives generation 4 and exactly one
  // button left.
  void callbackThatRebuildsThePaneCompletes() {
    ContentPage page;
    page.show();
    int generation = 0;
    std::function<void()> build = [&] {
      page.Clear();
      generation++;
      page.AddButton("again", QRect(0, 0, 80, 24), build);
    };
    build();
    for (int i = 0; i < 3; i++) {
      auto* button = page.findChild<QPushButton*>("id6000");
      QVERIFY(button && button->isVisible());
      QTest::mouseClick(button, Qt::LeftButton);
      // Flushes deferred deletions between clicks so findChild cannot return an old button.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    QCOMPARE(generation, 4);
    QCOMPARE(page.findChildren<QPushButton*>().size(), 1);
  }

  void columnRect_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("expected");
    QTest::newRow("wide") << 600 << 440;
    QTest::newRow("narrow") << 300 << 260;
    QTest::newRow("tiny") << 230 << 210;
  }
  void columnRect() {
    QFETCH(int, width);
    QFETCH(int, expected);
    // The scale is pinned at 100 so the expected widths are raw pixels; InitUiScale afterwards
    // restores the screen's scale.
    SetUiScale(100);
    ContentPage page;
    page.SetContentRect(RectLTRB(100, 10, 100 + width, 400));
    QRect col = page.ColumnRect();
    QCOMPARE(col.width(), expected);
    // Equal margins on both sides, so the column is centred: width 600 gives 440 with 80 on each
    // side, and width 230 gives 210 with 10.
    QCOMPARE(col.left() - 100, 100 + width - (col.left() + col.width()));
    QCOMPARE(col.top(), 10);
    QCOMPARE(col.top() + col.height(), 400);
    InitUiScale();
  }

  void listClickReportsItemAndKeepsNoSelection_data() { kp::testing::MouseButtonRows(); }
  void listClickReportsItemAndKeepsNoSelection() {
    QFETCH(Qt::MouseButton, button);
    QFETCH(bool, acts);
    // Each row from MouseButtonRows states whether that button acts; only acting buttons should
    // reach onClick.
    const bool reported = acts;
    ClickListBox list;
    list.resize(200, 300);
    for (int i = 0; i < 4; i++) list.addItem(QStringLiteral("row %1").arg(i));
    list.show();
    QVERIFY(QTest::qWaitForWindowExposed(&list, 20000));
    std::vector<int> clicked;
    list.onClick = [&](int index, QPoint) { clicked.push_back(index); };
    QRect third = list.visualItemRect(list.item(2));
    QTest::mousePress(list.viewport(), button, {}, third.center());
    // A press with any button but the left one must not select anything; a left press may, until
    // the release.
    QVERIFY(list.selectedItems().isEmpty() || button == Qt::LeftButton);
    QTest::mouseRelease(list.viewport(), button, {}, third.center());
    QCOMPARE(clicked, reported ? std::vector<int>{2} : std::vector<int>{});
    QVERIFY(list.selectedItems().isEmpty());
    if (!reported) return;
    // No current row is left either, so the click marks no row.
    QCOMPARE(list.currentRow(), -1);
    // Below the last row.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, QPoint(20, 280));
    QCOMPARE(clicked.size(), size_t(1));
    QVERIFY(list.selectedItems().isEmpty());
  }

  void splitterReportsEachMove() {
    QWidget parent;
    parent.resize(300, 200);
    Splitter bar;
    QVERIFY(bar.Create(&parent, 0));
    // Create parks the bar at 1×1 at the origin for the owner to place.
    QCOMPARE(bar.geometry(), QRect(0, 0, 1, 1));
    bar.setGeometry(100, 0, 6, 200);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent, 20000));
    QCOMPARE(bar.cursor().shape(), Qt::SizeHorCursor);
    std::vector<int> moves;
    bar.onDrag = [&](int d) { moves.push_back(d); };
    QPoint at(3, 100);
    auto send = [&](QEvent::Type type, QPoint local, Qt::MouseButtons buttons) {
      QMouseEvent ev(type, local, bar.mapToGlobal(local),
                     type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, {});
      QApplication::sendEvent(&bar, &ev);
    };
    send(QEvent::MouseMove, at, Qt::NoButton);  // not dragging yet
    send(QEvent::MouseButtonPress, at, Qt::LeftButton);
    for (int i = 1; i <= 3; i++) send(QEvent::MouseMove, at + QPoint(5 * i, 0), Qt::LeftButton);
    send(QEvent::MouseMove, at + QPoint(15, 9), Qt::LeftButton);  // only vertical
    send(QEvent::MouseButtonRelease, at + QPoint(15, 9), Qt::NoButton);
    send(QEvent::MouseMove, at + QPoint(40, 9), Qt::NoButton);
    // The three 5-pixel moves report 5 each. The vertical-only move has a horizontal delta of 0
    // and is dropped. The move after the release is ignored because the drag has ended.
    QCOMPARE(moves, (std::vector<int>{5, 5, 5}));

    Splitter across;
    // A nonzero argument makes a horizontal bar, dragged up and down, hence the vertical resize
    // cursor.
    QVERIFY(across.Create(&parent, 1));
    QCOMPARE(across.cursor().shape(), Qt::SizeVerCursor);
  }

  // The choosers start in the user's home, wherever the program was started
  // from; a name to save under keeps them there. The dialogs are made, never
  // run.
  void fileChoosersOpenInTheHomeFolder() {
    // HOME and the working directory point at two separate temporary folders, and Restore's
    // destructor puts both back even when a QCOMPARE returns early.
    QTemporaryDir home, elsewhere;
    const QByteArray oldHome = qgetenv("HOME");
    const QString oldCwd = QDir::currentPath();
    qputenv("HOME", home.path().toUtf8());
    QDir::setCurrent(elsewhere.path());
    struct Restore {
      QByteArray home;
      QString cwd;
      ~Restore() {
        qputenv("HOME", home);
        QDir::setCurrent(cwd);
      }
    } restore{oldHome, oldCwd};
    // Canonical paths make a temporary folder reached through a symlink compare equal.
    const QString at = QDir(home.path()).canonicalPath();

    auto open = OpenFileDialog(nullptr, QStringLiteral("选择图片"), {{QStringLiteral("图片"), QStringLiteral("*.png")}});
    auto folder = FolderDialog(nullptr, QStringLiteral("选择要共享的目录"));
    for (QFileDialog* d : {open.get(), folder.get()}) QCOMPARE(d->directory().canonicalPath(), at);
    // The name comes from a friend's message: a path in it goes nowhere.
    for (const QString& name : {QStringLiteral("报告.txt"), QStringLiteral("../../tmp/报告.txt"),
                                QStringLiteral("/etc/报告.txt")}) {
      // Relative segments and absolute paths are both dropped, so every name ends up as
      // home/报告.txt.
      auto save = SaveFileDialog(nullptr, QStringLiteral("保存到"), name);
      QCOMPARE(save->directory().canonicalPath(), at);
      QCOMPARE(save->selectedFiles(), QStringList{home.path() + QStringLiteral("/报告.txt")});
    }
  }
};

UI_TEST_MAIN(SharedWidgetsTest)
#include "shared_widgets_test.moc"
