// The whole central server: store, services, TLS listener and STUN
// responder, started together and stopped together.
#pragma once

#include <memory>
#include <string>

#include "server/caps.h"
#include "server/net.h"
#include "shared/base/status.h"

namespace kelpa::server {

struct Options {
  std::string data_dir;
  HostPort listen{"0.0.0.0", 4443};
  HostPort stun{"0.0.0.0", 4444};
  // Verification codes that one source address may ask for in an hour.
  int sms_per_source_hour = 60;
  // Attachment bytes that one user may store.
  int64_t attachment_quota = int64_t{1} << 30;
  // Attachments that no message refers to are removed after this long.
  int64_t unsent_attachment_seconds = 24 * 3600;
  // Message body bytes that one user may send in ten minutes.
  int64_t body_bytes_per_10min = int64_t{8} << 20;
  // User searches that one account may make in a minute.
  int searches_per_minute = 60;
  // Connections at once (0: what the descriptor limit allows), and how long
  // a connection that never carried a session token may stay without calls.
  int max_connections = 0;
  int tokenless_idle_seconds = 60;
  // How long a cut for abuse keeps its network on probation.
  int penalty_seconds = 10;
  // How long a download's (or a list's) reply may take to leave before its
  // call ends.
  int download_write_seconds = 120;
  // The first delay after too many failed logins; each further failure
  // doubles it. Tests that need a delay to still hold make it long.
  int login_base_delay_seconds = 1;
  // Failed-login keys kept for names that are no account and per address.
  int login_table_keys = 100000;
  // What one account may own and how list answers are cut.
  Caps caps;
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> Start(const Options& opts);
  ~Server();

  // The bound addresses (the real ports when 0 was asked for).
  std::string addr() const;
  std::string stun_addr() const;
  const std::string& fingerprint() const;
  // Lets calls in flight end (up to 2 seconds), then closes everything.
  void Stop();

  struct Parts;

 private:
  explicit Server(std::unique_ptr<Parts> p);
  std::unique_ptr<Parts> p_;
};

}  // namespace kelpa::server
