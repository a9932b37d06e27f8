// The owner's access-ticket cache: the permission function of the file
// service. A token is validated with the central server at most once a
// minute; the ticket's share and the caller's device key are checked on
// every call.
//
// Anyone who completes TLS can present tokens, so what they can make this
// device ask the server is bounded: a refused token is remembered for a
// minute; checks go through a gate per caller key (a rate, and a key the
// server has never granted anything is quiet for about a minute after a
// refusal); a key that never had a grant costs nothing to make, so such
// keys' checks also go through a gate per source (the caller's address, or
// the account a relayed connection comes from); and all checks together
// hold at most a few of the control connection's streams, at a rate far
// below what the server allows it, each under a deadline, so the owner's
// own calls never wait behind them.
//
// A ticket in use is checked again in the background before its entry
// ends, so that its calls never wait for or lose to their own renewal; one
// check per ticket is in flight at a time, and calls that find none
// current wait for it. Checks that must wait for a place go in order of
// desert: renewals, then keys granted before, then the rest by how little
// their source has asked lately, so that strangers who fill the queue
// cannot keep a new friend waiting behind them.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "desktop/internal/daemon/peergate.h"
#include "shared/acl/acl.h"
#include "shared/pb/kelpa.grpc.pb.h"

namespace kelpa::daemon {

inline constexpr auto kTicketTTL = std::chrono::seconds(60);

// Where a call comes from, for the limit per source: "host A" for a direct
// or punched carrier from address A (an IPv6 one by its /64, which one
// household holds, so that its many addresses count once), "account U" for
// a relayed one from account U, and for any other (relayed without an
// account) one shared source.
struct checkSource {
  std::string name;
  bool shared = false;  // the shared one: relayed, account not known
};
// The source of a carrier with this remote address (Conn::RemoteAddr).
checkSource sourceOf(const std::string& remote);

struct cachedGrant {
  std::string shareID;
  acl::Perm perm = acl::PermNone;
  std::string consumerPub;
  std::string consumerUser;  // the account the ticket was issued to
  std::chrono::steady_clock::time_point expiry;
  std::chrono::steady_clock::time_point renew;  // checked again from then on, while in use
};

// How much checking the cache may ask of the central server.
struct CheckLimits {
  // By caller key: checks waiting or running, a burst, one more per refill.
  // A friend whose grant changes a few times in a row needs a check for
  // each new ticket, so the burst is not what holds strangers back: the
  // cost of a refusal is.
  // The totals here and below are above what may wait and run at once
  // (waiting + atOnce), so that the order of the queue, not who came
  // first, decides who is turned away.
  peerGate::Limits perKey{.per_peer = 2, .total = 32, .burst = 16, .refill = std::chrono::seconds(1)};
  // A refusal costs a key that never had a grant this many more checks
  // (with the refill above, about a minute without any).
  double refusalCost = 60;
  // By source, for keys that never had a grant: so that a stranger with a
  // new key per connection cannot take every check from one address. A
  // household or office behind one address has a few friends who were never
  // granted before, each needing a check or two, so a burst of 32 and two
  // more a second is far more than they use (four at a time: as many as
  // the server calls in flight); a friend who had a grant is not counted
  // here at all.
  peerGate::Limits perSource{.per_peer = 4, .total = 32, .burst = 32, .refill = std::chrono::milliseconds(500)};
  // A refusal costs the source this many more (a second of its refill):
  // one address gets about two refused checks in three seconds, a thirtieth
  // of what all checks may use, while eight strangers refused once each
  // still leave a newly granted friend behind the same address his check.
  double sourceRefusalCost = 2;
  // Relayed connections whose relay names no account count as one source,
  // with room for several accounts' newcomers.
  peerGate::Limits sharedRelayed{.per_peer = 4, .total = 32, .burst = 64, .refill = std::chrono::milliseconds(250)};
  size_t atOnce = 4;                                      // ValidateAccess calls in flight
  double perSecond = 20, burst = 20;                      // and their rate
  std::chrono::milliseconds wait{5000};                   // longest wait for a place
  std::chrono::milliseconds deadline{5000};               // of each call
  size_t waiting = 16;                                    // checks waiting for a place, at most
  // Callers of keys never granted that wait for another call's check of
  // the same ticket, at most.
  size_t followers = 16;
  std::chrono::milliseconds retry{1000};                  // after a renewal that could not be made
  size_t maxRefused = 4096, maxGranted = 4096, maxKeys = 4096;  // remembered at most
};

class ticketCache {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ticketCache(v1::ShareService::StubInterface* share, std::chrono::steady_clock::duration ttl = kTicketTTL,
                       CheckLimits limits = {})
      : share_(share),
        ttl_(ttl),
        limits_(limits),
        keys_(limits.perKey),
        sources_(limits.perSource),
        relayed_(limits.sharedRelayed),
        tokens_(limits.burst) {}
  // Ends a renewal in flight and waits for its thread.
  ~ticketCache();
  ticketCache(const ticketCache&) = delete;
  ticketCache& operator=(const ticketCache&) = delete;
  // What entries' times are read from (tests move it); set before use.
  void SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

  acl::Perm perm(grpc::ServerContext* ctx, const std::string& share_id);
  // The friend's account behind the call's token, once validated; "" else.
  std::string account(grpc::ServerContext* ctx);

  // A current entry; due says whether it is time to check it again.
  bool lookup(const std::string& token, cachedGrant* out, bool* due = nullptr);
  void store(const std::string& token, const cachedGrant& g);
  size_t size();
  // Refused tokens remembered now.
  size_t refusedCount();
  // Checks waiting for a place now, and calls waiting for another's check.
  size_t waitingCount();
  size_t followerCount();

 private:
  // Asks the server about token for a caller with key pub from source,
  // within the limits.
  // A renewal is made for a ticket whose key was granted already: it skips
  // the gates per key and source and goes first.
  acl::Perm validate(const std::string& token, const std::string& pub, const checkSource& source, cachedGrant* out,
                     bool renewal = false);
  // validate, unless a check of token is in flight: then its outcome.
  acl::Perm checkOnce(const std::string& token, const std::string& pub, const checkSource& source, cachedGrant* out);
  // Has token's entry checked again in the background.
  void renewLater(const std::string& token);
  void renewals();  // the renewing thread
  bool refused(const std::string& token);
  void noteRefused(const std::string& token);
  bool knownKey(const std::string& pub);
  void noteKey(const std::string& pub);
  // A place among the calls in flight, within the rate; false after the
  // wait, or once a better check has taken its place in the queue. Lower
  // rank goes first, then the one whose source (in by_source) has more of
  // its checks left now, then who came first.
  struct waiter;
  bool enter(int rank, peerGate* by_source, const std::string& source);
  void leave();
  bool before(const waiter& a, const waiter& b) const;  // needs callMu_

  v1::ShareService::StubInterface* share_;
  std::chrono::steady_clock::duration ttl_;
  CheckLimits limits_;
  peerGate keys_;     // checks by caller key
  peerGate sources_;  // checks of keys never granted, by source
  peerGate relayed_;  // those of relayed callers whose account is not known

  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };

  // One check of a token with the server that others with it wait for.
  struct flight {
    bool done = false;
    acl::Perm perm = acl::PermBusy;
    cachedGrant grant;
  };
  // guards m_, refused_, refusedOrder_, granted_, grantedOrder_, flights_, followers_, following_, due_, stopping_,
  // renewing_, renewer_; never held during a call
  std::mutex mu_;
  std::condition_variable flightCv_;  // a flight has landed
  std::map<std::string, std::shared_ptr<flight>> flights_;
  size_t followers_ = 0;         // callers of keys never granted waiting on flights
  size_t following_ = 0;         // all callers waiting on flights
  std::condition_variable dueCv_;  // a renewal is due, or stopping
  std::deque<std::string> due_;  // tokens to check again, each once
  std::atomic<bool> stopping_{false};
  grpc::ClientContext* renewing_ = nullptr;  // the renewal's call in flight
  std::thread renewer_;                      // started with the first renewal
  std::map<std::string, cachedGrant> m_;
  std::unordered_map<std::string, Clock::time_point> refused_;  // token -> until
  std::deque<std::pair<Clock::time_point, std::string>> refusedOrder_;
  // Keys the server has granted something, with when it last did.
  std::unordered_map<std::string, Clock::time_point> granted_;
  std::deque<std::pair<Clock::time_point, std::string>> grantedOrder_;

  std::mutex callMu_;  // guards inFlight_, tokens_, refilled_, waiters_, waitSeq_; never held during a call
  std::condition_variable callCv_;
  std::vector<waiter*> waiters_;
  uint64_t waitSeq_ = 0;
  size_t inFlight_ = 0;
  double tokens_;
  Clock::time_point refilled_ = Clock::now();
};

// The first "x-access-token" of the incoming call, or "".
std::string tokenFromIncoming(const grpc::ServerContext* ctx);

}  // namespace kelpa::daemon
