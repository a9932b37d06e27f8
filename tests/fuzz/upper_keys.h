// For fuzz targets of readers that match JSON keys without regard to case.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kelpa::fuzz {

// The object with its keys in (ASCII) upper case, or null when two keys
// would become one.
inline nlohmann::json UpperKeys(const nlohmann::json& obj) {
  nlohmann::json out = nlohmann::json::object();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    std::string k = it.key();
    for (char& c : k)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (out.contains(k)) return nullptr;
    out[k] = it.value();
  }
  return out;
}

}  // namespace kelpa::fuzz
