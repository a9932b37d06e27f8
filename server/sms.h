// Verification codes. There is no SMS gateway: each code "sent" is appended
// as one JSON line {"at","code","phone","purpose"} to the outbox file
// (DIR/sms-outbox.jsonl, mode 0600).
//
// Phones are named by their key (PhoneKey), so every spelling of a number
// shares its codes and limits. A phone has at most one live code per
// purpose: a new one replaces the old. A code lives 10 minutes and is spent
// once. Limits: one new code per phone and purpose every 60 seconds, 10 per
// phone a day, a number per source address an hour. Three wrong guesses
// against a code end it; wrong guesses never keep a new code from being
// sent, so whoever holds the phone can always get one (a guesser gets at
// most three tries per code, thirty a day). A refused request writes
// nothing to the outbox.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "server/db.h"
#include "server/limits.h"

namespace kelpa::server {

class Sms {
 public:
  static Result<std::unique_ptr<Sms>> Open(const std::string& outbox_path, int per_source_hour);
  ~Sms();

  // Issues a fresh code for the phone (its key, PhoneKey) and purpose, sent
  // to `to` (the number as the caller wrote it). With deliver false the
  // limits are applied and counted just the same but no code is made (a
  // reset for a phone without an account must look like any other).
  Status Send(Store& store, const std::string& phone, const std::string& purpose, const std::string& source,
              bool deliver, const std::string& to);
  // Inside the caller's write transaction: marks the live code used when it
  // matches (true), or counts a wrong guess against it (false). The caller
  // must commit either way.
  static Result<bool> Consume(Conn& c, const std::string& phone, const std::string& purpose, const std::string& code);

 private:
  Sms(int fd, int per_source_hour) : fd_(fd), per_source_(per_source_hour, std::chrono::hours(1)) {}
  Status Append(const std::string& line);
  std::mutex mu_;
  int fd_;
  WindowLimit per_source_;
};

}  // namespace kelpa::server
