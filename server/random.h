// Randomness and digests used for ids, tokens and verification codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shared/base/hex.h"

namespace kelpa::server {

// Must run once before any other function here (initialises libsodium).
bool InitRandom();

// A random UUID (version 4) in its 36-character text form.
std::string NewId();
// 32 random bytes as 64 lower-case hex characters: session and ticket tokens.
std::string NewToken();
// Six decimal digits, uniformly chosen.
std::string NewSmsCode();
// Raw 32-byte SHA-256; tokens are stored only as their digest.
std::string Sha256(std::string_view data);
using kelpa::Hex;

int64_t NowUnix();

}  // namespace kelpa::server
