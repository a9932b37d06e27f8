// ui_burst_bench: how long the UI thread is busy while a burst of messages
// ending in an emoji arrives into the open conversation, one at a time,
// each followed by the event loop (layout, scroll, paint), as pushed
// messages come. Offscreen unless QT_QPA_PLATFORM says otherwise.
//
//   build/bench/ui_burst_bench [--messages 1000]
#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "bench/benchutil.h"
#include "pages/messages_page.h"
#include "widgets/scale.h"

int main(int argc, char** argv) {
  int messages = 1000;
  CLI::App cli{"ui_burst_bench: UI thread time for a burst of emoji messages"};
  cli.add_option("--messages", messages, "messages in the burst")->check(CLI::PositiveNumber);
  CLI11_PARSE(cli, argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  InitUiScale();

  // (1) Worst case: the event loop (layout, scroll, paint) runs after each
  // arrival. (2) As pushed messages come when the agent sends them faster
  // than the window paints: posted events, handled in one pass, then one
  // layout and one paint.
  for (bool eachAlone : {true, false}) {
    MessagesPage page;
    page.resize(980, 660);
    page.show();
    QCoreApplication::processEvents();
    page.myUserId = "me";
    page.firstLoadDone = true;
    page.conversations = {{"user:cora", QStringLiteral("cora"), {}}};
    page.currentKey = "user:cora";
    std::vector<double> each;
    QElapsedTimer all, one;
    all.start();
    for (int i = 1; i <= messages; i++) {
      kp::ChatMessage m;
      m.id = "burst-" + std::to_string(i) + (eachAlone ? "" : "-posted");
      m.sender_id = "cora";
      m.target_type = "user";
      m.target_id = "me";
      m.body = "第 " + std::to_string(i) + " 条消息 message #" + std::to_string(i) + " 🙂";
      m.seq = i;
      if (!eachAlone) {
        QMetaObject::invokeMethod(&page, [&page, m] { page.OnIncomingMessage(m); }, Qt::QueuedConnection);
        continue;
      }
      one.start();
      page.OnIncomingMessage(m);
      QCoreApplication::processEvents();
      each.push_back(one.nsecsElapsed() / 1e6);
    }
    QCoreApplication::processEvents();  // the posted ones, or the last coalesced scroll
    QCoreApplication::processEvents();
    const double total = all.nsecsElapsed() / 1e6;
    QScrollBar* bar = page.messageList->verticalScrollBar();
    if (eachAlone)
      printf("%d emoji messages, the event loop after each: UI thread busy %.0f ms in all; per arrival median "
             "%.3f ms, p99 %.3f ms, max %.3f ms (at the bottom: %s)\n",
             messages, total, kelpa::bench::Percentile(each, 0.5), kelpa::bench::Percentile(each, 0.99),
             *std::max_element(each.begin(), each.end()), bar->value() == bar->maximum() ? "yes" : "no");
    else
      printf("%d emoji messages posted as pushed ones are: UI thread busy %.0f ms in all (%d rows, at the bottom: "
             "%s)\n",
             messages, total, page.messageList->count(), bar->value() == bar->maximum() ? "yes" : "no");
  }
  return 0;
}
