// Hole punching: the owner's punch listener and the offers it answers, and
// the consumer's punched connections for mounts.
#include <openssl/rand.h>

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <thread>

#include "desktop/internal/daemon/daemon.h"
#include "desktop/internal/daemon/heldconn.h"
#include "platform/logger/logger.h"
#include "shared/punch/gather.h"
#include "shared/punch/offer.h"
#include "shared/punch/stun.h"
#include "shared/quicconn/quicconn.h"

namespace kelpa::daemon {

namespace {

constexpr int kSprayRounds = 6;
constexpr auto kSprayInterval = std::chrono::milliseconds(150);
constexpr auto kAnswerWait = std::chrono::seconds(8);
constexpr auto kDialWindow = std::chrono::seconds(6);
constexpr auto kKeepAlive = std::chrono::seconds(20);
// A peer's list is its interface addresses plus one public address, last.
// More than this is not a real list: spraying or dialling all of it would
// let a peer aim this device's datagrams (or dial tasks) wherever it likes.
constexpr size_t kMaxCandidates = 8;

// The list's addresses without repeats and at most kMaxCandidates long;
// the last entry (where the public address goes) is kept when the list is
// cut. Anything but an address text (a host name) is dropped: a peer's
// name would have this device wait on a resolver the peer picks.
std::vector<std::string> Capped(const std::vector<std::string>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) {
    if (!punch::ParseCandidate(a).ok()) continue;
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  if (out.size() > kMaxCandidates) {
    out[kMaxCandidates - 1] = out.back();
    out.resize(kMaxCandidates);
  }
  return out;
}

std::string List(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}

std::string NewUUID() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

// The punched stream together with the consumer's own UDP socket: closing
// it closes both.
ConnPtr pconnCloser(ConnPtr c, punch::UdpSocketPtr pc) {
  return std::make_unique<heldConn>(std::move(c), [pc] { (void)pc->Close(); });
}

}  // namespace

// One answer slot per PunchConn in progress; a second answer is dropped.
struct Daemon::PendingAnswer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<punch::Offer> answer;
};

void Daemon::startPunchListener(const Context& ctx) {
  auto sock = punch::ListenUDP("0.0.0.0:0");
  if (!sock.ok()) {
    platform::Log("punch: listen udp: " + sock.status().message());
    return;
  }
  punch::UdpSocketPtr pc = *sock;
  std::vector<std::string> cands = punch::Gather(*pc, stunServer());
  auto l = quicconn::Listen(pc);
  if (!l.ok()) {
    platform::Log("punch: quic listen: " + l.status().message());
    (void)pc->Close();
    return;
  }
  std::shared_ptr<quicconn::Listener> lis = std::move(*l);
  {
    std::lock_guard<std::mutex> g(punchMu_);
    punchConn_ = pc;
    punchCands_ = cands;
  }
  platform::Log("punch listener up: candidates=" + List(cands));

  std::shared_ptr<connListener> extra = extraLis_;
  spawn([lis, extra] {
    for (;;) {
      auto c = lis->Accept();
      if (!c.ok()) return;
      extra->push(std::move(*c));
    }
  });
  spawn([ctx, pc] {
    // Keeps the NAT mapping behind the candidates open.
    auto to = punch::ResolveUDP4(punch::BuiltinStunServers().front());
    while (!ctx.WaitFor(kKeepAlive)) {
      if (!to.ok()) continue;
      auto req = punch::BindingRequest();
      (void)pc->SendTo(req.data(), req.size(), *to);
    }
  });
  spawn([ctx, lis, pc] {
    ctx.Wait();
    (void)lis->Close();
    (void)pc->Close();
  });
}

void Daemon::onSignal(const v1::SignalEnvelope& env) {
  if (env.kind() == "punch-offer") {
    auto offer = punch::ParseOffer(env.payload());
    if (!offer.ok() || offer->s.empty()) return;
    // The account first: a device's own budget is not spent on an offer
    // that its account may not make. A server that does not name the
    // account leaves the device as its own account.
    const std::string& account = env.from_user_id().empty() ? env.from_device_id() : env.from_user_id();
    std::shared_ptr<peerGate::Pass> accountPass = accountOfferGate_.admit(account);
    if (!accountPass) return;
    std::shared_ptr<peerGate::Pass> pass = offerGate_.admit(env.from_device_id());
    if (!pass) return;
    {
      std::lock_guard<std::mutex> l(offersMu_);
      auto& q = offers_[env.from_device_id()];
      q.push_back({std::move(*offer), std::move(pass), std::move(accountPass)});
      if (q.size() > 1) return;  // that device's task answers it after the others
    }
    spawn([self = shared_from_this(), from = env.from_device_id()] { self->answerOffers(from); });
    return;
  }
  if (env.kind() != "punch-answer") return;
  auto offer = punch::ParseOffer(env.payload());
  if (!offer.ok()) return;
  std::shared_ptr<PendingAnswer> slot;
  {
    std::lock_guard<std::mutex> l(pendingMu_);
    auto it = pending_.find(offer->s);
    if (it == pending_.end()) return;  // late, or not ours
    slot = it->second;
  }
  std::lock_guard<std::mutex> l(slot->mu);
  if (slot->answer) return;
  slot->answer = *offer;
  slot->cv.notify_all();
}

void Daemon::answerOffers(const std::string& from) {
  for (;;) {
    punch::Offer offer;
    {
      std::lock_guard<std::mutex> l(offersMu_);
      offer = offers_[from].front().offer;
    }
    handlePunchOffer(from, offer);
    queuedOffer done;  // its pass goes back after offersMu_ is let go
    std::lock_guard<std::mutex> l(offersMu_);
    auto it = offers_.find(from);
    done = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) {
      offers_.erase(it);
      return;
    }
  }
}

void Daemon::handlePunchOffer(const std::string& from, const punch::Offer& offer) {
  punch::UdpSocketPtr pc;
  std::vector<std::string> cands;
  {
    std::lock_guard<std::mutex> l(punchMu_);
    pc = punchConn_;
    cands = punchCands_;
  }
  if (!pc) return;
  v1::SignalEnvelope answer;
  answer.set_to_device_id(from);
  answer.set_kind("punch-answer");
  answer.set_payload(punch::Offer{offer.s, cands}.Marshal());
  (void)sendSignal(answer);
  punch::Spray(*pc, Capped(offer.a), kSprayRounds, kSprayInterval);
}

Result<ConnPtr> Daemon::PunchConn(const Context& ctx, const std::string& owner_device_id) {
  auto sock = punch::ListenUDP("0.0.0.0:0");
  if (!sock.ok()) return sock.status();
  punch::UdpSocketPtr pc = *sock;
  std::vector<std::string> cands = punch::Gather(*pc, stunServer());
  std::string session = NewUUID();
  auto slot = std::make_shared<PendingAnswer>();
  {
    std::lock_guard<std::mutex> l(pendingMu_);
    pending_[session] = slot;
  }
  struct Unregister {
    Daemon* d;
    std::string s;
    ~Unregister() {
      std::lock_guard<std::mutex> l(d->pendingMu_);
      d->pending_.erase(s);
    }
  } unregister{this, session};

  v1::SignalEnvelope env;
  env.set_to_device_id(owner_device_id);
  env.set_kind("punch-offer");
  env.set_payload(punch::Offer{session, cands}.Marshal());
  Status sent = sendSignal(env);
  if (!sent.ok()) {
    (void)pc->Close();
    return sent;
  }

  punch::Offer answer;
  {
    // Registered before the slot's lock is taken: on an ended context the
    // callback runs at once, here.
    uint64_t wake = ctx.AddCallback([slot] {
      std::lock_guard<std::mutex> g(slot->mu);
      slot->cv.notify_all();
    });
    std::unique_lock<std::mutex> l(slot->mu);
    auto until = std::chrono::steady_clock::now() + kAnswerWait;
    slot->cv.wait_until(l, until, [&] { return slot->answer.has_value() || ctx.Done(); });
    bool got = slot->answer.has_value();
    if (got) answer = *slot->answer;
    l.unlock();
    ctx.RemoveCallback(wake);
    if (!got) {
      (void)pc->Close();
      if (ctx.Done()) return ContextError(ctx);
      return Status(Code::kDeadlineExceeded, "punch: no answer from owner");
    }
  }
  if (answer.a.empty()) {
    (void)pc->Close();
    return Status(Code::kUnavailable, "punch: owner returned no candidates");
  }
  // What is left may be nothing to dial: then no candidate is reachable.
  answer.a = Capped(std::move(answer.a));
  punch::Spray(*pc, answer.a, kSprayRounds, kSprayInterval);
  auto conn = dialCandidates(ctx, pc, answer.a);
  if (!conn.ok()) {
    (void)pc->Close();
    return conn.status();
  }
  return pconnCloser(std::move(*conn), pc);
}

Result<ConnPtr> Daemon::dialCandidates(const Context& ctx, const punch::UdpSocketPtr& pc,
                                       const std::vector<std::string>& addrs) {
  Context window = ctx.WithTimeout(kDialWindow);
  struct Results {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Result<ConnPtr>> got;
  };
  auto res = std::make_shared<Results>();
  size_t started = 0;
  for (const auto& a : addrs) {
    auto to = punch::ParseCandidate(a);
    if (!to.ok()) continue;
    started++;
    spawn([res, window, pc, to = *to] {
      auto c = quicconn::Dial(window, pc, to);
      std::lock_guard<std::mutex> l(res->mu);
      res->got.push_back(std::move(c));
      res->cv.notify_all();
    });
  }
  ConnPtr winner;
  for (size_t taken = 0; taken < started; ++taken) {
    std::unique_lock<std::mutex> l(res->mu);
    res->cv.wait(l, [&] { return res->got.size() > taken; });
    Result<ConnPtr>& r = res->got[taken];
    if (!r.ok()) continue;
    if (!winner) {
      winner = std::move(*r);
      window.Cancel();  // the other dials give up
    } else {
      (void)(*r)->Close();  // a later winner is not needed
    }
  }
  window.Cancel();
  if (!winner) return Status(Code::kUnavailable, "punch: no candidate reachable");
  return winner;
}

}  // namespace kelpa::daemon
