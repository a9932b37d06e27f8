#include "dialogs/controls.h"

#include "widgets/fonts.h"
#include "widgets/message_box.h"
#include "widgets/plain_label.h"
#include "widgets/worker.h"

QLabel* MakeLabel(QWidget* parent, const QString& text, const QRect& rect) {
  auto* label = PlainLabel(text, parent);
  label->setObjectName(QStringLiteral("id65535"));
  label->setFont(BodyFont());
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setGeometry(rect);
  return label;
}

QLineEdit* MakeEdit(QWidget* parent, int id, const QRect& rect, bool password) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QStringLiteral("id%1").arg(id));
  edit->setFont(BodyFont());
  if (password) edit->setEchoMode(QLineEdit::Password);
  edit->setGeometry(rect);
  return edit;
}

QPushButton* MakeButton(QWidget* parent, int id, const QString& text, const QRect& rect,
                        bool isDefault) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QStringLiteral("id%1").arg(id));
  button->setFont(BodyFont());
  button->setAutoDefault(isDefault);
  button->setDefault(isDefault);
  button->setGeometry(rect);
  return button;
}

void RunButtonRequest(QWidget* dialog, QPushButton* button, std::function<void()> work,
                      std::function<void()> onSuccess) {
  button->setEnabled(false);
  RunAsync(dialog, std::move(work), std::move(onSuccess),
           [dialog, button](const std::string& err) {
             button->setEnabled(true);
             ShowMessageUtf8(dialog, err);
           });
}
