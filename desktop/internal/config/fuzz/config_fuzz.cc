// Fuzz target for the configuration file's reader. Checks that a text is
// either refused with a reason or read into fields that survive being
// written and read again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "desktop/internal/config/config.h"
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
  auto d = Config::Decode(std::string(reinterpret_cast<const char*>(data), size));
  if (!d.ok()) {
    if (d.status().message().empty()) abort();
    return 0;
  }
  auto text = Config::Encode(*d);
  if (!text.ok()) abort();
  auto back = Config::Decode(*text);
  if (!back.ok() || !Same(*back, *d)) abort();
  return 0;
}
