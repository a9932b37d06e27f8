/*
 * The page keeps each control of its detail pane in controls, the button callbacks keyed by
 * command ids counted up from 6000, and the text colour of each label. Clear schedules every
 * control for deletion, resets the ids and increases paneSerial. RunForPane captures the serial at
 * its call, so worker answers that arrive after a Clear are counted as stale and dropped. Buttons
 * are named "id<N>" after their command id, while labels and dividers all share "id65535", outside
 * the command range.
 */
#include "widgets/content_page.h"

#include <QFrame>

#include "widgets/colors.h"
#include "widgets/fonts.h"
#include "widgets/plain_label.h"
#include "widgets/scale.h"
#include "widgets/worker.h"

ContentPage::ContentPage(QWidget* parent) : QWidget(parent) {
  // Without auto-fill the white window colour would not be painted behind the controls.
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
}

ContentPage::~ContentPage() = default;

void ContentPage::Clear() {
  // A callback may be clearing the pane of the very button that is being
  // clicked, so the objects go once the event is over.
  for (QWidget* w : controls) {
    w->hide();
    // Detaching at once removes the control from the page's children, while deleteLater defers its
    // deletion to after the event now running.
    w->setParent(nullptr);
    w->deleteLater();
  }
  controls.clear();
  callbacks.clear();
  labelColors.clear();
  nextId = 6000;
  // Answers still pending for the old pane now carry a smaller serial and are dropped.
  paneSerial++;
}

void ContentPage::RunForPane(std::function<void()> work, std::function<void()> done,
                             ErrorCallback failed) {
  const int serial = paneSerial;
  pendingAnswers++;
  // Both outcomes run on the UI thread; either is dropped once another pane
  // replaced this one.
  auto fresh = [this, serial] {
    pendingAnswers--;
    if (serial == paneSerial) return true;
    staleAnswers++;
    return false;
  };
  RunAsync(
      this, std::move(work),
      [fresh, done = std::move(done)] {
        if (fresh()) done();
      },
      [fresh, failed = std::move(failed)](const std::string& e) {
        // failed may be empty, and then a fresh failure is simply dropped.
        if (fresh() && failed) failed(e);
      });
}

QLabel* ContentPage::AddLabel(const QString& text, const QRect& rect, const QFont* font,
                              QRgb color, Qt::Alignment align) {
  auto* label = PlainLabel(text, this);
  // Labels share this name and take no command id, so Control lookups by command id never find
  // them.
  label->setObjectName(QStringLiteral("id65535"));
  label->setFont(font ? *font : BodyFont());
  // An empty alignment, the default, means left and top.
  label->setAlignment(align ? align : (Qt::AlignLeft | Qt::AlignTop));
  label->setWordWrap(true);
  label->setAutoFillBackground(false);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, QColor::fromRgb(color));
  label->setPalette(pal);
  label->setGeometry(rect);
  label->show();
  // Keyed by the label's address; Clear empties the map together with controls.
  labelColors[label] = color;
  controls.push_back(label);
  return label;
}

QLabel* ContentPage::AddLineLabel(const QString& text, const QRect& rect, const QFont* font,
                                  QRgb color, Qt::Alignment align, const QString& tail) {
  QLabel* label = AddLabel(QString(), rect, font, color, align);
  // The label is made empty first so that it gets the common label setup, and the text is only set
  // after that.
  SetElidedText(label, text, rect.width(), tail);
  return label;
}

QPushButton* ContentPage::AddButton(const QString& text, const QRect& rect,
                                    std::function<void()> callback, bool isDefault) {
  // After a Clear the first button gets 6000, the next 6001, and so on.
  int id = nextId++;
  auto* button = new QPushButton(text, this);
  button->setObjectName(QStringLiteral("id%1").arg(id));
  button->setFont(BodyFont());
  button->setFocusPolicy(Qt::StrongFocus);
  button->setDefault(isDefault);
  button->setGeometry(rect);
  button->show();
  callbacks[id] = std::move(callback);
  // The lambda captures only the id, so a click that lands after Clear finds no callback and
  // OnCommand returns false.
  connect(button, &QPushButton::clicked, this, [this, id] { OnCommand(id); });
  controls.push_back(button);
  return button;
}

void ContentPage::AddDivider(int left, int right, int y) {
  auto* line = new QFrame(this);
  line->setObjectName(QStringLiteral("id65535"));
  line->setFrameStyle(QFrame::HLine | QFrame::Sunken);
  // The line is Scaled(2) tall, starting at y.
  line->setGeometry(RectLTRB(left, y, right, y + Scaled(2)));
  line->show();
  controls.push_back(line);
}

QRect ContentPage::ColumnRect() const {
  int left = contentRect.left(), right = contentRect.left() + contentRect.width();
  int width = right - left;
  // The column is 440 wide but at least 40 narrower than the area, and it falls back to the area
  // less 20 when that would be under 200. Taking Scaled(n) as n: width 1000 gives 440, centred at
  // left+500; width 400 gives 360; width 210 gives 190.
  int w = Scaled(440) < width - Scaled(40) ? Scaled(440) : width - Scaled(40);
  if (w < Scaled(200)) w = width - Scaled(20);
  int centre = left + width / 2;
  return RectLTRB(centre - w / 2, contentRect.top(), centre + w / 2,
                  contentRect.top() + contentRect.height());
}

bool ContentPage::OnCommand(int id) {
  auto it = callbacks.find(id);
  if (it == callbacks.end() || !it->second) return false;
  // A copy: the callback may Clear() and so remove its own entry.
  std::function<void()> fn = it->second;
  fn();
  return true;
}

QRgb ContentPage::LabelColor(const QWidget* label) const {
  auto it = labelColors.find(label);
  // A widget not added through AddLabel reads as kTextColor.
  return it == labelColors.end() ? kTextColor : it->second;
}

bool ContentPage::event(QEvent* ev) {
  // Events that OnAppInvoke handles stop here and never reach QWidget's handler.
  if (OnAppInvoke(ev)) return true;
  return QWidget::event(ev);
}
