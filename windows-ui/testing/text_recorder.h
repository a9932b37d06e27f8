// A paint device that draws nothing and keeps where each run of text was
// drawn, so that tests can check how text sits in its rectangle.
#pragma once

#include <QFont>
#include <QPaintDevice>
#include <QPointF>
#include <QSize>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

namespace kp::testing {

class TextRecorder : public QPaintDevice {
 public:
  explicit TextRecorder(QSize size);
  ~TextRecorder() override;

  QPaintEngine* paintEngine() const override;
  // The baseline's y of the run drawn as text, else of the first run of more
  // than one character that is part of text; none when no such run.
  std::optional<qreal> BaselineOf(const QString& text) const;

  struct Run {
    QPointF baselineStart;  // device coordinates
    QString text;
  };
  std::vector<Run> runs;

  // How far below the top of its rectangle the baseline of a top-aligned
  // single line of text in font lies.
  static qreal TopBaseline(const QString& text, const QFont& font);

 protected:
  int metric(PaintDeviceMetric m) const override;

 private:
  QSize size_;
  std::unique_ptr<QPaintEngine> engine_;
};

}  // namespace kp::testing
