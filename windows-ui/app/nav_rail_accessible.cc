/*
 * Puts the self-drawn rail on Qt's accessibility bus. A factory gives each NavRail a
 * RailAccessible, a page-tab list with four RailEntry children. Each entry reads its name, bounds,
 * selection and focus from the rail at every query, so nothing has to be updated when the rail
 * changes. The rail calls AnnounceFocus and AnnounceSelection to report changes of focusEntry and
 * selected, and an entry's press action goes through Choose like a click.
 */
#include "app/nav_rail_accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <QWindow>

#include "app/nav_rail.h"
#include "widgets/list_accessible.h"

namespace {

// One entry of the rail; the rail draws it, so it has no widget of its own.
class RailEntry : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  RailEntry(NavRail* rail, int entry) : rail(rail), entry(entry) {}

  // The rail is held through a QPointer, so an entry that outlives its rail reports itself invalid
  // and its queries return empty values.
  bool isValid() const override { return !rail.isNull(); }
  // The entry has no QObject, because the rail draws it.
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return rail ? rail->window()->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override {
    return rail ? QAccessible::queryAccessibleInterface(rail.data()) : nullptr;
  }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }

  QString text(QAccessible::Text t) const override {
    return t == QAccessible::Name ? NavRail::EntryLabel(entry) : QString();
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    if (!rail) return {};
    const QRect r = NavRail::EntryRect(rail->ItemRects(), entry);
    // The entry's rect is in rail coordinates and is moved to screen coordinates here.
    return QRect(rail->mapToGlobal(r.topLeft()), r.size());
  }
  // Entries 0 to 2 are page tabs; entry 3, settings, is a button.
  QAccessible::Role role() const override { return IsPage() ? QAccessible::PageTab : QAccessible::Button; }
  QAccessible::State state() const override {
    QAccessible::State s;
    // A deleted or hidden rail reports only invisible.
    if (!rail || !rail->isVisible()) {
      s.invisible = true;
      return s;
    }
    if (IsPage()) {
      s.selectable = true;
      s.selected = rail->selected == entry;
    }
    s.focusable = true;
    s.focused = rail->hasFocus() && rail->focusEntry == entry;
    return s;
  }

  void* interface_cast(QAccessible::InterfaceType t) override {
    return t == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    // Runs the same Choose as a click, so pressing a page selects and shows it, and pressing
    // settings opens settings.
    if (rail && name == pressAction()) rail->Choose(entry);
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  bool IsPage() const { return entry < 3; }

  QPointer<NavRail> rail;
  const int entry;
};

class RailAccessible : public QAccessibleWidget {
 public:
  explicit RailAccessible(NavRail* rail) : QAccessibleWidget(rail, QAccessible::PageTabList) {}

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    // The rail never reports focus itself; focusChild names the entry that has it.
    s.focused = false;  // an entry has it
    return s;
  }
  QAccessibleInterface* focusChild() const override {
    return Rail()->hasFocus() ? child(Rail()->focusEntry) : nullptr;
  }
  int childCount() const override { return NavRail::kEntries; }
  QAccessibleInterface* child(int i) const override {
    if (i < 0 || i >= NavRail::kEntries) return nullptr;
    // entries.At is given a factory that builds the entry for index i.
    return entries.At(i, [&] { return new RailEntry(Rail(), i); });
  }
  int indexOfChild(const QAccessibleInterface* c) const override { return entries.IndexOf(c); }
  QAccessibleInterface* childAt(int x, int y) const override {
    // The coordinates are in screen space, so they are mapped into the rail before the hit test.
    const QPoint p = Rail()->mapFromGlobal(QPoint(x, y));
    const RailRects r = Rail()->ItemRects();
    for (int i = 0; i < NavRail::kEntries; i++)
      if (NavRail::EntryRect(r, i).contains(p)) return child(i);
    return nullptr;
  }

 private:
  NavRail* Rail() const { return static_cast<NavRail*>(object()); }

  mutable ChildInterfaces entries;
};

QAccessibleInterface* RailFactory(const QString&, QObject* object) {
  // Any other object gets nullptr from this factory.
  if (auto* rail = qobject_cast<NavRail*>(object)) return new RailAccessible(rail);
  return nullptr;
}

}  // namespace

void InstallRailAccessibility() {
  // A function-local static runs the install once, however many rails are built.
  static const bool installed = [] {
    QAccessible::installFactory(RailFactory);
    return true;
  }();
  (void)installed;
}

namespace {

void Announce(NavRail* rail, int entry, QAccessible::Event what) {
  // Nothing is sent when no assistive client is active.
  if (!QAccessible::isActive()) return;
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(rail);
  QAccessibleInterface* child = iface ? iface->child(entry) : nullptr;
  // An entry outside 0 to 3 has no child, so nothing is announced.
  if (!child) return;
  QAccessibleEvent ev(child, what);
  QAccessible::updateAccessibility(&ev);
}

}  // namespace

void AnnounceFocus(NavRail* rail) { Announce(rail, rail->focusEntry, QAccessible::Focus); }

void AnnounceSelection(NavRail* rail) { Announce(rail, rail->selected, QAccessible::Selection); }
