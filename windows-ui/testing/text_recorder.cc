/*
 * Provides a paint device whose engine drops every drawing call except text, recording where each
 * text item starts, mapped through the painter's combined transform into device coordinates. Its
 * metrics report a fixed 96 dpi at the given size, so layout does not depend on the screen.
 * TopBaseline draws one top-aligned line onto a fresh recorder and reads back its baseline.
 */
#include "testing/text_recorder.h"

#include <QPaintEngine>
#include <QPainter>

namespace kp::testing {

namespace {

class RecordingEngine : public QPaintEngine {
 public:
  // AllFeatures declares every feature supported, so QPainter passes operations straight to this
  // engine.
  explicit RecordingEngine(TextRecorder* device) : QPaintEngine(AllFeatures), device(device) {}
  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  void updateState(const QPaintEngineState&) override {}
  void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
  void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {}
  void drawPath(const QPainterPath&) override {}
  void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
  void drawRects(const QRectF*, int) override {}
  void drawLines(const QLineF*, int) override {}
  void drawEllipse(const QRectF&) override {}
  void drawTextItem(const QPointF& p, const QTextItem& item) override {
    // The point is the run's baseline start in painter coordinates; mapping it keeps runs
    // comparable under a translated or scaled painter.
    device->runs.push_back({painter()->combinedTransform().map(p), item.text()});
  }
  Type type() const override { return User; }

 private:
  TextRecorder* device;
};

}  // namespace

TextRecorder::TextRecorder(QSize size) : size_(size), engine_(new RecordingEngine(this)) {}

TextRecorder::~TextRecorder() = default;

QPaintEngine* TextRecorder::paintEngine() const { return engine_.get(); }

std::optional<qreal> TextRecorder::BaselineOf(const QString& text) const {
  // An exact match wins over any partial one.
  for (const Run& r : runs)
    if (r.text == text) return r.baselineStart.y();
  // A line in several fonts comes in several runs on one baseline.
  for (const Run& r : runs)
    if (r.text.trimmed().size() > 1 && text.contains(r.text)) return r.baselineStart.y();
  return std::nullopt;
}

qreal TextRecorder::TopBaseline(const QString& text, const QFont& font) {
  TextRecorder rec(QSize(1000, 400));
  QPainter p(&rec);
  p.setFont(font);
  p.drawText(QRect(0, 0, 1000, 400), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
  p.end();
  // -1 marks that no run matched.
  return rec.BaselineOf(text).value_or(-1);
}

int TextRecorder::metric(PaintDeviceMetric m) const {
  switch (m) {
    case PdmWidth:
      return size_.width();
    case PdmHeight:
      return size_.height();
    case PdmWidthMM:
      // Millimetres follow the 96 dpi reported below: 960 px wide gives 254 mm.
      return size_.width() * 254 / 960;
    case PdmHeightMM:
      return size_.height() * 254 / 960;
    case PdmNumColors:
      return INT_MAX;
    case PdmDepth:
      return 32;
    case PdmDpiX:
    case PdmDpiY:
    case PdmPhysicalDpiX:
    case PdmPhysicalDpiY:
      return 96;
    case PdmDevicePixelRatio:
      return 1;
    case PdmDevicePixelRatioScaled:
      return static_cast<int>(devicePixelRatioFScale());
  }
  return 0;
}

}  // namespace kp::testing
