// Base of the contacts and shares pages: a detail area rebuilt at run time
// from labels, buttons with callbacks and dividers.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QRect>
#include <QWidget>
#include <functional>
#include <map>
#include <vector>

#include "widgets/colors.h"
#include "widgets/window_geometry.h"
#include "widgets/worker.h"

class ContentPage : public QWidget {
  Q_OBJECT

 public:
  explicit ContentPage(QWidget* parent = nullptr);
  ~ContentPage() override;

  // Removes every control of the detail area; ids restart at 6000.
  void Clear();
  // A label in BodyFont unless font is given; colour is its text colour.
  // align replaces the default left, top alignment (for example centred).
  QLabel* AddLabel(const QString& text, const QRect& rect, const QFont* font = nullptr,
                   QRgb color = kTextColor, Qt::Alignment align = {});
  // A push button with the next command id; isDefault gives the default
  // push-button look.
  QPushButton* AddButton(const QString& text, const QRect& rect, std::function<void()> callback,
                         bool isDefault = false);
  // A label on one line in plain text (names come from other users): text
  // that does not fit is cut with "…" before tail, and shows whole in the
  // tooltip.
  QLabel* AddLineLabel(const QString& text, const QRect& rect, const QFont* font = nullptr,
                       QRgb color = kTextColor, Qt::Alignment align = {}, const QString& tail = {});
  // An etched line from (left, y) to (right, y + 2).
  void AddDivider(int left, int right, int y);
  // The centred column of the content rectangle for a detail pane.
  QRect ColumnRect() const;
  // Runs the callback of a clicked button; false when id has none.
  bool OnCommand(int id);

  // The text colour a static control is drawn in.
  QRgb LabelColor(const QWidget* label) const;
  int NextCommandId() const { return nextId; }
  // Counts the panes built: Clear starts a new one, so an answer that
  // carries an older number is for a pane no longer shown.
  int PaneSerial() const { return paneSerial; }
  void SetContentRect(const QRect& r) { contentRect = r; }

  int staleAnswers = 0;    // answers that came for a pane no longer shown, dropped
  int pendingAnswers = 0;  // pane answers still to come

 protected:
  bool event(QEvent* ev) override;
  // Appends a control the derived page made itself; the page owns it.
  void AppendControl(QWidget* w) { controls.push_back(w); }
  // Runs work on a worker for the pane shown now; done, or failed with the
  // error text, runs only while that pane is still shown.
  void RunForPane(std::function<void()> work, std::function<void()> done, ErrorCallback failed);

  std::vector<QWidget*> controls;
  std::map<int, std::function<void()>> callbacks;
  std::map<const QWidget*, QRgb> labelColors;
  int nextId = 6000;
  int paneSerial = 0;
  QRect contentRect;
};
