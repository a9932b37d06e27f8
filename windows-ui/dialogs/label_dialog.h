// The label dialog: which of the user's labels hold one friend, and a new
// label for that friend on the way. The list is read as the dialog opens;
// the changes are written off the UI thread when "保存" is pressed.
#pragma once

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <string>
#include <vector>

#include "agent/records.h"
#include "widgets/dyn_dialog.h"

// One label whose box the user changed.
struct LabelChange {
  std::string label_id;
  bool checked = false;
};

class SetLabelsDialog : public DynDialog {
  Q_OBJECT

 public:
  std::string friendId;  // set by the opener
  std::vector<kp::Label> labels;
  std::vector<bool> initialChecked;  // the friend was in the label at opening
  std::vector<QCheckBox*> checkBoxes;  // 1710 + i
  QLineEdit* newLabelEdit = nullptr;  // 1701
  QPushButton* saveButton = nullptr;  // 1702

 protected:
  bool OnInitDialog() override;

 private:
  void OnSave();
};
