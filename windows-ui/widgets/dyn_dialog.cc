/*
 * Base dialog that RunModal sizes, titles and runs modally. It stores the scaled outer size and
 * title, then re-parents itself to the owner as a titled dialog with a close button. OnInitDialog
 * applies title, font, icon, size and centring before exec starts the loop. done calls
 * StopCompletions with true before QDialog closes, and event lets OnAppInvoke take an event before
 * QDialog sees it.
 */
#include "widgets/dyn_dialog.h"

#include "widgets/drawing.h"
#include "widgets/fonts.h"
#include "widgets/scale.h"
#include "widgets/window_geometry.h"
#include "widgets/worker.h"

DynDialog::DynDialog() : QDialog(nullptr) {}

DynDialog::~DynDialog() = default;

int DynDialog::RunModal(int width, int height, const QString& title, QWidget* parent) {
  // Scaling happens here once, and OnInitDialog uses width_ and height_ as they stand: at UiScale
  // 150 a width of 480 becomes 720 pixels.
  width_ = Scaled(width);
  height_ = Scaled(height);
  title_ = title;
  StopCompletions(this, false);
  setParent(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                        Qt::WindowCloseButtonHint);
  setModal(true);
  // Virtual, so a derived dialog builds its controls here before exec shows the window; the return
  // value is ignored.
  OnInitDialog();
  return exec();
}

bool DynDialog::OnInitDialog() {
  setWindowTitle(title_);
  setFont(BodyFont());
  setWindowIcon(AppIcon());
  ResizeOuter(this, QSize(width_, height_), true);
  CentreOn(this, parentWidget());
  return true;
}

void DynDialog::done(int result) {
  StopCompletions(this, true);
  QDialog::done(result);
}

bool DynDialog::event(QEvent* ev) {
  if (OnAppInvoke(ev)) return true;
  return QDialog::event(ev);
}
