/*
 * Reads and writes one profile's settings file as JSON. Load reads the file, and Decode turns its
 * text into a ConfigData through DecodeInto, which checks each field's JSON type and opens the
 * sealed token. Encode seals the token and writes every field in a fixed order. The Config's mutex
 * guards data_: Get, Set, Update and Save all take it, and SaveLocked expects it to be held
 * already.
 */
#include "desktop/internal/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/configdir/configdir.h"
#include "platform/dataprotect/dataprotect.h"
#include "platform/logger/logger.h"
#include "shared/base/base64.h"
#include "shared/base/jsonkeys.h"

namespace kelpa::config {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string TypeName(const json& v) {
  if (v.is_number()) return "number";
  return v.type_name();
}

// Builds every type error in one shape; for example, a port given as "7000" gives "json: cannot
// unmarshal string into field fs_port of type int".
Status WrongType(const json& v, const char* key, const char* want) {
  return Status::Error(std::string("json: cannot unmarshal ") + TypeName(v) + " into field " + key + " of type " +
                       want);
}

Status ReadString(const json& obj, const char* key, std::string* out) {
  const json* v = FindKey(obj, key);
  // An absent or null key leaves the field untouched, so it keeps ConfigData's empty default.
  if (!v || v->is_null()) return Status::Ok();
  if (!v->is_string()) return WrongType(*v, key, "string");
  *out = v->get<std::string>();
  return Status::Ok();
}

Status DecodeInto(const std::string& text, ConfigData* d) {
  // Parsing without exceptions turns a syntax error into a discarded value, so bad text becomes an
  // error Status rather than a throw.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return Status::Error("invalid character in config file: not valid JSON");
  // A file holding only null reads as an empty record.
  if (j.is_null()) return Status::Ok();
  if (!j.is_object()) return WrongType(j, "(top)", "object");

  struct { const char* key; std::string* out; } strings[] = {
      {"server_addr", &d->ServerAddr}, {"server_cert_fp", &d->ServerCertFP}, {"user_id", &d->UserID},
      {"token", &d->Token},            {"device_id", &d->DeviceID},          {"device_name", &d->DeviceName},
  };
  for (auto& s : strings) {
    Status st = ReadString(j, s.key, s.out);
    if (!st.ok()) return st;
  }
  if (const json* v = FindKey(j, "fs_port"); v && !v->is_null()) {
    // Only an integer within int range is taken: 7000 passes, while 1.5, "7000" and 2147483648 are
    // refused.
    if (!v->is_number_integer() || v->get<int64_t>() < INT32_MIN || v->get<int64_t>() > INT32_MAX)
      return WrongType(*v, "fs_port", "int");
    d->FSPort = static_cast<int>(v->get<int64_t>());
  }
  if (const json* v = FindKey(j, "shares"); v && !v->is_null()) {
    if (!v->is_object()) return WrongType(*v, "shares", "map[string]string");
    for (auto it = v->begin(); it != v->end(); ++it) {
      // One non-string value refuses the whole file; entries already copied into d are dropped
      // with it, because Decode returns only the status.
      if (!it.value().is_string()) return WrongType(it.value(), "shares", "string");
      d->Shares[it.key()] = it.value().get<std::string>();
    }
  }
  if (const json* v = FindKey(j, "avatar"); v && !v->is_null()) {
    if (!v->is_string()) return WrongType(*v, "avatar", "[]byte");
    // Text that is not valid base64, such as "AAE", fails the load; "AAEC" gives the three bytes
    // 0, 1, 2.
    auto bytes = Base64Decode(v->get<std::string>());
    if (!bytes.ok()) return bytes.status();
    d->Avatar = *bytes;
  }
  // Runs after every field is read, so the token in memory is the opened one; the tests expect a
  // plain, never-sealed token to come through unchanged.
  auto token = platform::Unseal(d->Token);
  if (!token.ok()) {
    // Sealed under a per-user key that is gone (a restored or copied
    // profile, a cleaned data folder): the session is lost, the rest of the
    // record is not. Starting logged out lets the next login store a token
    // sealed under the current key.
    platform::Log("config: stored token cannot be opened (" + token.status().message() + "); starting logged out");
    d->Token.clear();
    return Status::Ok();
  }
  d->Token = *token;
  return Status::Ok();
}

// Reads errno at the moment of the call, so callers build the message before close or unlink can
// overwrite it.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

Result<std::shared_ptr<Config>> Config::Load(const std::string& path) {
  auto cfg = std::make_shared<Config>(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return cfg;
    return Status::Error(Errno("open " + path));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Status::Error(Errno("read " + path));
  auto data = Decode(ss.str());
  if (!data.ok()) return data.status();
  cfg->data_ = std::move(*data);
  return cfg;
}

Result<ConfigData> Config::Decode(const std::string& text) {
  ConfigData d;
  Status st = DecodeInto(text, &d);
  if (!st.ok()) return st;
  return d;
}

ConfigData Config::Get() const {
  std::lock_guard<std::mutex> l(mu_);
  return data_;
}

// The change stays only in memory until a later Save or Update writes it.
void Config::Set(const std::function<void(ConfigData&)>& change) {
  std::lock_guard<std::mutex> l(mu_);
  change(data_);
}

Status Config::Update(const std::function<void(ConfigData&)>& change) {
  std::lock_guard<std::mutex> l(mu_);
  // The change is applied before saving and is kept in memory even when the save fails, so Get
  // then returns values the file lacks.
  change(data_);
  return SaveLocked();
}

Status Config::Save() {
  std::lock_guard<std::mutex> l(mu_);
  return SaveLocked();
}

// For example, .../profiles/work/config.json gives .../profiles/work/device.key.
std::string Config::DeviceKeyPath() const { return platform::JoinPath(platform::DirName(path_), "device.key"); }

Result<std::string> Config::Encode(const ConfigData& d) {
  std::string token = d.Token;
  // An empty token is written as an empty string rather than sealed, so a logged-out record holds
  // "token": "".
  if (!token.empty()) {
    auto sealed = platform::Seal(token);
    if (!sealed.ok()) return sealed.status();
    token = *sealed;
  }
  ordered_json j;
  j["server_addr"] = d.ServerAddr;
  j["server_cert_fp"] = d.ServerCertFP;
  j["user_id"] = d.UserID;
  j["token"] = token;
  j["device_id"] = d.DeviceID;
  j["device_name"] = d.DeviceName;
  j["fs_port"] = d.FSPort;
  // Set before the loop so that a record with no shares still writes "shares": {} instead of
  // leaving the key out.
  j["shares"] = ordered_json::object();
  for (const auto& [id, path] : d.Shares) j["shares"][id] = path;
  j["avatar"] = d.Avatar ? ordered_json(Base64Encode(*d.Avatar)) : ordered_json(nullptr);
  // Indents by two spaces; the replace handler substitutes invalid UTF-8 bytes instead of
  // throwing.
  return j.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Status Config::SaveLocked() {
  Status st = platform::MakeDirs(platform::DirName(path_), 0700);
  if (!st.ok()) return st;
  auto text = Encode(data_);
  if (!text.ok()) return text.status();

  std::string tmp = path_ + ".tmp";
  // O_TRUNC empties any temporary file left by an earlier failed save; mode 0600 applies when the
  // file is created.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Status::Error(Errno("open " + tmp));
  const char* p = text->data();
  size_t left = text->size();
  // write may take fewer bytes than asked, so the loop advances p by each count until all are
  // written, and it retries a call interrupted by a signal.
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string e = Errno("write " + tmp);
      close(fd);
      unlink(tmp.c_str());
      return Status::Error(e);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Flushing before the rename means config.json never names data that is still only in memory.
  if (fsync(fd) != 0) {
    std::string e = Errno("sync " + tmp);
    close(fd);
    unlink(tmp.c_str());
    return Status::Error(e);
  }
  close(fd);
  if (rename(tmp.c_str(), path_.c_str()) != 0) {
    std::string e = Errno("rename " + tmp);
    unlink(tmp.c_str());
    return Status::Error(e);
  }
  return Status::Ok();
}

Result<std::string> DefaultDir() {
  auto d = platform::RoamingAppDataDir();
  if (!d.ok()) return d.status();
  return platform::JoinPath(*d, "kelpa");
}

Result<std::string> DefaultPath() {
  auto d = DefaultDir();
  if (!d.ok()) return d.status();
  return platform::JoinPath(*d, "config.json");
}

}  // namespace kelpa::config
