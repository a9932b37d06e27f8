/*
 * Holds the process-wide UI scale percentage and the integer arithmetic that applies it.
 * InitUiScale reads the primary screen's DPI and stores dpi × 100 / 96, and Scaled multiplies
 * pixel constants by that value. The value lives in an atomic with relaxed order.
 */
#include "widgets/scale.h"

#include <QGuiApplication>
#include <QScreen>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {
std::atomic<int> g_scale{100};
}

int MulDiv(int number, int numerator, int denominator) {
  if (denominator == 0) return -1;
  int64_t p = static_cast<int64_t>(number) * numerator;
  bool negative = (p < 0) != (denominator < 0);
  int64_t a = std::llabs(p), d = std::llabs(static_cast<int64_t>(denominator));
  // Adding half the divisor to the magnitude rounds halves away from zero: MulDiv(3, 1, 2) gives 2
  // and MulDiv(-3, 1, 2) gives -2.
  int64_t q = (a + d / 2) / d;
  return static_cast<int>(negative ? -q : q);
}

int UiScaleForDpi(int dpi) {
  int s = MulDiv(100, dpi, 96);
  // For example, 120 dpi gives 125, while 72 dpi would give 75 and is raised to 100.
  return s < 100 ? 100 : s;
}

int UiScale() { return g_scale.load(std::memory_order_relaxed); }
void SetUiScale(int percent) { g_scale.store(percent, std::memory_order_relaxed); }
void InitUiScale() { SetUiScale(UiScaleForDpi(ScreenDpi())); }

void DisableQtScaling() { qputenv("QT_ENABLE_HIGHDPI_SCALING", "0"); }

int Scaled(int n) { return MulDiv(n, UiScale(), 100); }

int ScreenDpi() {
  QScreen* s = QGuiApplication::primaryScreen();
  return s ? static_cast<int>(std::lround(s->logicalDotsPerInchY())) : 96;
}
