// Without a screen to capture (Qt's minimal platform has none, as a
// compositor that refuses captures gives none), the screenshot button tells
// the user and neither writes nor sends anything.
#include <QApplication>
#include <QDir>
#include <QTest>

#include "agent/agent_fixture.h"
#include "pages/chat_tools.h"
#include "pages/messages_page.h"
#include "testing/ui_script.h"
#include "widgets/scale.h"

using kp::testing::ClickLater;
using kp::testing::Control;
using kp::testing::UiScript;

class ShotNoScreenTest : public QObject {
  Q_OBJECT

  std::unique_ptr<kp::testing::TempUser> user_;

 private slots:
  void initTestCase() {
    user_ = std::make_unique<kp::testing::TempUser>();  // TMPDIR too
  }
  void cleanupTestCase() { user_.reset(); }

  void theButtonTellsTheUserAndSendsNothing() {
    MessagesPage page;
    WireChatTools(page);
    page.resize(Scaled(900), Scaled(600));
    page.show();
    page.currentKey = "user:someone";  // a conversation is open
    UiScript s;
    s.Box().Do([] {});
    ClickLater(Control<QPushButton>(&page, 3010));
    QVERIFY2(s.RunToEnd(), qPrintable(s.failure));
    // Nothing was sent: a send would fail here (no agent) with a second box.
    QTest::qWait(500);
    QCOMPARE(s.boxes, QStringList{QStringLiteral("无法截取屏幕画面，本次没有截图")});
    QVERIFY(QApplication::activeModalWidget() == nullptr);
    QVERIFY(QDir(QDir::tempPath()).entryList(QDir::Files).isEmpty());
  }
};

int main(int argc, char** argv) {
  DisableQtScaling();
  qputenv("QT_QPA_PLATFORM", "minimal");
  QApplication app(argc, argv);
  ShotNoScreenTest tc;
  return QTest::qExec(&tc, argc, argv);
}
#include "shot_no_screen_test.moc"
