// The frame a window manager will put around a top-level window, known
// before the window is first shown, so that outer sizes can be set exactly.
#pragma once

#include <QMargins>
#include <QWidget>

// Asks the X11 window manager (EWMH _NET_REQUEST_FRAME_EXTENTS) for the
// frame of the unmapped top-level w and waits for the answer (at most
// 500 ms). Empty margins without X11, without a window manager that answers
// such requests, or without an answer in time.
QMargins RequestFrameExtents(QWidget* w);
