#include "dialogs/login_dialog.h"

#include <QLabel>
#include <QPushButton>

#include "widgets/fonts.h"
#include "widgets/scale.h"

bool LoginDialog::OnInitDialog() {
  DynDialog::OnInitDialog();
  int r = width() - Scaled(28);
  auto* heading = new QLabel(QStringLiteral("禾汀 Tovari"), this);
  heading->setFont(TitleFont());
  heading->setAlignment(Qt::AlignCenter);
  heading->setGeometry(QRect(QPoint(Scaled(28), Scaled(24)), QPoint(r, Scaled(60))));
  auto* cancel = new QPushButton(QStringLiteral("取消"), this);
  cancel->setObjectName("id2");
  cancel->setGeometry(QRect(QPoint(Scaled(28), Scaled(208)), QPoint(r, Scaled(242))));
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  return true;
}
