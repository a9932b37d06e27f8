#include "app/main_frame.h"

#include <QLabel>
#include <QVBoxLayout>

#include "agent/agent_client.h"
#include "widgets/drawing.h"
#include "widgets/fonts.h"
#include "widgets/window_geometry.h"

MainFrame::MainFrame() : QWidget(nullptr) { setAttribute(Qt::WA_DeleteOnClose); }

MainFrame::~MainFrame() { kp::Agent().Close(); }

bool MainFrame::Create(const QString& title, const QRect& rect) {
  setWindowTitle(title);
  setWindowIcon(AppIcon());
  setFont(BodyFont());
  auto* heading = new QLabel(QStringLiteral("禾汀 Tovari"), this);
  heading->setFont(TitleFont());
  heading->setAlignment(Qt::AlignCenter);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(heading);
  move(rect.topLeft());
  ResizeOuter(this, rect.size(), false);
  return true;
}
