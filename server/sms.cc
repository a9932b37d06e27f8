#include "server/sms.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "server/random.h"

namespace kelpa::server {

namespace {

constexpr int64_t kCodeLifetime = 600;
constexpr int64_t kResendAfter = 60;
constexpr int kPerPhoneDay = 10;
constexpr int kMaxWrongGuesses = 3;

Status Exhausted(std::string msg) { return Status(Code::kResourceExhausted, std::move(msg)); }

}  // namespace

Result<std::unique_ptr<Sms>> Sms::Open(const std::string& outbox_path, int per_source_hour) {
  int fd = open(outbox_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Status(Code::kInternal, "open " + outbox_path + ": " + std::strerror(errno));
  // An older file may have been made with looser permissions.
  if (fchmod(fd, 0600) != 0) {
    int e = errno;
    close(fd);
    return Status(Code::kInternal, "chmod " + outbox_path + ": " + std::strerror(e));
  }
  return std::unique_ptr<Sms>(new Sms(fd, per_source_hour));
}

Sms::~Sms() { close(fd_); }

Status Sms::Append(const std::string& line) {
  std::lock_guard<std::mutex> l(mu_);
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = write(fd_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Status(Code::kInternal, std::string("write sms outbox: ") + std::strerror(errno));
    off += static_cast<size_t>(n);
  }
  if (fdatasync(fd_) != 0) return Status(Code::kInternal, std::string("sync sms outbox: ") + std::strerror(errno));
  return Status::Ok();
}

Status Sms::Send(Store& store, const std::string& phone, const std::string& purpose, const std::string& source,
                 bool deliver, const std::string& to) {
  std::string code = deliver ? NewSmsCode() : "";
  int64_t now = NowUnix();
  auto id = store.Write([&](Conn& c) -> Result<int64_t> {
    // Codes and failures older than a day count for nothing any more.
    if (Status s = c.Exec("DELETE FROM sms_codes WHERE issued_unix < ?", {now - 86400}); !s.ok()) return s;
    // Wrong guesses were once counted per phone here; they now end only the
    // code they were made against.
    if (Status s = c.Exec("DELETE FROM sms_failures WHERE at_unix < ?", {now}); !s.ok()) return s;
    auto last = c.Int("SELECT max(issued_unix) FROM sms_codes WHERE phone = ? AND purpose = ?", {phone, purpose});
    if (!last.ok()) return last.status();
    if (last->has_value() && now - **last < kResendAfter) {
      return Exhausted("a verification code was sent less than 60 seconds ago; wait before asking again");
    }
    auto today = c.Int("SELECT count(*) FROM sms_codes WHERE phone = ? AND issued_unix >= ?", {phone, now - 86400});
    if (!today.ok()) return today.status();
    if (today->value_or(0) >= kPerPhoneDay) {
      return Exhausted("too many verification codes for this phone number today; try again tomorrow");
    }
    if (!per_source_.TryAdd(source)) {
      return Exhausted("too many verification codes asked for from this address; try again later");
    }
    // The new code replaces any older one.
    if (Status s = c.Exec("UPDATE sms_codes SET used = 1 WHERE phone = ? AND purpose = ? AND used = 0", {phone, purpose});
        !s.ok()) {
      return s;
    }
    if (Status s = c.Exec("INSERT INTO sms_codes (phone, purpose, code, issued_unix, used) VALUES (?, ?, ?, ?, ?)",
                          {phone, purpose, code, now, deliver ? 0 : 1});
        !s.ok()) {
      return s;
    }
    return c.LastRowId();
  });
  if (!id.ok()) return id.status();
  if (!deliver) return Status::Ok();
  nlohmann::json j = {{"at", now}, {"code", code}, {"phone", to}, {"purpose", purpose}};
  Status s = Append(j.dump() + "\n");
  if (!s.ok()) {
    // A code nobody received must not stay usable.
    (void)store.Write([&](Conn& c) { return c.Exec("UPDATE sms_codes SET used = 1 WHERE id = ?", {*id}); });
    return s;
  }
  return Status::Ok();
}

Result<bool> Sms::Consume(Conn& c, const std::string& phone, const std::string& purpose, const std::string& code) {
  int64_t now = NowUnix();
  // The live code is the newest one; older ones were ended when it came.
  std::optional<std::pair<int64_t, std::string>> live;
  Status s = c.Each(
      "SELECT id, code FROM sms_codes WHERE phone = ? AND purpose = ? AND used = 0 AND issued_unix >= ? "
      "ORDER BY id DESC LIMIT 1",
      {phone, purpose, now - kCodeLifetime}, [&](const Row& r) {
        live.emplace(r.Int(0), r.Text(1));
        return Status::Ok();
      });
  if (!s.ok()) return s;
  // Without a live code nothing can be guessed, and nothing is counted.
  if (!live) return false;
  if (live->second == code) {
    if (Status s = c.Exec("UPDATE sms_codes SET used = 1 WHERE id = ?", {live->first}); !s.ok()) return s;
    return true;
  }
  // A wrong guess counts against this code only; the last allowed one ends
  // it. The owner can always ask for a new code (within the phone's daily
  // limit).
  s = c.Exec("UPDATE sms_codes SET failures = failures + 1, used = (failures + 1 >= ?) WHERE id = ?",
             {kMaxWrongGuesses, live->first});
  if (!s.ok()) return s;
  return false;
}

}  // namespace kelpa::server
