#include "app/nav_rail_accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <QWindow>
#include <array>

#include "app/nav_rail.h"

namespace {

// One entry of the rail; the rail draws it, so it has no widget of its own.
class RailEntry : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  RailEntry(NavRail* rail, int entry) : rail(rail), entry(entry) {}

  bool isValid() const override { return !rail.isNull(); }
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
    return QRect(rail->mapToGlobal(r.topLeft()), r.size());
  }
  QAccessible::Role role() const override { return IsPage() ? QAccessible::PageTab : QAccessible::Button; }
  QAccessible::State state() const override {
    QAccessible::State s;
    if (!rail || !rail->isVisible()) {
      s.invisible = true;
      return s;
    }
    if (IsPage()) {
      s.selectable = true;
      s.selected = rail->selected == entry;
    }
    return s;
  }

  void* interface_cast(QAccessible::InterfaceType t) override {
    return t == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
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
  ~RailAccessible() override {
    for (QAccessible::Id id : ids)
      if (id) QAccessible::deleteAccessibleInterface(id);
  }

  int childCount() const override { return NavRail::kEntries; }
  QAccessibleInterface* child(int i) const override {
    if (i < 0 || i >= NavRail::kEntries) return nullptr;
    // Registered once, so that the bus sees one object per entry.
    if (!ids[i]) ids[i] = QAccessible::registerAccessibleInterface(new RailEntry(Rail(), i));
    return QAccessible::accessibleInterface(ids[i]);
  }
  int indexOfChild(const QAccessibleInterface* c) const override {
    for (int i = 0; i < NavRail::kEntries; i++)
      if (ids[i] && QAccessible::accessibleInterface(ids[i]) == c) return i;
    return -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    const QPoint p = Rail()->mapFromGlobal(QPoint(x, y));
    const RailRects r = Rail()->ItemRects();
    for (int i = 0; i < NavRail::kEntries; i++)
      if (NavRail::EntryRect(r, i).contains(p)) return child(i);
    return nullptr;
  }

 private:
  NavRail* Rail() const { return static_cast<NavRail*>(object()); }

  mutable std::array<QAccessible::Id, NavRail::kEntries> ids{};
};

QAccessibleInterface* RailFactory(const QString&, QObject* object) {
  if (auto* rail = qobject_cast<NavRail*>(object)) return new RailAccessible(rail);
  return nullptr;
}

}  // namespace

void InstallRailAccessibility() {
  static const bool installed = [] {
    QAccessible::installFactory(RailFactory);
    return true;
  }();
  (void)installed;
}

void AnnounceSelection(NavRail* rail) {
  if (!QAccessible::isActive()) return;
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(rail);
  QAccessibleInterface* entry = iface ? iface->child(rail->selected) : nullptr;
  if (!entry) return;
  QAccessibleEvent ev(entry, QAccessible::Selection);
  QAccessible::updateAccessibility(&ev);
}
