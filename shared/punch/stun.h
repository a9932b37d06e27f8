// The STUN subset the punch socket speaks: Binding requests out, Binding
// success responses read (and written, for peers that probe us).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/punch/addr.h"

namespace kelpa::punch {

inline constexpr size_t kStunHeaderLen = 20;
inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingSuccess = 0x0101;
inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr uint8_t kMagicCookie[4] = {0x21, 0x12, 0xA4, 0x42};

using BindingMessage = std::array<uint8_t, kStunHeaderLen>;

// A new 20-byte Binding request with a fresh random transaction id
// (bytes 8-19).
BindingMessage BindingRequest();

// A datagram counts as STUN only when its top two bits are 00, bytes 4-7
// are the magic cookie and 20 + its length field equals its size: QUIC
// greases its fixed bit, so the first byte alone cannot tell.
bool IsStun(const uint8_t* data, size_t len);
// The message type of a datagram for which IsStun holds.
uint16_t StunType(const uint8_t* data);

// The candidate text ("a.b.c.d:port") of the first usable address
// attribute of a Binding success response to the request with transaction
// id txid (12 bytes); nothing when the datagram is not such a response.
std::optional<std::string> ParseBindingResponse(const uint8_t* data, size_t len, const uint8_t* txid);

// A Binding success response for transaction id txid (12 bytes) carrying
// addr as XOR-MAPPED-ADDRESS and then as MAPPED-ADDRESS.
std::vector<uint8_t> BindingSuccess(const uint8_t* txid, const Addr& addr);

}  // namespace kelpa::punch
