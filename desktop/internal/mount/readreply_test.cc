// The Read reply decoder against protobuf's own parser: real serialised
// replies cut into slices at every place, and hand-made wire bytes, good
// and malformed.
#include "desktop/internal/mount/readreply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/pb/fs.pb.h"

namespace kelpa::mount {
namespace {

// The outcome of one decode; data and eof are only filled in when ok is true.
struct Decoded {
  bool ok = false;
  std::string data;
  bool eof = false;
};

// Decodes bytes held in slices cut at the given offsets, into a buffer of
// cap bytes with guard bytes after it.
Decoded decode(const std::string& wire, const std::vector<size_t>& cuts, size_t cap) {
  // The cuts must be ascending and no larger than wire.size(); equal cuts give empty slices, so a
  // 5-byte wire cut at {2, 2} becomes slices of 2, 0 and 3 bytes.
  std::vector<grpc::Slice> slices;
  size_t from = 0;
  for (size_t cut : cuts) {
    slices.emplace_back(wire.data() + from, cut - from);
    from = cut;
  }
  slices.emplace_back(wire.data() + from, wire.size() - from);
  grpc::ByteBuffer bb(slices.data(), slices.size());
  // Eight '#' guard bytes follow the cap bytes the decoder may use, so any write past cap shows up
  // as a changed guard.
  std::string buf(cap + 8, '#');
  ReadReply out{buf.data(), cap};
  Decoded d;
  d.ok = grpc::SerializationTraits<ReadReply>::Deserialize(&bb, &out).ok();
  // The decoder must take every byte out of the ByteBuffer, whether it succeeds or not.
  EXPECT_EQ(bb.Length(), 0u) << "the buffer is emptied";
  EXPECT_EQ(buf.substr(cap), std::string(8, '#')) << "nothing written past the buffer";
  if (d.ok) {
    EXPECT_LE(out.got, cap);
    d.data = buf.substr(0, out.got);
    d.eof = out.eof;
  }
  return d;
}

// Builds a real ReadResponse, whose serialised form serves as trusted wire input.
v1::ReadResponse reply(const std::string& data, bool eof) {
  v1::ReadResponse r;
  r.set_data(data);
  r.set_eof(eof);
  return r;
}

TEST(ReadReply, RealRepliesDecodeWhereverTheSlicesEnd) {
  const v1::ReadResponse replies[] = {
      reply("", false),          reply("", true),
      reply("abc", false),       reply("hello, world", true),
      reply(std::string(300, 'x'), true),  // a two-byte length
      reply(std::string(70000, 'y') + "z", false),  // a three-byte length
  };
  for (const v1::ReadResponse& r : replies) {
    std::string wire;
    ASSERT_TRUE(r.SerializeToString(&wire));
    SCOPED_TRACE("data of " + std::to_string(r.data().size()) + " bytes, eof " + std::to_string(r.eof()));
    // The empty cutting means a single slice; every wire is also decoded whole.
    std::vector<std::vector<size_t>> cuttings = {{}};
    // Short wires get every pair of cuts i <= j, empty slices included: a 5-byte wire gives 21
    // pairs plus the uncut case.
    if (wire.size() < 400) {
      for (size_t i = 0; i <= wire.size(); ++i)
        for (size_t j = i; j <= wire.size(); ++j) cuttings.push_back({i, j});
    } else {
      // Long wires get a cut every 997 bytes, then a run of one-byte slices at the front with a
      // one-byte last slice.
      for (size_t i = 0; i <= wire.size(); i += 997) cuttings.push_back({i});
      cuttings.push_back({1, 2, 3, 4, wire.size() - 1});
    }
    for (const auto& cuts : cuttings) {
      // Caps of exactly the data size, 5 bytes more, and half; with 12 bytes of data a cap of 6
      // must yield the first 6 bytes. Empty data gives a cap of 0 three times.
      for (size_t cap : {r.data().size(), r.data().size() + 5, r.data().size() / 2}) {
        Decoded d = decode(wire, cuts, cap);
        ASSERT_TRUE(d.ok) << "cap " << cap << ", cuts " << cuts.size();
        // substr clamps, so a cap larger than the data expects the whole data.
        ASSERT_EQ(d.data, r.data().substr(0, cap));
        ASSERT_EQ(d.eof, r.eof());
      }
    }
  }
}

// Builds wire bytes by hand; each int is narrowed to one char.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

// Each hand-made wire is parsed by protobuf and by the decoder; the two must agree, except where a
// case lists different verdicts.
TEST(ReadReply, AcceptsOnlyWhatProtobufAccepts) {
  struct Case {
    const char* name;
    std::string wire;
    bool ok;        // what the decoder says
    bool protoOk;   // what protobuf says
  };
  const std::string abc = bytes({0x0a, 3, 'a', 'b', 'c'});
  const Case cases[] = {
      {"empty", "", true, true},
      {"eof before data", bytes({0x10, 1}) + abc, true, true},
      {"a later data field wins", bytes({0x0a, 2, 'x', 'y'}) + abc, true, true},
      {"eof as a long varint", bytes({0x10, 0x81, 0x80, 0x00}), true, true},
      {"eof of 2", bytes({0x10, 2}), true, true},
      {"eof set, then cleared", bytes({0x10, 1, 0x10, 0}), true, true},
      {"unknown varint", bytes({0x18, 0xff, 0xff, 0x01}) + abc, true, true},
      {"unknown fixed64", bytes({0x21, 1, 2, 3, 4, 5, 6, 7, 8}) + abc, true, true},
      {"unknown fixed32", abc + bytes({0x2d, 1, 2, 3, 4}), true, true},
      {"unknown bytes", bytes({0x32, 2, 9, 9}) + abc, true, true},
      {"large field number", bytes({0xf8, 0xff, 0xff, 0xff, 0x0f, 1}) + abc, true, true},
      {"data as a varint is unknown", bytes({0x08, 5}) + abc, true, true},
      {"eof as bytes is unknown", bytes({0x12, 1, 1}), true, true},
      {"truncated tag", bytes({0x80}), false, false},
      {"truncated length", bytes({0x0a, 0x80}), false, false},
      {"length past the end", bytes({0x0a, 5, 'a', 'b'}), false, false},
      {"unknown length past the end", bytes({0x32, 3, 'a'}), false, false},
      {"huge length", bytes({0x0a, 0xff, 0xff, 0xff, 0xff, 0x0f}), false, false},
      {"truncated varint", bytes({0x10, 0x80}), false, false},
      {"varint of 11 bytes", bytes({0x10, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), false,
       false},
      {"truncated fixed64", bytes({0x21, 1, 2, 3}), false, false},
      {"truncated fixed32", bytes({0x2d, 1, 2}), false, false},
      {"wire type 6", bytes({0x0e, 0}), false, false},
      {"wire type 7", abc + bytes({0x0f, 0}), false, false},
      {"lone end group", bytes({0x0c}), false, false},
      {"field number 0", bytes({0x00, 1}), false, false},
      // Groups are obsolete; protobuf still skips them, we refuse them.
      {"a group", bytes({0x1b, 0x1c}) + abc, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::ReadResponse parsed;
    // protobuf's parse is the reference for both the verdict and the decoded fields.
    bool protoOk = parsed.ParseFromString(c.wire);
    EXPECT_EQ(protoOk, c.protoOk);
    // Every single cut from 0 to wire.size(), so the first or last slice may be empty.
    for (size_t cut = 0; cut <= c.wire.size(); ++cut) {
      Decoded d = decode(c.wire, {cut}, 64);
      ASSERT_EQ(d.ok, c.ok) << "cut at " << cut;
      // On success protobuf must also have accepted the wire and must agree on data and eof.
      if (!d.ok) continue;
      ASSERT_TRUE(protoOk);
      EXPECT_EQ(d.data, parsed.data());
      EXPECT_EQ(d.eof, parsed.eof());
    }
  }
}

}  // namespace
}  // namespace kelpa::mount
