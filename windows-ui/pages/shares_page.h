// The shares page: in one list the folders the user shares ("我的共享") and
// the shares friends grant ("可访问的共享"), with the stale and offline ones
// in collapsible sections; the detail area shows the chosen share. From
// here the user adds shares, sets who may use them, mounts and unmounts.
#pragma once

#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <map>
#include <string>
#include <vector>

#include "agent/records.h"
#include "widgets/content_page.h"
#include "widgets/splitter.h"

enum ShareRowKind { RowHeader = 0, RowOwnShare = 1, RowAccessible = 2, RowNotice = 3, RowToggle = 4 };

struct ShareRow {
  int kind = RowHeader;
  QString title;
  QString subtitle;
  int index = -1;  // into myShares or accessibleShares, a toggle's section, or -1
};

// The owner-drawn tile (4104) at the top of both detail panes.
class ShareTile : public QWidget {
  Q_OBJECT

 public:
  explicit ShareTile(QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* ev) override;
};

class SharesPage : public ContentPage {
  Q_OBJECT

 public:
  explicit SharesPage(QWidget* parent = nullptr);

  // Fetches everything on a worker and rebuilds list and detail area.
  void Reload();
  void Layout();
  void RebuildList();
  void OnListSelChange();
  void OnSplitterDrag(int delta);
  void ShowOwnShare(int i);
  void ShowAccessibleShare(int i);
  void OnAddShare();

  // An empty filter matches everything; else a substring of a or b, with
  // A-Z folded to lower case.
  static bool MatchesFilter(const QString& filter, const QString& a, const QString& b);
  QString OwnShareSubtitle(const kp::ShareRecord& s) const;
  QString GranteeLabel(const kp::GrantRecord& g) const;
  QString FriendName(const std::string& userId) const;
  int RowHeight(int row) const;
  void DrawRow(QPainter& p, const QRect& r, int row, bool selected) const;

  QLineEdit* searchEdit = nullptr;    // 4101
  QPushButton* addButton = nullptr;   // 4102
  QListWidget* shareList = nullptr;   // 4103
  Splitter splitter;
  int listWidth = 0;
  std::vector<kp::ShareRecord> myShares;
  std::vector<kp::AccessibleShare> accessibleShares;
  std::vector<std::string> sharePaths;
  std::vector<bool> pathValid;
  bool staleExpanded = false;
  bool offlineExpanded = false;
  std::vector<ShareRow> rows;
  std::map<std::string, QString> friendNames;
  std::map<std::string, QString> groupNames;
  std::map<std::string, QString> labelNames;
  int reloads = 0;   // Reload calls, for the frame's tests
  int reloaded = 0;  // completed reloads, for tests
  // True while the pane shown waits for its share's mount state.
  bool PaneWaiting() const { return waitingPane == PaneSerial(); }

 protected:
  void resizeEvent(QResizeEvent* ev) override;

 private:
  void OnReloaded(std::vector<kp::ShareRecord> own, std::vector<kp::AccessibleShare> accessible,
                  const std::vector<kp::UserSummary>& friends, const std::vector<kp::Group>& groups,
                  const std::vector<kp::Label>& labels, std::vector<std::string> paths);
  // Share tile, name and description, shared by both panes; the y below.
  int AddPaneHead(const std::string& name, const std::string& description);
  QLabel* AddPlainLabel(const QString& text, const QRect& rect, const QFont* font, QRgb color,
                        Qt::Alignment align = {});
  void BuildAccessiblePane(const kp::AccessibleShare& s, const kp::MountStatus& mount);
  void Unmount(const std::string& shareId, QPointer<QPushButton> button);

  int waitingPane = -1;  // serial of the pane whose mount state is asked
  // The share the detail area shows (its row kind and id), kept over reloads.
  int shownKind = RowHeader;
  std::string shownShareId;
};
