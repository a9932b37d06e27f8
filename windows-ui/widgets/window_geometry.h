// Outer sizes and centring of top-level windows, as the layouts give them:
// the size includes the window frame where the platform draws one.
#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>
#include <QWidget>

// The frame around the top-level w: as the platform reports it once w is
// shown, before that as the window manager announces it (none offscreen).
QMargins FrameMargins(QWidget* w);
// Resizes w so that its frame (title bar and borders included) is `outer`.
void ResizeOuter(QWidget* w, QSize outer, bool fixed);
// Centres w on owner, or on the screen's work area without an owner, keeping
// it inside the work area where it fits.
void CentreOn(QWidget* w, QWidget* owner);
// A rectangle given by its edges, as the layouts give them; right and
// bottom are exclusive.
QRect RectLTRB(int left, int top, int right, int bottom);
