/*
 * Mounts shares either at a given mount point or as a network path under \\kelpa\, keeping each
 * kind in its own table; a share may sit in only one. A mount first reserves a placeholder record
 * tagged with a fresh attempt number under mu_. The slow connect::MountShare then runs unlocked,
 * and afterwards the record is checked again. If it was unmounted meanwhile, the attempt number no
 * longer matches and the fresh mount is undone. mounting_ counts mounts in progress and
 * mount_done_ is signalled as each one ends. Owner and share names are cleaned into path-safe
 * components for network paths.
 */
#include <cstdint>

#include "desktop/internal/appcore/app.h"
#include "desktop/internal/appcore/calls.h"
#include "desktop/internal/connect/connect.h"
#include "desktop/internal/daemon/daemon.h"
#include "desktop/internal/mount/host.h"
#include "shared/base/utf8.h"


namespace kelpa::appcore {

namespace {

// Tab through carriage return, space, the Latin-1 and Unicode space separators, and the range
// 0x2000 to 0x200A.
bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

// Works per decoded rune. Reserved path characters and any code below 0x20 become '_', and Unicode
// spaces are trimmed from both ends. For example, "photos:2024" gives "photos_2024", and an empty
// or all-space input gives "_".
std::string sanitizeUNCComponent(const std::string& text) {
  std::vector<char32_t> runes;
  for (size_t i = 0; i < text.size();) {
    char32_t r = DecodeRune(text, i);
    switch (r) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        r = '_';
        break;
      default:
        if (r < 0x20) r = '_';
    }
    runes.push_back(r);
  }
  size_t b = 0, e = runes.size();
  while (b < e && IsUnicodeSpace(runes[b])) b++;
  while (e > b && IsUnicodeSpace(runes[e - 1])) e--;
  if (b == e) return "_";
  std::string out;
  for (size_t k = b; k < e; ++k) AppendRune(out, runes[k]);
  return out;
}

// For example, owner "li/ming" and share "photos:2024" give "li_ming@photos_2024".
std::string uncShareSegment(const std::string& owner, const std::string& share) {
  return sanitizeUNCComponent(owner) + "@" + sanitizeUNCComponent(share);
}

Status App::Mount(const std::string& share_id, const std::string& mountpoint) {
  uint64_t attempt;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (mounts_.count(share_id)) return Status(Code::kAlreadyExists, "already mounted");
    if (auto_.count(share_id)) return Status(Code::kAlreadyExists, "already mounted as network path");
    if (!ctrl_) return NotLoggedIn();
    // The attempt number lets finishMount tell its own record from one created by a later mount of
    // the same share.
    attempt = ++next_attempt_;
    // A placeholder with no cleanup makes concurrent Mount and MountUNC calls see the share as
    // taken while the mount is under way.
    mounts_[share_id] = MountRecord{nullptr, nullptr, mountpoint, attempt};
    mounting_++;
  }
  return finishMount(mounts_, share_id, attempt, mountpoint, {});
}

Status App::MountUNC(const std::string& share_id, const std::string& owner, const std::string& name) {
  uint64_t attempt;
  std::string device_id = cfg_->Get().DeviceID;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Unlike Mount, asking for a network path that is already present succeeds without doing
    // anything.
    if (auto_.count(share_id)) return Status::Ok();
    if (mounts_.count(share_id)) return Status(Code::kAlreadyExists, "already mounted to a drive letter");
    if (!ctrl_) return NotLoggedIn();
    if (device_id.empty()) return Status(Code::kFailedPrecondition, "device not registered yet");
    attempt = ++next_attempt_;
    auto_[share_id] = MountRecord{nullptr, nullptr, UNCPath(owner, name), attempt};
    mounting_++;
  }
  // The volume prefix starts with a single backslash, while the path recorded by UNCPath starts
  // with two.
  std::string prefix = "\\kelpa\\" + uncShareSegment(owner, name);
  return finishMount(auto_, share_id, attempt, "", mount::VolumeOpts(prefix));
}

Status App::finishMount(std::map<std::string, MountRecord>& table, const std::string& share_id, uint64_t attempt,
                        const std::string& mountpoint, const std::vector<std::string>& opts) {
  std::shared_ptr<control::Client> c;
  std::shared_ptr<daemon::Daemon> d;
  Context ctx = Context::Background();
  std::string device_id = cfg_->Get().DeviceID;
  {
    std::lock_guard<std::mutex> l(mu_);
    c = ctrl_;
    d = dae_;
    ctx = mount_ctx_;
  }
  std::function<bool()> reconnecting;
  // Runs unlocked because mounting can take long. The client, daemon and context were copied under
  // mu_ just before.
  auto stop = connect::MountShare(ctx, c, device_id, share_id, mountpoint, cert_, opts, puncher(d), {}, &reconnecting);
  std::unique_lock<std::mutex> l(mu_);
  auto it = table.find(share_id);
  // The record counts as this attempt's only if it still exists and carries the same attempt
  // number.
  bool ours = it != table.end() && it->second.attempt == attempt;
  if (stop.ok() && ours) {
    it->second.cleanup = *stop;
    it->second.reconnecting = reconnecting;
  }
  // A failed mount removes its own placeholder, so the share can be mounted again.
  if (!stop.ok() && ours) table.erase(it);
  if (stop.ok() && !ours) {
    // Unmounted or stopped while the mount was under way: undo it here,
    // before Stop (which waits for this) lets the process end.
    l.unlock();
    (*stop)();
    l.lock();
  }
  // Runs on every path, so a waiter on mount_done_ sees the count reach zero.
  mounting_--;
  mount_done_.notify_all();
  return stop.ok() ? Status::Ok() : stop.status();
}

// The first accessible share matching both owner and name is used. An offline owner fails with
// kUnavailable before any mount is tried.
Status App::MountUNCByName(const std::string& owner, const std::string& name) {
  auto shares = AccessibleShares();
  if (!shares.ok()) return shares.status();
  for (const auto& s : *shares) {
    if (s.owner_username() != owner || s.name() != name) continue;
    if (!s.owner_online()) return Status(Code::kUnavailable, "owner offline");
    return MountUNC(s.share_id(), owner, name);
  }
  return Status(Code::kNotFound, "share not found: " + owner + "@" + name);
}

// Errors listing shares and an unknown name are ignored silently.
void App::UnmountUNCByName(const std::string& owner, const std::string& name) {
  auto shares = AccessibleShares();
  if (!shares.ok()) return;
  for (const auto& s : *shares) {
    if (s.owner_username() == owner && s.name() == name) {
      UnmountUNC(s.share_id());
      return;
    }
  }
}

std::string App::UNCPath(const std::string& owner, const std::string& name) {
  return "\\\\kelpa\\" + uncShareSegment(owner, name);
}

// The kind is 1 for a mount-point mount and 2 for a network path, with 0 when neither table has
// the share. Reconnecting is false until a mount has stored its callback.
MountStatus App::MountInfo(const std::string& share_id) {
  std::lock_guard<std::mutex> l(mu_);
  auto status = [](int kind, const MountRecord& r) {
    return MountStatus{kind, r.point, true, r.reconnecting && r.reconnecting()};
  };
  if (auto it = mounts_.find(share_id); it != mounts_.end()) return status(1, it->second);
  if (auto it = auto_.find(share_id); it != auto_.end()) return status(2, it->second);
  return {0, "", false};
}

void App::unmountFrom(std::map<std::string, MountRecord>& table, const std::string& share_id) {
  std::function<void()> cleanup;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = table.find(share_id);
    if (it == table.end()) return;
    // If this record is still a placeholder, cleanup is empty. The in-flight finishMount then sees
    // the record gone and undoes the mount itself.
    cleanup = std::move(it->second.cleanup);
    table.erase(it);
  }
  if (cleanup) cleanup();  // unmounting takes time; never under mu_
}

void App::Unmount(const std::string& share_id) { unmountFrom(mounts_, share_id); }
void App::UnmountUNC(const std::string& share_id) { unmountFrom(auto_, share_id); }

}  // namespace kelpa::appcore
