// The device daemon: while the user is logged in it registers the device,
// serves the shared folders to friends' agents (TCP, relay and punched
// QUIC, one RPC server), announces the device's addresses and keeps its
// presence and signalling stream open. It is also the consumer side of hole
// punching for mounts.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/internal/config/config.h"
#include "desktop/internal/connect/connect.h"
#include "desktop/internal/control/client.h"
#include "desktop/internal/daemon/connlistener.h"
#include "desktop/internal/daemon/heldconn.h"
#include "desktop/internal/daemon/peergate.h"
#include "desktop/internal/daemon/ticketcache.h"
#include "desktop/internal/localfs/localfs.h"
#include "shared/base/context.h"
#include "shared/bridge/bridge.h"
#include "shared/bridge/tlspump.h"
#include "shared/identity/keypair.h"
#include "shared/punch/offer.h"
#include "shared/punch/socket.h"

namespace kelpa::daemon {

class Daemon : public connect::Puncher, public std::enable_shared_from_this<Daemon> {
 public:
  static std::shared_ptr<Daemon> NewWithClient(std::shared_ptr<config::Config> cfg, identity::KeyPair key,
                                               std::shared_ptr<control::Client> ctrl);
  ~Daemon();

  // Runs until ctx ends; an early failure (registration, listening,
  // certificate) ends it before anything is served.
  Status Run(const Context& ctx);
  // Rebuilds the file service's share table from the configuration.
  void ReloadShares();
  // The owner revoked account's grant on the share or made it read-only.
  void GrantLowered(const std::string& share_id, const std::string& account);
  // The record of files friends' mounts hid, beside the configuration.
  static constexpr const char* kHiddenRecord = "hidden-files";

  // Internals, used by the daemon's own tasks and its tests.
  Status ensureDevice(const Context& ctx);
  // This device's addresses with port, loopback first; at most
  // kMaxAnnouncedAddrs, which is as many as the server accepts.
  static std::vector<std::string> localAddrs(int port);
  static constexpr size_t kMaxAnnouncedAddrs = 64;
  std::vector<localfs::Share> localShares();
  void maintainRelay(const Context& ctx, std::shared_ptr<connListener> lis);
  // pass is the consumer's, held until the connection's TLS handshake is
  // done, and session until the connection ends; closer ends the session
  // when either has to give way; user is the consumer's account.
  void acceptRelay(const std::string& session_id, const std::string& user, connListener* lis,
                   std::shared_ptr<peerGate::Pass> pass, std::shared_ptr<peerGate::Pass> session,
                   std::shared_ptr<connCloser> closer);
  // The file service's time for a new connection's TLS handshake.
  static constexpr std::chrono::seconds kHandshakeLimit{15};
  // A connection whose calls have not passed the permission check this long
  // after it came is closed, and such connections are the first to go when
  // the file service is full. A friend's agent calls at once.
  static constexpr std::chrono::seconds kProveWithin{30};
  // A connection with a call running this long is ended: the friend's mount
  // gives up on a call after 30 s, so a reply still not taken by then is
  // held for nobody.
  static constexpr std::chrono::seconds kCallLimit{60};
  // HTTP/2 streams per connection (the mount runs about ten calls at
  // once), the initial window of each, and threads serving calls in all
  // (more than the calls friends may have running, localfs::Limits).
  static constexpr int kMaxStreams = 16;
  static constexpr int kInitialWindow = 1 << 20;
  static constexpr int kFsThreads = 128;
  // What gRPC may hold for all connections of the file service together
  // (requests being received, replies being sent).
  static constexpr size_t kFsMemory = size_t{256} << 20;
  // What a connection may send before one of its calls has passed the
  // permission check: a friend's agent sends one small call first
  // (ListShares), so this is room for its frames and headers many times
  // over, while whoever cannot pass holds no more than this in gRPC's
  // memory. Connections at that stage together take at most a quarter of
  // kFsMemory, so proven friends' connections are never short of it.
  static constexpr size_t kUnprovenBytes = 128 << 10;
  static constexpr size_t kMaxUnproven = kFsMemory / 4 / kUnprovenBytes;
  // Largest request: a Write of one piece with its paths and framing.
  static constexpr int kMaxRequest = static_cast<int>(localfs::kMaxWrite) + (64 << 10);
  // What friends may make the file service hold, sized from the agent's
  // open-files limit so that connections and open files together never
  // take more than about two thirds of it. A connection costs about six
  // descriptors (carrier, socket pair, wake-up, gRPC's own). The limit per
  // source counts only connections not yet proven: friends behind one
  // home address are not closed for each other.
  struct FsBudget {
    size_t conns = 0, conns_per_source = 0;
    localfs::Limits files;
  };
  static FsBudget budgetFor(size_t open_files);
  static constexpr size_t kDescriptorsPerConn = 6;
  // Relayed connections that have not finished their TLS handshake: a few
  // per friend account and in all, and a rate per account. A dial refused
  // here is not accepted; the server gives up on it. With every place
  // taken, a new dial ends the oldest one of the account holding the most,
  // so friends who keep silent dials open cannot shut the relay for others.
  static constexpr peerGate::Limits kRelayLimits{.per_peer = 4,
                                                 .total = 32,
                                                 .burst = 8,
                                                 .refill = std::chrono::seconds(2),
                                                 .evict_oldest = true};
  // Relayed connections open, handshake done or not: each is a stream on
  // the one connection to the server, which the owner's own calls need
  // room on, so a few per account and no more than half of what the server
  // lets a connection hold; the oldest of the account holding the most
  // gives way to another friend. The rate is kRelayLimits'.
  static constexpr peerGate::Limits kRelaySessionLimits{.per_peer = 6,
                                                        .total = 48,
                                                        .burst = 1000,
                                                        .refill = std::chrono::milliseconds(1),
                                                        .evict_oldest = true};
  // Punch offers waiting or being answered: a few per friend device, a few
  // a minute from each, and a few in all. A device's offers are answered one
  // after the other on one task, each with a spray of at most 8 candidates
  // times 6 rounds; a refused offer is dropped and its sender's wait for an
  // answer runs out.
  static constexpr peerGate::Limits kOfferLimits{
      .per_peer = 3, .total = 8, .burst = 4, .refill = std::chrono::seconds(10)};
  // The same again per friend account, over all its devices: an account
  // with forty devices gets no more answers than one device would.
  static constexpr peerGate::Limits kAccountOfferLimits = kOfferLimits;
  void maintainPresence(const Context& ctx);
  Status sendSignal(const v1::SignalEnvelope& env);
  void onSignal(const v1::SignalEnvelope& env);
  std::string stunServer();
  void startPunchListener(const Context& ctx);
  // Answers one offer of device from, already parsed and admitted.
  void handlePunchOffer(const std::string& from, const punch::Offer& offer);
  // Answers the offers queued for one device, in order, until none is left.
  void answerOffers(const std::string& from);
  // A hole-punched QUIC connection to the owner's device, for mounts.
  Result<ConnPtr> PunchConn(const Context& ctx, const std::string& owner_device_id) override;
  Result<ConnPtr> dialCandidates(const Context& ctx, const punch::UdpSocketPtr& pc,
                                 const std::vector<std::string>& addrs);

 private:
  // Runs fn on a task of its own that Run waits for before it returns.
  void spawn(std::function<void()> fn);

  Daemon(std::shared_ptr<config::Config> cfg, identity::KeyPair key, std::shared_ptr<control::Client> ctrl);

  std::shared_ptr<config::Config> cfg_;
  identity::KeyPair key_;
  std::shared_ptr<control::Client> ctrl_;
  // Every task the daemon starts besides Run's own threads: relay sessions,
  // punch listener tasks, offer handlers and candidate dials.
  std::shared_ptr<bridge::ThreadCount> tasks_ = std::make_shared<bridge::ThreadCount>();

  std::mutex fs_mu_;  // guards fsBackend_ against ReloadShares
  std::unique_ptr<localfs::Server> fsBackend_;
  std::unique_ptr<ticketCache> tickets_;
  std::unique_ptr<bridge::Server> fsSrv_;
  std::atomic<bool> trimScheduled_{false};  // a heap trim waits to run
  std::shared_ptr<connListener> extraLis_;

  using SignalStream = grpc::ClientReaderWriter<v1::SignalEnvelope, v1::SignalEnvelope>;
  struct SignalLink;
  std::mutex sigMu_;
  std::shared_ptr<SignalLink> sig_;
  std::mutex sigSendMu_;

  struct PendingAnswer;
  std::mutex pendingMu_;
  std::map<std::string, std::shared_ptr<PendingAnswer>> pending_;

  peerGate relayGate_{kRelayLimits};  // relayed connections before TLS, by consumer user
  peerGate relaySessions_{kRelaySessionLimits};  // relayed connections open, by consumer user
  peerGate offerGate_{kOfferLimits};  // punch offers admitted, by sending device
  peerGate accountOfferGate_{kAccountOfferLimits};  // the same, by the sending device's account

  struct queuedOffer {
    punch::Offer offer;  // parsed once, when it came
    std::shared_ptr<peerGate::Pass> pass, accountPass;
  };
  std::mutex offersMu_;
  // By sending device; the front offer is being answered by that device's
  // one task, which removes the entry when its queue is empty.
  std::map<std::string, std::deque<queuedOffer>> offers_;

  std::mutex punchMu_;
  punch::UdpSocketPtr punchConn_;
  std::vector<std::string> punchCands_;
};

}  // namespace kelpa::daemon
