// Verification codes. There is no SMS gateway: each code "sent" is appended
// as one JSON line {"at","code","phone","purpose"} to the outbox file
// (DIR/sms-outbox.jsonl, mode 0600). A code is valid for 10 minutes, once,
// and dies after 5 wrong tries for its phone and purpose.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "server/db.h"

namespace kelpa::server {

class Sms {
 public:
  static Result<std::unique_ptr<Sms>> Open(const std::string& outbox_path);
  ~Sms();

  // Issues a fresh code for the phone and purpose.
  Status Send(Store& store, const std::string& phone, const std::string& purpose);
  // Inside the caller's write transaction: marks a matching live code used
  // (true), or counts a wrong try (false). The caller must commit either way.
  static Result<bool> Consume(Conn& c, const std::string& phone, const std::string& purpose, const std::string& code);

 private:
  explicit Sms(int fd) : fd_(fd) {}
  Status Append(const std::string& line);
  std::mutex mu_;
  int fd_;
};

}  // namespace kelpa::server
