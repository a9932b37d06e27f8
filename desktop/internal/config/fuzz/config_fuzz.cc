// Fuzz target for the configuration file's reader. Checks that a text is
// either refused with a reason or read into fields that survive being
// written and read again unchanged, and that its keys in another case read
// the same.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "desktop/internal/config/config.h"
#include "tests/fuzz/upper_keys.h"
#include "tests/fuzz/user_key.h"

namespace {

bool Same(const kelpa::config::ConfigData& a, const kelpa::config::ConfigData& b) {
  return a.ServerAddr == b.ServerAddr && a.ServerCertFP == b.ServerCertFP && a.UserID == b.UserID &&
         a.Token == b.Token && a.DeviceID == b.DeviceID && a.DeviceName == b.DeviceName && a.FSPort == b.FSPort &&
         a.Shares == b.Shares && a.Avatar == b.Avatar;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kelpa::fuzz::UseFixedUserKey();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelpa::config::Config;
  std::string text(reinterpret_cast<const char*>(data), size);
  auto d = Config::Decode(text);
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    auto up = kelpa::fuzz::UpperKeys(j);
    if (!up.is_null()) {
      auto again = Config::Decode(up.dump());
      if (again.ok() != d.ok() || (d.ok() ? !Same(*again, *d) : again.status().message() != d.status().message()))
        abort();
    }
  }
  if (!d.ok()) {
    if (d.status().message().empty()) abort();
    return 0;
  }
  auto written = Config::Encode(*d);
  if (!written.ok()) abort();
  auto back = Config::Decode(*written);
  if (!back.ok() || !Same(*back, *d)) abort();
  return 0;
}
