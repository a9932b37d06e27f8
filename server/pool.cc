/*
 * Runs posted work on fixed threads: WorkerPool in plain first-in order, FairPool in rounds over
 * network prefixes with caps per address, per prefix and in total. Both stop through EndThreads,
 * whose flag makes the threads drain their queues before exiting; after that, Post runs work on
 * the caller's thread.
 */
#include "server/pool.h"

#include "server/peers.h"

namespace kelpa::server {

namespace {
// Lets the threads finish what is queued, then joins them.
void EndThreads(std::mutex& mu, bool& stopping, std::condition_variable& cv, std::vector<std::thread>& threads) {
  {
    std::lock_guard<std::mutex> l(mu);
    stopping = true;
  }
  cv.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  threads.clear();
}
}  // namespace

WorkerPool::WorkerPool(int threads) {
  for (int i = 0; i < threads; i++) threads_.emplace_back([this] { Loop(); });
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!stopping_) {
      q_.push_back(std::move(fn));
      cv_.notify_one();
      return;
    }
  }
  // Once stopping, work runs inline on the posting thread instead of being queued where no thread
  // would pick it up.
  fn();
}

void WorkerPool::Stop() { EndThreads(mu_, stopping_, cv_, threads_); }

void WorkerPool::Loop() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return stopping_ || !q_.empty(); });
      // The queue is empty here only when stopping, so each queued item runs before the thread
      // exits.
      if (q_.empty()) return;
      fn = std::move(q_.front());
      q_.pop_front();
    }
    fn();
  }
}

FairPool::FairPool(int threads, Limits limits) : limits_(limits) {
  for (int i = 0; i < threads; i++) threads_.emplace_back([this] { Loop(); });
}

FairPool::~FairPool() { Stop(); }

bool FairPool::Post(const std::string& address, std::function<void()> fn) {
  std::string prefix = SourcePrefix(address);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!stopping_) {
      if (total_ >= limits_.total || by_address_[address] >= limits_.per_address ||
          by_prefix_[prefix] >= limits_.per_prefix) {
        // operator[] above created entries for unseen keys; dropping zero counts keeps the maps
        // from growing with refused callers.
        if (by_address_[address] == 0) by_address_.erase(address);
        if (by_prefix_[prefix] == 0) by_prefix_.erase(prefix);
        return false;
      }
      by_address_[address]++;
      by_prefix_[prefix]++;
      total_++;
      auto& q = waiting_[prefix];
      // A prefix enters turns_ only when its queue goes from empty to non-empty, so it appears
      // there at most once.
      if (q.empty()) turns_.push_back(prefix);
      q.push_back(Item{address, std::move(fn)});
      cv_.notify_one();
      return true;
    }
  }
  fn();
  return true;
}

void FairPool::Stop() { EndThreads(mu_, stopping_, cv_, threads_); }

void FairPool::Done(const std::string& address, const std::string& prefix) {
  std::lock_guard<std::mutex> l(mu_);
  if (--by_address_[address] == 0) by_address_.erase(address);
  if (--by_prefix_[prefix] == 0) by_prefix_.erase(prefix);
  total_--;
}

void FairPool::Loop() {
  for (;;) {
    Item item;
    std::string prefix;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return stopping_ || !turns_.empty(); });
      if (turns_.empty()) return;
      prefix = std::move(turns_.front());
      turns_.pop_front();
      auto it = waiting_.find(prefix);
      item = std::move(it->second.front());
      it->second.pop_front();
      if (it->second.empty()) {
        waiting_.erase(it);
      } else {
        turns_.push_back(prefix);  // its next item waits for the others' turns
      }
    }
    item.fn();
    // Counts are released only after fn returns, so the limits cover running work as well as
    // waiting work.
    Done(item.address, prefix);
  }
}

}  // namespace kelpa::server
