// The navigation rail on the left of the main frame: the user's avatar,
// the three pages with their badges, and the settings item at the bottom.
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

 private:
  void DrawItem(QPainter& p, const QRect& r, char16_t glyph, const QString& label, bool selected,
                int badge);
};
