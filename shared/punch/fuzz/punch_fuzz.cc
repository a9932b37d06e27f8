// Fuzz target for what arrives from the network: STUN responses and punch
// offers. Checks that nothing crashes and that an offer read back after
// writing is the same offer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shared/punch/addr.h"
#include "shared/punch/offer.h"
#include "shared/punch/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelpa::punch;
  static const uint8_t kFixedTx[12] = {};
  (void)IsStun(data, size);
  // With the datagram's own transaction id the header checks pass, so the
  // attribute scan is reached.
  const uint8_t* tx = size >= 20 ? data + 8 : kFixedTx;
  if (auto cand = ParseBindingResponse(data, size, tx)) {
    if (!ResolveUDP4(*cand).ok()) abort();
  }
  (void)ParseBindingResponse(data, size, kFixedTx);

  auto offer = ParseOffer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (offer.ok()) {
    auto back = ParseOffer(offer->Marshal());
    if (!back.ok() || !(*back == *offer)) abort();
  }
  return 0;
}
