#include "pages/mount_place.h"

#include <string>
#include <vector>

#include "platform/configdir/configdir.h"
#include "platform/fuse/host.h"
#include "widgets/text.h"

namespace {

// The home folder as "~", as shells and file managers take it.
QString Tilde(const std::string& path) {
  const QString p = Utf8ToCString(path), home = qEnvironmentVariable("HOME");
  if (home.isEmpty() || home == QStringLiteral("/")) return p;
  if (p == home) return QStringLiteral("~");
  if (p.startsWith(home + QLatin1Char('/'))) return QStringLiteral("~") + p.mid(home.size());
  return p;
}

}  // namespace

QString MountPlace(const QString& point) {
  const QString unc = QStringLiteral("\\\\kelpa\\");
  std::string mountpoint;
  std::vector<std::string> options;
  // The network path stands for the volume prefix with one backslash less.
  if (point.startsWith(unc))
    options.push_back("--VolumePrefix=" + Utf16ToUtf8(point.mid(1)));
  else
    mountpoint = Utf16ToUtf8(point);
  auto folder = kelpa::platform::fuse::MountFolder(mountpoint, options);
  return folder.ok() ? Tilde(*folder) : QString();
}

QString MountRootPlace() {
  auto root = kelpa::platform::MountRoot();
  return root.ok() ? Tilde(*root) : QStringLiteral("~/kelpa");
}
