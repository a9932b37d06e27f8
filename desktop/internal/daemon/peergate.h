// Admission of the work that a friend's device can start on this one
// (answering a punch offer, taking a relayed connection): a few attempts at
// a time per peer and in all, and a rate per peer, so that no peer can make
// this device spend threads, descriptors or datagrams without bound. What is
// refused is dropped; the peer's own time limits end its side.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kelpa::daemon {

class peerGate {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    size_t per_peer;                    // attempts of one peer at a time
    size_t total;                       // attempts of all peers at a time
    double burst;                       // attempts a rested peer may start at once
    std::chrono::milliseconds refill;   // a peer earns one attempt per this long
    // With every place taken, a newcomer who is otherwise admitted ends the
    // oldest attempt of the peer holding the most (when that peer holds
    // more than the newcomer does), so that a few peers that hold their
    // share without using it cannot keep everyone else out.
    bool evict_oldest = false;
  };

  // Held while one attempt runs; dropping it ends the attempt. It may
  // outlive the gate.
  class Pass {
   public:
    ~Pass() { release(); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    void release();

   private:
    friend class peerGate;
    struct State;
    Pass(std::shared_ptr<State> st, std::string peer, uint64_t seq)
        : st_(std::move(st)), peer_(std::move(peer)), seq_(seq) {}
    std::shared_ptr<State> st_;  // null once released
    std::string peer_;
    uint64_t seq_;
    std::mutex mu_;  // guards st_ against a release racing the destructor
  };

  explicit peerGate(Limits l);

  // A pass for one attempt of peer, or null when a limit says no. evict
  // ends the attempt when it has to give way (evict_oldest); it runs once,
  // on the admitting caller's thread, with no lock of the gate held.
  std::unique_ptr<Pass> admit(const std::string& peer, Clock::time_point now = Clock::now(),
                              std::function<void()> evict = nullptr);
  // Costs peer `attempts` more, as if it had started them; its rate then
  // gives it nothing until it has earned them back.
  void charge(const std::string& peer, double attempts, Clock::time_point now = Clock::now());
  // What peer has left of its burst now (the whole burst when unknown).
  double balance(const std::string& peer, Clock::time_point now = Clock::now()) const;
  // Attempts running now.
  size_t running() const;

 private:
  std::shared_ptr<Pass::State> st_;
};

}  // namespace kelpa::daemon
