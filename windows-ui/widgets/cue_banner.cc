#include "widgets/cue_banner.h"

#include <QEvent>

namespace {

// Qt keeps a placeholder visible while the box has focus; this one leaves
// it out then.
class CueBanner : public QObject {
 public:
  CueBanner(QWidget* edit, const QString& text) : QObject(edit), edit(edit), text(text) {
    Apply(edit->hasFocus());
  }
  void SetText(const QString& t) {
    text = t;
    Apply(edit->hasFocus());
  }
  const QString& Text() const { return text; }

 protected:
  bool eventFilter(QObject*, QEvent* ev) override {
    if (ev->type() == QEvent::FocusIn || ev->type() == QEvent::FocusOut)
      Apply(ev->type() == QEvent::FocusIn);
    return false;
  }

 private:
  void Apply(bool focused) {
    const QString shown = focused ? QString() : text;
    if (auto* line = qobject_cast<QLineEdit*>(edit)) line->setPlaceholderText(shown);
    if (auto* box = qobject_cast<QPlainTextEdit*>(edit)) box->setPlaceholderText(shown);
  }

  QWidget* edit;
  QString text;
};

void Set(QWidget* edit, const QString& text) {
  CueBanner* cue = nullptr;
  for (QObject* child : edit->children())
    if ((cue = dynamic_cast<CueBanner*>(child))) break;
  // A box without a label of its own is named by its hint, which stays its
  // name while the hint is hidden.
  if (edit->accessibleName().isEmpty() || (cue && edit->accessibleName() == cue->Text()))
    edit->setAccessibleName(text);
  if (cue)
    cue->SetText(text);
  else
    edit->installEventFilter(new CueBanner(edit, text));
}

}  // namespace

void SetCueBanner(QLineEdit* edit, const QString& text) { Set(edit, text); }
void SetCueBanner(QPlainTextEdit* edit, const QString& text) { Set(edit, text); }
