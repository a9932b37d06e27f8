/*
 * Encodes an Offer as compact JSON with members s then a, and decodes it leniently. Null text,
 * missing members and null members give empty values, and unknown members are ignored. A null
 * inside a is kept as an empty candidate.
 */
#include "shared/punch/offer.h"

#include <nlohmann/json.hpp>

namespace kelpa::punch {

std::string Offer::Marshal() const {
  nlohmann::ordered_json j;
  j["s"] = s;
  // An empty list is written as null, not []; ParseOffer reads both back as empty.
  if (a.empty()) {
    j["a"] = nullptr;
  } else {
    j["a"] = a;
  }
  // Replace rather than throw on bytes that are not UTF-8: marshalling an
  // offer has no failure.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Offer> ParseOffer(std::string_view data) {
  nlohmann::json j;
  try {
    // parse throws on malformed or empty text; the exception becomes kInvalidArgument.
    j = nlohmann::json::parse(data.begin(), data.end());
  } catch (const nlohmann::json::exception& e) {
    return Status(Code::kInvalidArgument, std::string("punch: bad offer: ") + e.what());
  }
  Offer o;
  // The bare JSON value null is an empty offer.
  if (j.is_null()) return o;
  if (!j.is_object()) return Status(Code::kInvalidArgument, "punch: bad offer: not a JSON object");
  if (auto it = j.find("s"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Status(Code::kInvalidArgument, "punch: bad offer: \"s\" is not a string");
    o.s = it->get<std::string>();
  }
  if (auto it = j.find("a"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Status(Code::kInvalidArgument, "punch: bad offer: \"a\" is not an array");
    for (const auto& e : *it) {
      if (e.is_null()) {
        // A null entry keeps its place in the list as an empty string.
        o.a.emplace_back();
        continue;
      }
      if (!e.is_string()) {
        return Status(Code::kInvalidArgument, "punch: bad offer: \"a\" holds a value that is not a string");
      }
      o.a.push_back(e.get<std::string>());
    }
  }
  return o;
}

}  // namespace kelpa::punch
