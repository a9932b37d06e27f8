#include "widgets/frame_extents.h"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QThread>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <xcb/xcb.h>

namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  Reply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name),
                            nullptr),
      &std::free);
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// Whether the window manager lists atom in _NET_SUPPORTED on root.
bool Supported(xcb_connection_t* c, xcb_window_t root, xcb_atom_t atom) {
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(
          c, xcb_get_property(c, 0, root, Atom(c, "_NET_SUPPORTED"), XCB_ATOM_ATOM, 0, 4096), nullptr),
      &std::free);
  if (!r || r->format != 32) return false;
  auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.get()));
  int n = xcb_get_property_value_length(r.get()) / 4;
  for (int i = 0; i < n; i++)
    if (atoms[i] == atom) return true;
  return false;
}

// _NET_FRAME_EXTENTS of win once set: left, right, top, bottom.
bool ReadExtents(xcb_connection_t* c, xcb_window_t win, xcb_atom_t extents, QMargins* out) {
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(c, xcb_get_property(c, 0, win, extents, XCB_ATOM_CARDINAL, 0, 4), nullptr),
      &std::free);
  if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) != 16) return false;
  auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r.get()));
  *out = QMargins(static_cast<int>(v[0]), static_cast<int>(v[2]), static_cast<int>(v[1]),
                  static_cast<int>(v[3]));
  return true;
}

}  // namespace

QMargins RequestFrameExtents(QWidget* w) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !w->isWindow()) return {};
  xcb_connection_t* c = x11->connection();
  const auto win = static_cast<xcb_window_t>(w->winId());
  Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(c, xcb_get_geometry(c, win), nullptr),
                                      &std::free);
  if (!geo) return {};
  const xcb_atom_t request = Atom(c, "_NET_REQUEST_FRAME_EXTENTS");
  const xcb_atom_t extents = Atom(c, "_NET_FRAME_EXTENTS");
  if (request == XCB_ATOM_NONE || extents == XCB_ATOM_NONE || !Supported(c, geo->root, request))
    return {};
  xcb_client_message_event_t ev;
  std::memset(&ev, 0, sizeof ev);
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = win;
  ev.type = request;
  xcb_send_event(c, 0, geo->root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&ev));
  xcb_flush(c);
  // The answer is a property change on our window; Qt's event reader takes
  // the events, so the property is read until it appears.
  QMargins m;
  // Generous: a loaded machine may keep the window manager from answering
  // at once, and a wrong guess gives the window the wrong size for good.
  QDeadlineTimer deadline(2000);
  while (!ReadExtents(c, win, extents, &m)) {
    if (deadline.hasExpired()) return {};
    QThread::msleep(2);
  }
  return m;
}
