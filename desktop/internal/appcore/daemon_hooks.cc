// The core's side of the device daemon.
#include <thread>

#include "desktop/internal/appcore/app.h"
#include "desktop/internal/connect/connect.h"
#include "desktop/internal/daemon/daemon.h"

namespace kelpa::appcore {

void App::startDaemon() {
  dae_ = daemon::Daemon::NewWithClient(cfg_, key_, ctrl_);
  Context ctx = Context::Background().WithCancel();
  dae_cancel_ = [ctx] { ctx.Cancel(); };
  // Run's own failures reach nobody; Stop waits for it to end.
  bridge::SpawnCounted(tasks_, [d = dae_, ctx] { (void)d->Run(ctx); });
}

std::shared_ptr<connect::Puncher> App::puncher(const std::shared_ptr<daemon::Daemon>& d) { return d; }

void App::reloadShares() {
  std::shared_ptr<daemon::Daemon> d;
  {
    std::lock_guard<std::mutex> l(mu_);
    d = dae_;
  }
  if (d) d->ReloadShares();
}

void App::grantLowered(const std::string& share_id, const std::string& grantee_type, const std::string& grantee_id) {
  // Only a friend's grant names the account its connections come from;
  // those of other grants find out at their next call.
  if (grantee_type != "friend") return;
  std::shared_ptr<daemon::Daemon> d;
  {
    std::lock_guard<std::mutex> l(mu_);
    d = dae_;
  }
  if (d) d->GrantLowered(share_id, grantee_id);
}

}  // namespace kelpa::appcore
