// The modal multi-select list of friends: candidates on the left (with a
// search that filters only them), the chosen ones on the right.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <set>
#include <string>
#include <vector>

#include "agent/records.h"
#include "widgets/click_list_box.h"
#include "widgets/dyn_dialog.h"

struct PickerEntry {
  std::string user_id;
  QString name;  // the friend's display name
  kp::Bytes avatar;
};

// Rows are 48 pixels (scaled) in the pickers' lists.
int PickerRowHeight();

class MemberPicker : public DynDialog {
  Q_OBJECT

 public:
  MemberPicker();

  void ApplyFilter();
  void RebuildSelected();
  void OnSearchChange();
  // Draws row `row` of list into r.
  void OnDrawItem(QPainter& p, const ClickListBox* list, const QRect& r, int row, bool selected);

  std::vector<std::string> result;  // chosen ids, in candidate order, after 完成
  ClickListBox* candidateList = nullptr;  // 1852
  ClickListBox* selectedList = nullptr;   // 1853
  QLineEdit* searchEdit = nullptr;        // 1851
  QLabel* countLabel = nullptr;
  QPushButton* doneButton = nullptr;
  QPushButton* cancelButton = nullptr;
  std::vector<PickerEntry> candidates;  // filled by the opener
  std::set<std::string> selected;       // may be filled by the opener
  std::vector<int> visibleRows;         // indexes into candidates
  std::vector<int> selectedRows;

 protected:
  bool OnInitDialog() override;
  void accept() override;  // OnOK
};
