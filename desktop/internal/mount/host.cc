#include "desktop/internal/mount/host.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/logger/logger.h"

namespace kelpa::mount {

// Shared with the host task, which may outlive the Mounter.
struct Mounter::State {
  explicit State(std::shared_ptr<platform::fuse::FileSystem> f) : fs(std::move(f)), host(fs.get()) {}

  std::shared_ptr<platform::fuse::FileSystem> fs;
  platform::fuse::Host host;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  std::optional<bool> done;  // the host's result once its mount has ended
};

Mounter::Mounter(std::shared_ptr<platform::fuse::FileSystem> fs) : state(std::make_shared<State>(std::move(fs))) {}

Mounter::~Mounter() { Stop(); }

std::unique_ptr<Mounter> New(std::shared_ptr<platform::fuse::FileSystem> fs) {
  return std::make_unique<Mounter>(std::move(fs));
}

Status Mounter::Start(const std::string& mountpoint, const std::vector<std::string>& options) {
  std::unique_lock<std::mutex> lock(state->mu);
  if (state->started) return Status::Error("mount: already started");
  state->started = true;
  std::thread([st = state, mountpoint, options] {
    Status result = st->host.Mount(mountpoint, options);
    if (!result.ok()) platform::Log(result.message());  // the caller only gets the fixed text
    std::lock_guard<std::mutex> l(st->mu);
    st->done = result.ok();
    st->cv.notify_all();
  }).detach();
  if (!state->cv.wait_for(lock, std::chrono::seconds(2), [&] { return state->done.has_value(); })) return Status::Ok();
  return Status::Error(*state->done ? "mount exited immediately"
                                    : "mount failed (is fuse3 installed, /dev/fuse usable and the mountpoint free?)");
}

bool Mounter::Stop() {
  if (!state->host.Unmount()) return false;
  // The host has ended its loop; its task only reports that it is done.
  (void)Wait(std::chrono::seconds(10));
  return true;
}

bool Mounter::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(state->mu);
  return state->cv.wait_for(lock, timeout, [&] { return !state->started || state->done.has_value(); });
}

std::vector<std::string> VolumeOpts(const std::string& prefix) { return {"--VolumePrefix=" + prefix}; }

}  // namespace kelpa::mount
