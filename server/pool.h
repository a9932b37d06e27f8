// A fixed set of worker threads for blocking work (store access, password
// hashing), so that gRPC's callback threads never block.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelpa::server {

class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> fn);
  // Runs what is queued, then ends the threads. Later posts run inline.
  void Stop();

 private:
  void Loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Worker threads for work that callers can queue at will (password
// hashing). Sources take turns: each network prefix (see SourcePrefix) with
// work waiting gets one item started per round, however much it queued, so
// a flood from one place delays others by at most a round. Each address and
// each prefix may have only so much waiting or running at once; past that,
// and past the total, Post refuses.
class FairPool {
 public:
  struct Limits {
    size_t per_address = 8;
    size_t per_prefix = 32;
    size_t total = 2048;
  };
  FairPool(int threads, Limits limits);
  ~FairPool();
  FairPool(const FairPool&) = delete;
  FairPool& operator=(const FairPool&) = delete;

  // Queues fn for the caller at `address` (its text form; "" for callers
  // without one); false, and fn dropped, when that would pass a limit.
  bool Post(const std::string& address, std::function<void()> fn);
  // Runs what is queued, then ends the threads. Later posts run inline.
  void Stop();

 private:
  struct Item {
    std::string address;
    std::function<void()> fn;
  };
  void Loop();
  void Done(const std::string& address, const std::string& prefix);

  const Limits limits_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<Item>> waiting_;  // by prefix
  std::deque<std::string> turns_;                    // prefixes with work waiting, in turn
  std::map<std::string, size_t> by_address_, by_prefix_;  // waiting or running
  size_t total_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kelpa::server
