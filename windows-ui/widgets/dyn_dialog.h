// Base of every dialog: title, body font, icon and a fixed outer size scaled
// by UiScale, centred on its owner. All controls are made in code by the
// derived dialog's OnInitDialog.
#pragma once

#include <QDialog>
#include <QString>

class DynDialog : public QDialog {
  Q_OBJECT

 public:
  DynDialog();
  ~DynDialog() override;

  // Runs the dialog modally at the scaled size; returns the dialog's result
  // (QDialog::Accepted, QDialog::Rejected or the value given to done()).
  int RunModal(int width, int height, const QString& title, QWidget* parent);
  // Ends the dialog; from then on its requests' completions are dropped, as
  // they would be for a destroyed window, although the object lives on
  // until its opener returns.
  void done(int result) override;

 protected:
  // Runs posted completions (WM_APP_INVOKE).
  bool event(QEvent* ev) override;
  // Applies title, font, icon, size and position. Derived dialogs call it
  // first and then create their controls.
  virtual bool OnInitDialog();

  int width_ = 480;   // outer size in pixels, already scaled
  int height_ = 320;
  QString title_;
};
