/*
 * Exposes the rows of an owner-drawn QListWidget to accessibility clients. NameListRows installs a
 * factory once per process and attaches a RowNamer child that holds the caller's naming function.
 * The factory gives such lists a ListAccessible, whose rows are ListRow interfaces registered once
 * per index through ChildInterfaces and named through the namer. While the list has keyboard
 * focus, focus is reported on the current row and cleared on the list. The factory also gives any
 * widget that is its scroll area's viewport an interface that never reports focus.
 */
#include "widgets/list_accessible.h"

#include <QAccessible>
#include <QAbstractScrollArea>
#include <QAccessibleWidget>
#include <QPointer>
#include <QWindow>
#include <vector>

namespace {

// Carries the owner's naming function; a child of the list, so it goes
// with it.
class RowNamer : public QObject {
 public:
  RowNamer(QListWidget* list, std::function<QString(int)> name) : QObject(list), name(std::move(name)) {}
  std::function<QString(int)> name;
};

// (Not findChild: that needs the class's own meta-object.)
RowNamer* NamerOf(QListWidget* list) {
  if (!list) return nullptr;
  // Returns the first RowNamer child. A second NameListRows call on the same list adds another
  // namer, but the first one's function keeps being used.
  for (QObject* child : list->children())
    if (auto* namer = dynamic_cast<RowNamer*>(child)) return namer;
  return nullptr;
}

// currentRow is -1 when there is no current item, so a focused list without one keeps the focus on
// the list itself.
bool RowHasFocus(QListWidget* list) { return list->hasFocus() && list->currentRow() >= 0; }

class ListRow : public QAccessibleInterface {
 public:
  ListRow(QListWidget* list, int row) : list(list), row(row) {}

  // QPointer becomes null when the list is deleted, and a refill with fewer items puts row past
  // count; either way the row turns invalid.
  bool isValid() const override { return list && row < list->count(); }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return list ? list->window()->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override {
    return list ? QAccessible::queryAccessibleInterface(list.data()) : nullptr;
  }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }

  QString text(QAccessible::Text t) const override {
    RowNamer* namer = NamerOf(list);
    // Only the Name text is filled, and only while the list still has a namer and the row exists;
    // every other text stays empty.
    return t == QAccessible::Name && namer && isValid() ? namer->name(row) : QString();
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    if (!isValid()) return {};
    const QRect r = list->visualItemRect(list->item(row));
    // visualItemRect is in viewport coordinates, so its top-left is mapped through the viewport to
    // the screen coordinates that clients expect.
    return QRect(list->viewport()->mapToGlobal(r.topLeft()), r.size());
  }
  QAccessible::Role role() const override { return QAccessible::ListItem; }
  QAccessible::State state() const override {
    QAccessible::State s;
    // A hidden list, or a row scrolled out of the viewport, reports only invisible, with no
    // selectable or focus flags.
    if (!isValid() || !list->isVisible() ||
        !list->viewport()->rect().intersects(list->visualItemRect(list->item(row)))) {
      s.invisible = true;
      return s;
    }
    s.selectable = true;
    s.focusable = true;
    s.selected = list->item(row)->isSelected();
    s.focused = RowHasFocus(list) && list->currentRow() == row;
    return s;
  }

 private:
  QPointer<QListWidget> list;
  const int row;
};

class ListAccessible : public QAccessibleWidget {
 public:
  explicit ListAccessible(QListWidget* list) : QAccessibleWidget(list, QAccessible::List) {}

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    if (RowHasFocus(List())) s.focused = false;  // the current row has it
    return s;
  }
  int childCount() const override { return List()->count(); }
  QAccessibleInterface* child(int i) const override {
    if (i < 0 || i >= List()->count()) return nullptr;
    // Created lazily and cached per index by rows, so repeated queries for row i return the same
    // registered object. The lambda captures i by reference, but it runs inside At before child
    // returns.
    return rows.At(i, [&] { return new ListRow(List(), i); });
  }
  int indexOfChild(const QAccessibleInterface* c) const override { return rows.IndexOf(c); }
  QAccessibleInterface* childAt(int x, int y) const override {
    QListWidgetItem* item = List()->itemAt(List()->viewport()->mapFromGlobal(QPoint(x, y)));
    return item ? child(List()->row(item)) : nullptr;
  }
  QAccessibleInterface* focusChild() const override {
    return RowHasFocus(List()) ? child(List()->currentRow()) : nullptr;
  }

 private:
  // The factory makes this class only for objects that qobject_cast to QListWidget, so the cast
  // holds.
  QListWidget* List() const { return static_cast<QListWidget*>(object()); }

  mutable ChildInterfaces rows;
};

// A scroll area's viewport has the area as its focus proxy, so Qt reports
// it focused beside the area (an input box, a list): only the area says so.
class ViewportAccessible : public QAccessibleWidget {
 public:
  explicit ViewportAccessible(QWidget* viewport) : QAccessibleWidget(viewport) {}
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.focused = false;
    return s;
  }
};

QAccessibleInterface* ListFactory(const QString&, QObject* object) {
  auto* list = qobject_cast<QListWidget*>(object);
  // A list without a namer falls through to the viewport check and then to Qt's default interface.
  if (list && NamerOf(list)) return new ListAccessible(list);
  auto* widget = qobject_cast<QWidget*>(object);
  auto* area = widget ? qobject_cast<QAbstractScrollArea*>(widget->parentWidget()) : nullptr;
  if (area && area->viewport() == widget) return new ViewportAccessible(widget);
  // Returning nullptr lets Qt try other factories and its built-in interfaces.
  return nullptr;
}

}  // namespace

// Slots still holding 0 were never made; every registered id is deleted along with its interface.
ChildInterfaces::~ChildInterfaces() {
  for (QAccessible::Id id : ids)
    if (id) QAccessible::deleteAccessibleInterface(id);
}

QAccessibleInterface* ChildInterfaces::At(int index, const std::function<QAccessibleInterface*()>& make) {
  if (index < 0) return nullptr;
  // Grows with zero ids: asking first for index 5 leaves slots 0 to 4 empty until they are asked
  // for.
  if (static_cast<size_t>(index) >= ids.size()) ids.resize(index + 1, 0);
  if (!ids[index]) ids[index] = QAccessible::registerAccessibleInterface(make());
  return QAccessible::accessibleInterface(ids[index]);
}

// A linear scan that skips unmade slots; a child this object never made gives -1.
int ChildInterfaces::IndexOf(const QAccessibleInterface* child) const {
  for (size_t i = 0; i < ids.size(); i++)
    if (ids[i] && QAccessible::accessibleInterface(ids[i]) == child) return static_cast<int>(i);
  return -1;
}

void NameListRows(QListWidget* list, std::function<QString(int row)> name) {
  // The function-local static runs the install only once, however many lists are named.
  static const bool installed = [] {
    QAccessible::installFactory(ListFactory);
    return true;
  }();
  (void)installed;
  new RowNamer(list, std::move(name));
}
