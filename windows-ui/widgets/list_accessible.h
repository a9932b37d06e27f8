// Rows of an owner-drawn list on the accessibility bus. The list's items are
// empty, so each row is named by its owner; a row reports itself showing
// only while its list is shown and the row is in view, and focused only
// while its list has the keyboard (then the list itself does not), so that
// one object at a time reports the focus. (Installing it also keeps scroll
// areas' viewports from reporting their area's focus as their own.)
#pragma once

#include <QAccessible>
#include <QListWidget>
#include <QString>
#include <functional>
#include <vector>

void NameListRows(QListWidget* list, std::function<QString(int row)> name);

// The interfaces of a drawn widget's parts (rows, entries), registered once
// per index so that the bus sees one object for each, and unregistered with
// their owner.
class ChildInterfaces {
 public:
  ChildInterfaces() = default;
  ChildInterfaces(const ChildInterfaces&) = delete;
  ChildInterfaces& operator=(const ChildInterfaces&) = delete;
  ~ChildInterfaces();

  // The interface at index, made by make on first use.
  QAccessibleInterface* At(int index, const std::function<QAccessibleInterface*()>& make);
  int IndexOf(const QAccessibleInterface* child) const;

 private:
  std::vector<QAccessible::Id> ids;
};
