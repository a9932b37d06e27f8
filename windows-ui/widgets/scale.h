// Screen scale: every pixel constant of the UI goes through Scaled().
#pragma once

// n * numerator / denominator rounded to the nearest integer, halves away
// from zero; -1 when denominator is 0.
int MulDiv(int number, int numerator, int denominator);

// The scale percentage for a vertical logical DPI: dpi * 100 / 96, never
// below 100.
int UiScaleForDpi(int dpi);

// The scale fixed at start-up (100 until then).
int UiScale();
void SetUiScale(int percent);
// Fixes UiScale from the primary screen. Qt's own high-DPI scaling must be
// off (see DisableQtScaling), or a constant would be scaled twice.
void InitUiScale();
// Turns Qt's own device-pixel scaling off; call before QApplication exists.
void DisableQtScaling();

// MulDiv(n, UiScale(), 100).
int Scaled(int n);

// Vertical logical DPI of the primary screen (96 without a screen).
int ScreenDpi();
