// Mounting a friend's share: an access ticket from the central server, the
// owner reached directly, by hole punching or through the relay, the path
// proven with one ListShares call, the remote file system mounted, and the
// ticket refreshed every 4 minutes.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "desktop/internal/control/client.h"
#include "shared/base/conn.h"
#include "shared/base/context.h"
#include "shared/tlsutil/tlsutil.h"

namespace kelpa::connect {

// Makes a hole-punched connection to an owner's device; the daemon is one.
class Puncher {
 public:
  virtual ~Puncher() = default;
  virtual Result<ConnPtr> PunchConn(const Context& ctx, const std::string& owner_device_id) = 0;
};

// The current access token of one mount, read by every call.
class tokenHolder {
 public:
  explicit tokenHolder(std::string t) : t_(std::move(t)) {}
  std::string get() const {
    std::shared_lock<std::shared_mutex> l(mu_);
    return t_;
  }
  void set(const std::string& t) {
    std::unique_lock<std::shared_mutex> l(mu_);
    t_ = t;
  }

 private:
  mutable std::shared_mutex mu_;
  std::string t_;
};

using StopFunc = std::function<void()>;

struct Timings {
  std::chrono::milliseconds proof{std::chrono::seconds(20)};   // every path's ListShares proof
  std::chrono::milliseconds refresh{std::chrono::seconds(240)};
};

// Mounts the share; when its connection ends later, the mount reaches the
// owner again the same way and carries on. *reconnecting, when given,
// tells whether it is doing so now.
Result<StopFunc> MountShare(const Context& ctx, std::shared_ptr<control::Client> ctrl, const std::string& device_id,
                            const std::string& share_id, const std::string& mountpoint,
                            const tlsutil::Certificate& cert, const std::vector<std::string>& extra_opts,
                            std::shared_ptr<Puncher> puncher, Timings timings = {},
                            std::function<bool()>* reconnecting = nullptr);

}  // namespace kelpa::connect
