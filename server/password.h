// Password hashing with argon2id (libsodium, interactive limits).
#pragma once

#include <string>
#include <string_view>

#include "shared/base/status.h"

namespace kelpa::server {

Result<std::string> HashPassword(std::string_view password);
bool VerifyPassword(const std::string& hash, std::string_view password);
// Spends the time of one verification, so that an unknown user name takes
// as long to refuse as a wrong password.
void SpendVerify(std::string_view password);

}  // namespace kelpa::server
