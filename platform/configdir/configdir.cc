/*
 * Derives per-user directories from the XDG variables, falling back to $HOME, and creates
 * directory chains with small string path helpers.
 */
#include "platform/configdir/configdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kelpa::platform {

namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

Result<std::string> Home() {
  std::string h = Env("HOME");
  if (h.empty()) return Status::Error("$HOME is not defined");
  return h;
}
}  // namespace

Result<std::string> RoamingAppDataDir() {
  std::string x = Env("XDG_CONFIG_HOME");
  // Only an absolute value counts: XDG_CONFIG_HOME="cfg" with HOME="/home/u" gives
  // "/home/u/.config".
  if (!x.empty() && x[0] == '/') return x;
  auto h = Home();
  if (!h.ok()) return Status::Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return JoinPath(*h, ".config");
}

Result<std::string> UserDataDir() {
  std::string x = Env("XDG_DATA_HOME");
  if (!x.empty() && x[0] == '/') return x;
  auto h = Home();
  if (!h.ok()) return Status::Error("neither $XDG_DATA_HOME nor $HOME are defined");
  return JoinPath(*h, ".local/share");
}

std::string PipeDir() {
  std::string x = Env("XDG_RUNTIME_DIR");
  if (!x.empty()) return JoinPath(x, "kelpa");
  // Without a runtime directory the user id keeps each user's pipes in a directory of their own.
  return "/tmp/kelpa-" + std::to_string(getuid());
}

Result<std::string> MountRoot() {
  auto h = Home();
  if (!h.ok()) return h.status();
  return JoinPath(*h, "kelpa");
}

// Parents are made first by recursion, which stops at "/" or "." because DirName returns its own
// input there. An existing directory is success, and EEXIST from a concurrent creator is not an
// error.
Status MakeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) return Status::Ok();
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return Status::Error("mkdir " + dir + ": not a directory");
  }
  std::string parent = DirName(dir);
  if (parent != dir && !parent.empty()) {
    Status s = MakeDirs(parent, mode);
    if (!s.ok()) return s;
  }
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return Status::Error("mkdir " + dir + ": " + std::strerror(errno));
  return Status::Ok();
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  // Exactly one slash joins the parts: "a/"+"/b" and "a"+"b" both give "a/b".
  if (a.back() == '/') return a + (b.front() == '/' ? b.substr(1) : b);
  return a + (b.front() == '/' ? b : "/" + b);
}

// "/x" gives "/", "x" gives ".", and "a/b/" gives "a/b".
std::string DirName(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

}  // namespace kelpa::platform
