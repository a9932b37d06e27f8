/*
 * Checks the STUN helpers against hand-built datagrams. A table of Binding responses pairs each
 * datagram with the candidate text ParseBindingResponse should return, or nothing, covering which
 * attribute wins, skipped values, header mismatches and truncation. Further tests check that
 * requests carry fresh transaction ids, that a built success response parses back from either of
 * its attributes, and that IsStun rejects QUIC-like and punch datagrams. The datagrams come from
 * the testing helpers Message, AddAttr and AddrValue.
 */
#include "shared/punch/stun.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "shared/punch/testutil.h"

namespace kelpa::punch {
namespace {

using testing::AddAttr;
using testing::AddrValue;
using testing::Message;

const uint8_t kTx[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const uint8_t kOtherTx[12] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
// kA and kB differ in both address and port, so each case's expected text shows which attribute
// was read.
const Addr kA{0xC0000207, 50123};  // 192.0.2.7:50123
const Addr kB{0xCB007101, 4444};   // 203.0.113.1:4444

// Concatenates attributes in the given order, each padded to 4 bytes by AddAttr's default.
std::vector<uint8_t> attrs(std::initializer_list<std::pair<uint16_t, std::vector<uint8_t>>> list) {
  std::vector<uint8_t> out;
  for (const auto& [t, v] : list) AddAttr(out, t, v);
  return out;
}

struct ParseCase {
  const char* name;
  std::vector<uint8_t> datagram;
  std::optional<std::string> want;
};

std::vector<ParseCase> parseCases() {
  std::vector<ParseCase> cs;
  cs.push_back({"xor mapped", Message(kBindingSuccess, kTx, attrs({{kAttrXorMappedAddress, AddrValue(kA, true)}})),
                "192.0.2.7:50123"});
  cs.push_back({"plain mapped", Message(kBindingSuccess, kTx, attrs({{kAttrMappedAddress, AddrValue(kA, false)}})),
                "192.0.2.7:50123"});
  cs.push_back({"both, xor first",
                Message(kBindingSuccess, kTx,
                        attrs({{kAttrXorMappedAddress, AddrValue(kA, true)}, {kAttrMappedAddress, AddrValue(kB, false)}})),
                "192.0.2.7:50123"});
  // Order alone decides: the plain attribute comes first, so kB wins although an XOR attribute
  // follows.
  cs.push_back({"both, mapped first",
                Message(kBindingSuccess, kTx,
                        attrs({{kAttrMappedAddress, AddrValue(kB, false)}, {kAttrXorMappedAddress, AddrValue(kA, true)}})),
                "203.0.113.1:4444"});
  // A family-2 value is 20 bytes with family byte 2, which addressValue refuses, so parsing moves
  // on to kB.
  cs.push_back({"ipv6 xor then ipv4 mapped",
                Message(kBindingSuccess, kTx,
                        attrs({{kAttrXorMappedAddress, AddrValue(kA, true, 2)}, {kAttrMappedAddress, AddrValue(kB, false)}})),
                "203.0.113.1:4444"});
  // A 4-byte value is shorter than the 8 an IPv4 address needs, so it is skipped rather than
  // ending the parse.
  cs.push_back({"short value skipped",
                Message(kBindingSuccess, kTx,
                        attrs({{kAttrXorMappedAddress, {0, 1, 2, 3}}, {kAttrMappedAddress, AddrValue(kB, false)}})),
                "203.0.113.1:4444"});
  // A 3-byte value padded to 4; the walk must step over the filling to land on the next attribute
  // header.
  cs.push_back({"unknown attribute with filling skipped",
                Message(kBindingSuccess, kTx,
                        attrs({{0x8022, {'k', 'e', 'l'}}, {kAttrXorMappedAddress, AddrValue(kA, true)}})),
                "192.0.2.7:50123"});
  cs.push_back({"other transaction id",
                Message(kBindingSuccess, kOtherTx, attrs({{kAttrXorMappedAddress, AddrValue(kA, true)}})), std::nullopt});
  cs.push_back({"error response type", Message(0x0111, kTx, attrs({{kAttrXorMappedAddress, AddrValue(kA, true)}})),
                std::nullopt});
  cs.push_back({"request type", Message(kBindingRequest, kTx, attrs({{kAttrXorMappedAddress, AddrValue(kA, true)}})),
                std::nullopt});
  {
    auto m = Message(kBindingSuccess, kTx, attrs({{kAttrXorMappedAddress, AddrValue(kA, true)}}));
    // Byte 5 is the second cookie byte; changing it makes the cookie comparison fail.
    m[5] = 0x13;
    cs.push_back({"wrong cookie", m, std::nullopt});
  }
  cs.push_back({"no attributes", Message(kBindingSuccess, kTx, {}), std::nullopt});
  cs.push_back({"shorter than a header", std::vector<uint8_t>(19, 0), std::nullopt});
  {
    // The value claims 8 bytes but the datagram ends after 6.
    std::vector<uint8_t> a = {0x00, 0x20, 0x00, 0x08};
    auto v = AddrValue(kA, true);
    a.insert(a.end(), v.begin(), v.begin() + 6);
    cs.push_back({"truncated value", Message(kBindingSuccess, kTx, a), std::nullopt});
  }
  // Three bytes are fewer than an attribute header needs, so the loop ends with nothing found.
  cs.push_back({"truncated attribute header",
                Message(kBindingSuccess, kTx, std::vector<uint8_t>{0x00, 0x20, 0x00}), std::nullopt});
  {
    // Value of 9 bytes fits, its filling to 12 does not.
    std::vector<uint8_t> a;
    auto v = AddrValue(kA, true);
    v.push_back(0);
    AddAttr(a, kAttrXorMappedAddress, v, /*pad=*/false);
    cs.push_back({"filling past the end", Message(kBindingSuccess, kTx, a), std::nullopt});
  }
  // The length field says 400 but only 12 attribute bytes arrived; parsing clamps to 12 and still
  // finds kA.
  cs.push_back({"length field past the datagram is cut to it",
                Message(kBindingSuccess, kTx, attrs({{kAttrXorMappedAddress, AddrValue(kA, true)}}), 400),
                "192.0.2.7:50123"});
  // A length field of 0 leaves no attribute bytes to read, though the datagram carries one.
  cs.push_back({"bytes past the length field are ignored",
                Message(kBindingSuccess, kTx, attrs({{kAttrXorMappedAddress, AddrValue(kA, true)}}), 0), std::nullopt});
  return cs;
}

TEST(ParseBindingResponse, Cases) {
  for (const ParseCase& c : parseCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseBindingResponse(c.datagram.data(), c.datagram.size(), kTx), c.want);
  }
}

TEST(BindingRequest, HeaderAndFreshTransactionIds) {
  std::set<std::vector<uint8_t>> ids;
  // Sixteen requests; the set ends with sixteen entries only if no two transaction ids repeat.
  for (int i = 0; i < 16; i++) {
    BindingMessage m = BindingRequest();
    EXPECT_EQ(m[0], 0x00);
    EXPECT_EQ(m[1], 0x01);
    EXPECT_EQ(m[2], 0x00);
    EXPECT_EQ(m[3], 0x00);
    EXPECT_EQ(0, std::memcmp(m.data() + 4, kMagicCookie, 4));
    EXPECT_TRUE(IsStun(m.data(), m.size()));
    ids.insert(std::vector<uint8_t>(m.begin() + 8, m.end()));
  }
  EXPECT_EQ(ids.size(), 16u);
}

TEST(BindingSuccess, ReadsBackAsTheAddress) {
  auto m = BindingSuccess(kTx, kA);
  EXPECT_TRUE(IsStun(m.data(), m.size()));
  EXPECT_EQ(StunType(m.data()), kBindingSuccess);
  EXPECT_EQ(ParseBindingResponse(m.data(), m.size(), kTx), "192.0.2.7:50123");
  // Both attributes are there: without the first, the second still answers.
  std::vector<uint8_t> second(m.begin(), m.begin() + 20);
  second.insert(second.end(), m.begin() + 32, m.end());
  second[3] = 12;
  EXPECT_EQ(ParseBindingResponse(second.data(), second.size(), kTx), "192.0.2.7:50123");
}

TEST(IsStun, TellsStunFromQuicAndPunch) {
  std::string punch = "kelpa-punch";
  auto req = BindingRequest();
  auto ok = Message(kBindingSuccess, kTx, attrs({{kAttrXorMappedAddress, AddrValue(kA, true)}}));
  auto quicLong = ok;
  // Top bits 11 make IsStun reject at the first-byte test, though cookie and length still match.
  quicLong[0] |= 0xC0;  // a long-header QUIC packet may carry any bytes after it
  auto badLen = ok;
  // One byte past what the length field covers breaks the exact-size rule.
  badLen.push_back(0);
  EXPECT_TRUE(IsStun(req.data(), req.size()));
  EXPECT_TRUE(IsStun(ok.data(), ok.size()));
  EXPECT_FALSE(IsStun(quicLong.data(), quicLong.size()));
  EXPECT_FALSE(IsStun(badLen.data(), badLen.size()));
  EXPECT_FALSE(IsStun(reinterpret_cast<const uint8_t*>(punch.data()), punch.size()));
  // A greased short-header QUIC packet with top bits 01 is not STUN.
  auto greased = ok;
  greased[0] = 0x40;
  EXPECT_FALSE(IsStun(greased.data(), greased.size()));
}

}  // namespace
}  // namespace kelpa::punch
