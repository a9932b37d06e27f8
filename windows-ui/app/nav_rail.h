// The navigation rail on the left of the main frame: the user's avatar,
// the three pages with their badges, and the settings item at the bottom.
// It draws its entries itself; on the accessibility bus each is an object of
// its own, named by its label (nav_rail_accessible.cc).
#pragma once

#include <QRect>
#include <QWidget>
#include <array>
#include <functional>

#include "agent/records.h"

struct RailRects {
  QRect avatarRow, avatar;
  std::array<QRect, 3> items;
  QRect settings;
};

class NavRail : public QWidget {
  Q_OBJECT

 public:
  explicit NavRail(QWidget* parent = nullptr);

  RailRects ItemRects() const;

  // The rail's entries in order: the three pages, then settings.
  static constexpr int kEntries = 4;
  static QString EntryLabel(int entry);
  static QRect EntryRect(const RailRects& r, int entry);
  // What a click on the entry does: a page is selected and shown, settings
  // opened.
  void Choose(int entry);

  // The entry the keyboard is on while the rail has the focus.
  int focusEntry = 0;
  void MoveFocus(int entry);

  std::function<void(int)> onSelect;
  std::function<void()> onSettings;
  int selected = 0;
  int badges[2] = {0, 0};
  kp::Bytes avatar;

  // The badge text and pill width of a count ("99" at most).
  static QString BadgeText(int count);
  static int BadgeWidth(int count);

 protected:
  void paintEvent(QPaintEvent* ev) override;
  void mouseReleaseEvent(QMouseEvent* ev) override;
  void keyPressEvent(QKeyEvent* ev) override;
  void focusInEvent(QFocusEvent* ev) override;
  void focusOutEvent(QFocusEvent* ev) override;

 private:
  void DrawItem(QPainter& p, const QRect& r, char16_t glyph, const QString& label, bool selected,
                int badge);
};
