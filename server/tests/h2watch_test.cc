// The frame watch's decisions must not depend on how the client's bytes
// are cut into reads: a refusal reaches the server only where the refused
// stream's header block ends, and held-back streams resume where they
// stopped.
#include "server/h2watch.h"

#include <gtest/gtest.h>

#include "server/h2unpad.h"

#include <string>

namespace kelpa::server {
namespace {

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f(9, '\0');
  f[0] = static_cast<char>(payload.size() >> 16);
  f[1] = static_cast<char>(payload.size() >> 8);
  f[2] = static_cast<char>(payload.size());
  f[3] = static_cast<char>(type);
  f[4] = static_cast<char>(flags);
  for (int i = 0; i < 4; i++) f[5 + i] = static_cast<char>(stream >> (24 - 8 * i));
  return f + payload;
}

constexpr uint8_t kHeaders = 1, kContinuation = 9, kEndHeaders = 4;

// What the server is sent for the client's bytes, fed in pieces of `piece`
// bytes: the client's bytes that passed, with the watch's own frames where
// they were due.
std::string ToServer(H2Watch& w, const std::string& in, size_t piece, H2Watch::Clock::time_point now) {
  std::string out;
  size_t at = 0, fed_to = 0;
  while (at < in.size()) {
    fed_to = std::min(in.size(), std::max(fed_to, at + piece));
    size_t passed = 0;
    EXPECT_TRUE(w.Feed(in.data() + at, fed_to - at, &passed, now)) << w.reason();
    out += in.substr(at, passed);
    out += w.TakeToServer();
    at += passed;
    if (passed == 0) now = w.resume_at();  // held back: later
  }
  return out;
}

TEST(H2Watch, DecisionsDoNotDependOnHowBytesArrive) {
  H2Budget b;
  b.max_open = 2;
  b.streams_burst = 3;
  b.streams_per_second = 10;
  // Streams 1 and 3 open; 5 is past the limit, its block in two frames;
  // 7 likewise; the new streams past the burst wait.
  std::string block(300, 'h');
  std::string in = Frame(kHeaders, kEndHeaders, 1, block) + Frame(kHeaders, kEndHeaders, 3, block) +
                   Frame(kHeaders, 0, 5, block) + Frame(kContinuation, kEndHeaders, 5, block) +
                   Frame(kHeaders, kEndHeaders, 7, block);
  std::string rst5 = Frame(3, 0, 5, std::string("\0\0\0\x08", 4));
  std::string rst7 = Frame(3, 0, 7, std::string("\0\0\0\x08", 4));
  std::string want = in.substr(0, in.size() - (9 + block.size())) + rst5 + Frame(kHeaders, kEndHeaders, 7, block) + rst7;
  for (size_t piece : {size_t{1}, size_t{7}, size_t{100}, in.size()}) {
    H2Watch w(b, H2Watch::Clock::time_point{});
    EXPECT_EQ(ToServer(w, in, piece, H2Watch::Clock::time_point{}), want) << "in pieces of " << piece;
    EXPECT_EQ(w.TakeToClient(1 << 10).size(), 2u * 13) << "in pieces of " << piece << ": refusals for the client";
  }
}

// Refusals wait for the client to read them; one that opens stream after
// stream past the limit and reads nothing is cut before they pile up.
TEST(H2Watch, RefusalsTheClientNeverReadsAreBounded) {
  H2Budget b;
  b.max_open = 1;
  b.max_unsent_refusals = 4;
  struct Case {
    const char* what;
    bool reads;  // takes the refusals as they come
    bool cut;
  };
  for (const Case& k : {Case{"a client that reads its refusals", true, false},
                        Case{"a client that reads nothing", false, true}}) {
    H2Watch w(b, H2Watch::Clock::time_point{});
    bool ok = true;
    for (uint32_t stream = 1; stream < 2 * 8 && ok; stream += 2) {
      std::string f = Frame(kHeaders, kEndHeaders, stream, "h");
      size_t passed = 0;
      ok = w.Feed(f.data(), f.size(), &passed, H2Watch::Clock::time_point{});
      if (ok) {
        EXPECT_EQ(passed, f.size()) << k.what;
      }
      w.TakeToServer();
      if (k.reads) w.TakeToClient(1 << 10);
    }
    EXPECT_EQ(!ok, k.cut) << k.what << ": " << w.reason();
  }
}

// Padded frames reach the server unpadded, whole, however the bytes are cut
// into reads (as the front reads them: what is not ready stays at the end
// of its buffer); the padding of DATA comes back to the client as credit.
TEST(H2Unpad, PaddedFramesPassUnpaddedWhateverTheReads) {
  constexpr uint8_t kData = 0, kPadded = 8, kEndStream = 1, kPriority = 0x20;
  const std::string pad(20, '\0'), block = "header-block", prio("\0\0\0\0\x0f", 5);
  auto padded = [&](const std::string& p) { return std::string(1, static_cast<char>(pad.size())) + p + pad; };
  std::string in = Frame(kHeaders, kEndHeaders | kPadded | kPriority, 1, padded(prio + block)) +
                   Frame(kData, kPadded, 1, padded("first")) + Frame(kData, 0, 1, "plain") +
                   Frame(kData, kPadded | kEndStream, 1, padded("last"));
  std::string want = Frame(kHeaders, kEndHeaders | kPriority, 1, prio + block) + Frame(kData, 0, 1, "first") +
                     Frame(kData, 0, 1, "plain") + Frame(kData, kEndStream, 1, "last");
  for (size_t piece : {size_t{1}, size_t{7}, size_t{30}, in.size()}) {
    H2Unpad u;
    std::string buf, out;
    for (size_t at = 0; at < in.size(); at += piece) {
      buf += in.substr(at, piece);
      size_t len = buf.size();
      size_t ready = u.Ready(buf.data(), 0, &len);
      buf.resize(len);
      out += buf.substr(0, ready);
      buf.erase(0, ready);
    }
    EXPECT_EQ(out, want) << "in pieces of " << piece;
    EXPECT_TRUE(buf.empty()) << "in pieces of " << piece;
    // 21 bytes for each padded DATA frame: the connection's for both, the
    // stream's for the one that did not end it.
    std::string credit = u.TakeCredit(1024);
    EXPECT_EQ(credit, Frame(8, 0, 0, std::string("\0\0\0\x2a", 4)) + Frame(8, 0, 1, std::string("\0\0\0\x15", 4)));
    EXPECT_FALSE(u.has_credit());
  }
}

}  // namespace
}  // namespace kelpa::server
