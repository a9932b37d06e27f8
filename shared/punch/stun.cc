/*
 * Builds and reads the few STUN Binding messages the punch socket handles: requests with a random
 * 12-byte transaction id, a check that tells STUN from other datagrams by header and length, a
 * walk over a success response's attributes to recover the mapped address as text, and a success
 * response that carries one address twice. Parsing and building share the 20-byte header layout
 * (type, length, cookie, transaction id) and the 8-byte IPv4 address value, which the XOR form
 * masks with the cookie.
 */
#include "shared/punch/stun.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace kelpa::punch {
namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Loops because getrandom may return fewer bytes than asked or be interrupted by a signal; each
// pass advances past what it got.
void fillRandom(uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      abort();  // the kernel's random source is gone; nothing sane is left
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

// An address attribute value: byte 1 family (1 = IPv4), bytes 2-3 port,
// bytes 4-7 address; XOR-MAPPED-ADDRESS masks them with the cookie.
std::optional<std::string> addressValue(const uint8_t* v, size_t n, bool xored) {
  if (n < 8 || v[1] != 1) return std::nullopt;
  uint16_t port = be16(v + 2);
  uint8_t ip[4];
  std::memcpy(ip, v + 4, 4);
  if (xored) {
    // 0x2112 is the first two cookie bytes, so the port and the address unmask with the same
    // bytes: port 50123 (0xC3CB) travels as 0xE2D9.
    port ^= 0x2112;
    for (int i = 0; i < 4; i++) ip[i] ^= kMagicCookie[i];
  }
  Addr a{static_cast<uint32_t>(ip[0]) << 24 | ip[1] << 16 | ip[2] << 8 | ip[3], port};
  return a.String();
}

}  // namespace

BindingMessage BindingRequest() {
  BindingMessage m{};
  m[0] = 0x00;
  m[1] = 0x01;
  std::memcpy(m.data() + 4, kMagicCookie, 4);
  fillRandom(m.data() + 8, 12);
  return m;
}

bool IsStun(const uint8_t* data, size_t len) {
  if (len < kStunHeaderLen) return false;
  // Any datagram with either top bit set, such as a long-header QUIC packet, stops here.
  if ((data[0] & 0xC0) != 0) return false;
  if (std::memcmp(data + 4, kMagicCookie, 4) != 0) return false;
  // The length field must account for every byte: a bare 20-byte request with length 0 passes, the
  // same with one trailing byte fails.
  return kStunHeaderLen + be16(data + 2) == len;
}

uint16_t StunType(const uint8_t* data) { return be16(data); }

std::optional<std::string> ParseBindingResponse(const uint8_t* data, size_t len, const uint8_t* txid) {
  if (len < kStunHeaderLen) return std::nullopt;
  if (be16(data) != kBindingSuccess) return std::nullopt;
  if (std::memcmp(data + 4, kMagicCookie, 4) != 0) return std::nullopt;
  if (std::memcmp(data + 8, txid, 12) != 0) return std::nullopt;
  size_t avail = len - kStunHeaderLen;
  // A length field larger than what arrived is cut to the bytes present; bytes past the length
  // field are never read.
  size_t attrLen = std::min<size_t>(be16(data + 2), avail);
  const uint8_t* p = data + kStunHeaderLen;
  while (attrLen >= 4) {
    uint16_t type = be16(p);
    size_t n = be16(p + 2);
    // Values are padded to 4 bytes (n = 9 gives padded = 12), and both the value and its padding
    // must fit, else the whole response is refused.
    size_t padded = (n + 3) & ~size_t{3};
    if (4 + n > attrLen || 4 + padded > attrLen) return std::nullopt;
    if (type == kAttrMappedAddress || type == kAttrXorMappedAddress) {
      // A value that is not usable IPv4 (short or another family) is skipped and the walk goes on;
      // the first usable attribute in order wins.
      if (auto a = addressValue(p + 4, n, type == kAttrXorMappedAddress)) return a;
    }
    p += 4 + padded;
    attrLen -= 4 + padded;
  }
  return std::nullopt;
}

std::vector<uint8_t> BindingSuccess(const uint8_t* txid, const Addr& addr) {
  std::vector<uint8_t> out;
  out.reserve(kStunHeaderLen + 24);
  put16(out, kBindingSuccess);
  // 24 is two attributes of a 4-byte header plus an 8-byte value.
  put16(out, 24);
  out.insert(out.end(), kMagicCookie, kMagicCookie + 4);
  out.insert(out.end(), txid, txid + 12);
  for (bool xored : {true, false}) {
    put16(out, xored ? kAttrXorMappedAddress : kAttrMappedAddress);
    put16(out, 8);
    out.push_back(0);
    out.push_back(1);
    uint16_t port = xored ? addr.port ^ 0x2112 : addr.port;
    put16(out, port);
    for (int i = 0; i < 4; i++) {
      uint8_t b = static_cast<uint8_t>(addr.ip >> (24 - 8 * i));
      out.push_back(xored ? b ^ kMagicCookie[i] : b);
    }
  }
  return out;
}

}  // namespace kelpa::punch
