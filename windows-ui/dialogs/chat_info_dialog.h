// Information on the open conversation. A group: its members, renaming,
// adding friends, clearing the history and leaving. A one-to-one chat: the
// peer, starting a group from it and clearing the history. The opener reads
// the four results after the modal run.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <string>
#include <vector>

#include "agent/records.h"
#include "widgets/dyn_dialog.h"

// The name of a group started with these display names: joined by "、" and,
// from 13 characters on, its first 12 followed by "…".
QString NewGroupName(const std::vector<QString>& displayNames);

class ChatInfoDialog : public DynDialog {
  Q_OBJECT

 public:
  // Runs the dialog for the conversation key under title; the results are
  // in the members below afterwards, whatever the modal result.
  int Run(QWidget* owner, const std::string& key, const QString& title);

  bool changed = false;         // reload the conversation list
  bool historyCleared = false;  // reload the open conversation's history
  std::string openKey;          // conversation to open afterwards, or empty
  QString openTitle;

  std::string key;
  std::string targetType;  // "group" or "user"
  std::string targetId;
  QString title;
  bool isGroup = false;
  kp::Group group;
  std::vector<kp::UserSummary> friends;
  QLabel* membersLabel = nullptr;
  QLineEdit* groupNameEdit = nullptr;  // 1955
  QPushButton* saveButton = nullptr;   // 1951
  QPushButton* memberButton = nullptr;  // 1952
  QPushButton* clearButton = nullptr;   // 1953
  QPushButton* leaveButton = nullptr;   // 1954

 protected:
  bool OnInitDialog() override;

 private:
  void OnRename();
  void OnMemberButton();
  void OnClearHistory();
  void OnLeaveGroup();
  void OnGroupCreated(const kp::Group& created);
  // The members line after "成员：".
  QString MembersText() const;
};
