// Fuzz target for the key file's reader. Checks that a text is either
// refused with one of the reader's own reasons or gives a whole pair: 32
// bytes of public key, and the seed followed by that key as private key.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shared/identity/keypair.h"
#include "tests/fuzz/user_key.h"

namespace {

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kelpa::fuzz::UseFixedUserKey();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelpa::identity;
  auto kp = Decode(std::string(reinterpret_cast<const char*>(data), size));
  if (!kp.ok()) {
    const std::string& m = kp.status().message();
    if (!StartsWith(m, "identity: parse key file: ") && !StartsWith(m, "identity: decode seed: ") &&
        !StartsWith(m, "identity: bad seed length ") && !StartsWith(m, "unprotect: "))
      abort();
    return 0;
  }
  if (kp->Public.size() != 32 || kp->Private.size() != 64) abort();
  if (kp->Private.compare(32, 32, kp->Public) != 0) abort();
  return 0;
}
