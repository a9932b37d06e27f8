// The hole-punch offer that two devices exchange through the central
// server: {"s": session id, "a": candidates}.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shared/base/status.h"

namespace kelpa::punch {

struct Offer {
  std::string s;                // session id of one punch attempt
  std::vector<std::string> a;   // the sender's candidates, in order

  // Compact JSON, members in the order s, a; no candidates is "a":null.
  std::string Marshal() const;
  bool operator==(const Offer&) const = default;
};

// Decodes an offer; a missing or null member leaves it empty.
Result<Offer> ParseOffer(std::string_view data);

}  // namespace kelpa::punch
