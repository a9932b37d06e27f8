/*
 * Builds the dialogs' plain controls in code: each factory parents the widget, names it "id" plus
 * its number so it can be found by name, sets BodyFont and places it at a fixed rectangle.
 * TieLabel links a label to the field it names. The multi-line edit carries a filter that hands
 * Enter to its window, where the default button set by MakeButton takes it. RunButtonRequest keeps
 * a button disabled while RunAsync works and enables it again only on the error path.
 */
#include "dialogs/controls.h"

#include <QApplication>
#include <QKeyEvent>

#include "widgets/fonts.h"
#include "widgets/message_box.h"
#include "widgets/plain_label.h"
#include "widgets/worker.h"

QLabel* MakeLabel(QWidget* parent, const QString& text, const QRect& rect) {
  auto* label = PlainLabel(text, parent);
  // Every label shares the object name id65535, so labels are found by their text, not by id.
  label->setObjectName(QStringLiteral("id65535"));
  label->setFont(BodyFont());
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setGeometry(rect);
  return label;
}

void TieLabel(QLabel* label, QWidget* field) {
  label->setBuddy(field);
  QString name = label->text();
  // Drops one trailing colon, ASCII or full-width, so "新建标签（可空）：" names its field "新建标签（可空）"; any
  // other text is kept whole.
  if (name.endsWith(QChar(0xFF1A)) || name.endsWith(QLatin1Char(':'))) name.chop(1);
  field->setAccessibleName(name);
}

QLineEdit* MakeEdit(QWidget* parent, int id, const QRect& rect, bool password) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QStringLiteral("id%1").arg(id));
  edit->setFont(BodyFont());
  if (password) edit->setEchoMode(QLineEdit::Password);
  edit->setGeometry(rect);
  return edit;
}

namespace {

// Hands Enter to the dialog, which presses its default button.
class EnterToDialog : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* ev) override {
    if (ev->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(ev);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    // The window gets the event and its default button answers it; returning true stops the edit
    // from inserting a line break.
    QApplication::sendEvent(static_cast<QWidget*>(watched)->window(), ev);
    return true;
  }
};

}  // namespace

QPlainTextEdit* MakeMultiLineEdit(QWidget* parent, int id, const QRect& rect) {
  auto* edit = new QPlainTextEdit(parent);
  edit->setObjectName(QStringLiteral("id%1").arg(id));
  edit->setFont(BodyFont());
  edit->setTabChangesFocus(true);
  edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  edit->installEventFilter(new EnterToDialog(edit));
  edit->setGeometry(rect);
  return edit;
}

QPushButton* MakeButton(QWidget* parent, int id, const QString& text, const QRect& rect,
                        bool isDefault) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QStringLiteral("id%1").arg(id));
  button->setFont(BodyFont());
  // autoDefault follows isDefault, so a focused non-default button does not take over Enter.
  button->setAutoDefault(isDefault);
  button->setDefault(isDefault);
  button->setGeometry(rect);
  return button;
}

void RunButtonRequest(QWidget* dialog, QPushButton* button, std::function<void()> work,
                      std::function<void()> onSuccess) {
  // Disabled first, so a second click cannot start the work again while it runs; success leaves it
  // disabled, and both callers close the dialog then.
  button->setEnabled(false);
  RunAsync(dialog, std::move(work), std::move(onSuccess),
           [dialog, button](const std::string& err) {
             button->setEnabled(true);
             ShowMessageUtf8(dialog, err);
           });
}
