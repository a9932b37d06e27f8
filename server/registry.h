// Open streams by key (a user id or a device id). Several streams may share
// a key; the latest one added is the one that gets directed traffic.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelpa::server {

template <class Sink>
class Registry {
 public:
  void Add(const std::string& key, std::shared_ptr<Sink> s) {
    std::lock_guard<std::mutex> l(mu_);
    m_[key].push_back(std::move(s));
  }

  void Remove(const std::string& key, const Sink* s) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return;
    auto& v = it->second;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& p) { return p.get() == s; }), v.end());
    if (v.empty()) m_.erase(it);
  }

  bool Has(const std::string& key) const {
    std::lock_guard<std::mutex> l(mu_);
    return m_.count(key) > 0;
  }

  std::shared_ptr<Sink> Latest(const std::string& key) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = m_.find(key);
    return it == m_.end() ? nullptr : it->second.back();
  }

  std::vector<std::shared_ptr<Sink>> Get(const std::string& key) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = m_.find(key);
    return it == m_.end() ? std::vector<std::shared_ptr<Sink>>{} : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<Sink>>> m_;
};

}  // namespace kelpa::server
