// The agent's per-profile settings and session, kept in config.json. One
// record per process, shared by the core, the server client and the daemon;
// every change and save goes through the record's lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shared/base/status.h"

namespace kelpa::config {

struct ConfigData {
  std::string ServerAddr;
  std::string ServerCertFP;
  std::string UserID;
  std::string Token;  // plain in memory, sealed in the file
  std::string DeviceID;
  std::string DeviceName;
  int FSPort = 0;
  std::map<std::string, std::string> Shares;  // share id -> local folder
  std::optional<std::string> Avatar;          // PNG bytes; nullopt is null

  bool LoggedIn() const { return !Token.empty() && !UserID.empty(); }
};

class Config {
 public:
  // An empty record that remembers path.
  explicit Config(std::string path) : path_(std::move(path)) {}

  // Reads the record; a missing file gives an empty record.
  static Result<std::shared_ptr<Config>> Load(const std::string& path);

  // A copy of the fields, taken under the lock.
  ConfigData Get() const;
  // Changes fields under the lock without saving.
  void Set(const std::function<void(ConfigData&)>& change);
  // Changes fields and saves, as one step under the lock.
  Status Update(const std::function<void(ConfigData&)>& change);
  // Writes the whole record: a temporary file beside config.json, flushed,
  // then renamed over it, so a crash never leaves a truncated file.
  Status Save();

  const std::string& Path() const { return path_; }
  std::string DeviceKeyPath() const;

  // The file's text for the given fields (exposed for tests).
  static Result<std::string> Encode(const ConfigData& d);
  // The fields the file's text holds; Load's reader (exposed for tests).
  static Result<ConfigData> Decode(const std::string& text);

 private:
  Status SaveLocked();

  std::string path_;
  mutable std::mutex mu_;
  ConfigData data_;
};

// kelpa under the roaming application-data directory.
Result<std::string> DefaultDir();
// DefaultDir()/config.json.
Result<std::string> DefaultPath();

}  // namespace kelpa::config
