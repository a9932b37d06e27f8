// Helpers of the contacts page tests: the shown pane's controls by their
// text, a friend's row, and a main frame shown or started for the UI's user.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <string>
#include <vector>

#include "app/main_frame.h"
#include "widgets/scale.h"

// Waits (30 s at most) until cond holds; fails the test naming what it
// waited for.
#define WAIT_FOR(cond, what) QVERIFY2(QTest::qWaitFor([&] { return (cond); }, 30000), what)

namespace kp::testing {

// The controls of the pane now shown (those of cleared panes are hidden).
template <class T>
std::vector<T*> Shown(QWidget* page) {
  std::vector<T*> out;
  for (T* w : page->findChildren<T*>(Qt::FindDirectChildrenOnly))
    if (w->isVisible()) out.push_back(w);
  return out;
}

inline QLabel* LabelNamed(QWidget* page, const QString& text) {
  for (QLabel* l : Shown<QLabel>(page))
    if (l->text() == text) return l;
  return nullptr;
}

inline QPushButton* ButtonNamed(QWidget* page, const QString& text) {
  for (QPushButton* b : Shown<QPushButton>(page))
    if (b->text() == text) return b;
  return nullptr;
}

// The list row of the friend, -1 when none shows.
inline int RowOfFriend(const ContactsPage& page, const std::string& userId) {
  for (size_t i = 0; i < page.rows.size(); i++) {
    const ContactRow& r = page.rows[i];
    if (r.kind == RowFriend && page.friends[r.friendIndex].user_id == userId) return static_cast<int>(i);
  }
  return -1;
}

// The main frame for the UI's user, shown at its usual size; its start-up
// request may still be under way.
inline MainFrame* ShownFrame() {
  auto* frame = new MainFrame;
  frame->Create(QStringLiteral("禾汀 Tovari"), QRect(0, 0, Scaled(980), Scaled(660)));
  frame->show();
  return frame;
}

// A shown main frame for the UI's user once its start-up request has
// succeeded (30 s at most); null, with the frame gone, otherwise.
inline MainFrame* StartedFrame() {
  MainFrame* frame = ShownFrame();
  if (QTest::qWaitFor([&] { return frame->started; }, 30000)) return frame;
  delete frame;
  return nullptr;
}

}  // namespace kp::testing
