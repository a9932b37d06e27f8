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
constexpr int kMaxWrongTries = 5;
}  // namespace

Result<std::unique_ptr<Sms>> Sms::Open(const std::string& outbox_path) {
  int fd = open(outbox_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Status(Code::kInternal, "open " + outbox_path + ": " + std::strerror(errno));
  // An older file may have been made with looser permissions.
  if (fchmod(fd, 0600) != 0) {
    int e = errno;
    close(fd);
    return Status(Code::kInternal, "chmod " + outbox_path + ": " + std::strerror(e));
  }
  return std::unique_ptr<Sms>(new Sms(fd));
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

Status Sms::Send(Store& store, const std::string& phone, const std::string& purpose) {
  std::string code = NewSmsCode();
  int64_t now = NowUnix();
  auto id = store.Write([&](Conn& c) -> Result<int64_t> {
    // Codes older than a day are of no use to anyone.
    if (Status s = c.Exec("DELETE FROM sms_codes WHERE issued_unix < ?", {now - 86400}); !s.ok()) return s;
    if (Status s = c.Exec("INSERT INTO sms_codes (phone, purpose, code, issued_unix) VALUES (?, ?, ?, ?)",
                          {phone, purpose, code, now});
        !s.ok()) {
      return s;
    }
    return c.LastRowId();
  });
  if (!id.ok()) return id.status();
  nlohmann::json j = {{"at", now}, {"code", code}, {"phone", phone}, {"purpose", purpose}};
  Status s = Append(j.dump() + "\n");
  if (!s.ok()) {
    // A code nobody received must not stay usable.
    (void)store.Write([&](Conn& c) { return c.Exec("UPDATE sms_codes SET used = 1 WHERE id = ?", {*id}); });
    return s;
  }
  return Status::Ok();
}

Result<bool> Sms::Consume(Conn& c, const std::string& phone, const std::string& purpose, const std::string& code) {
  int64_t since = NowUnix() - kCodeLifetime;
  auto id = c.Int(
      "SELECT id FROM sms_codes WHERE phone = ? AND purpose = ? AND code = ? AND used = 0 AND failures < ? "
      "AND issued_unix >= ? ORDER BY id DESC LIMIT 1",
      {phone, purpose, code, kMaxWrongTries, since});
  if (!id.ok()) return id.status();
  if (id->has_value()) {
    if (Status s = c.Exec("UPDATE sms_codes SET used = 1 WHERE id = ?", {**id}); !s.ok()) return s;
    return true;
  }
  if (Status s = c.Exec(
          "UPDATE sms_codes SET failures = failures + 1 WHERE phone = ? AND purpose = ? AND used = 0 "
          "AND issued_unix >= ?",
          {phone, purpose, since});
      !s.ok()) {
    return s;
  }
  return false;
}

}  // namespace kelpa::server
