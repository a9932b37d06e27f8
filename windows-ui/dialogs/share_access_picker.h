// Edits who may use one of the user's own shares: every possible grantee on
// the left, the chosen ones on the right with a read-only / read-write pill
// and a remove mark. Saving sends only what changed since the opening.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/records.h"
#include "widgets/click_list_box.h"
#include "widgets/dyn_dialog.h"

struct GranteeCandidate {
  std::string type;  // "public", "friend", "label" or "group"
  std::string id;    // empty for "public"
  QString text;
  kp::Bytes avatar;  // friends only
};

// type + ":" + id, for candidates and grants alike.
std::string GranteeKey(const std::string& type, const std::string& id);

// One call of a save: a grant (perm set) or a revoke (perm empty).
struct GrantStep {
  std::string type, id, perm;
};

class ShareAccessPicker : public DynDialog {
  Q_OBJECT

 public:
  void RefillCandidates();
  void RefillGrants();
  void OnCandidateClick(int row);
  void OnGrantClick(int row, int x);
  // The calls a save sends, in candidate order.
  std::vector<GrantStep> SaveSteps() const;
  void OnSave();

  // Drawing of both lists (item rectangle r of row).
  void DrawRow(QPainter& p, const QRect& r, bool grants, int row, bool selected) const;

  ClickListBox* candidateList = nullptr;  // 1802
  ClickListBox* grantList = nullptr;      // 1803
  QLineEdit* searchEdit = nullptr;        // 1801
  QLabel* countLabel = nullptr;
  QPushButton* saveButton = nullptr;      // 1804
  QPushButton* cancelButton = nullptr;
  kp::ShareRecord share;
  std::vector<GranteeCandidate> candidates;
  std::set<std::string> selected;
  std::map<std::string, std::string> perms;
  std::map<std::string, std::string> initialPerms;
  std::vector<int> candidateRows;
  std::vector<int> grantRows;

 protected:
  bool OnInitDialog() override;
};
