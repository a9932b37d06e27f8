// Fuzz target for what the relay hands us: a stream of RelayChunk messages,
// each as its wire bytes, read through a relay connection in reads of
// chosen sizes. Checks that the bytes read are the chunks' data in order,
// nothing more and nothing less, that an empty read never passes for data,
// and that the stream's end (or its failure) is reported once the data is
// out, unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

#include "shared/relayconn/relayconn.h"

namespace kelpa::relayconn {
namespace {

class Script final : public Stream {
 public:
  std::deque<std::string> wire;  // chunks as they arrive, serialized
  Status end = Status::Eof();
  std::string sent;
  int sends = 0;

  Status Recv(v1::RelayChunk* chunk) override {
    if (wire.empty()) return end;
    std::string w = std::move(wire.front());
    wire.pop_front();
    // The RPC layer fails a stream whose message does not parse.
    if (!chunk->ParseFromString(w)) return Status(Code::kInternal, "relay: bad chunk");
    return Status::Ok();
  }
  Status Send(const v1::RelayChunk& chunk) override {
    sends++;
    sent += chunk.data();
    return Status::Ok();
  }
};

}  // namespace
}  // namespace kelpa::relayconn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelpa;
  using namespace kelpa::relayconn;
  FuzzedDataProvider in(data, size);
  auto script = std::make_unique<Script>();
  Script* s = script.get();
  if (in.ConsumeBool()) s->end = Status(Code::kUnavailable, "relay stream broken");

  // What the reads must give: the data of every chunk up to the first one
  // that does not parse.
  std::string want;
  bool broken = false;
  int chunks = in.ConsumeIntegralInRange(0, 32);
  for (int i = 0; i < chunks; i++) {
    std::string w;
    if (in.ConsumeBool()) {
      w = in.ConsumeRandomLengthString(512);  // raw wire bytes
    } else {
      v1::RelayChunk c;
      c.set_data(in.ConsumeRandomLengthString(512));
      w = c.SerializeAsString();
    }
    v1::RelayChunk parsed;
    if (!broken && parsed.ParseFromString(w)) {
      want += parsed.data();
    } else {
      broken = true;
    }
    s->wire.push_back(std::move(w));
  }

  relayconn::Conn conn(std::move(script), nullptr);
  std::string got;
  char buf[1024];
  Status last;
  for (;;) {
    size_t len = in.ConsumeIntegralInRange<size_t>(1, sizeof buf);
    auto r = conn.Read(buf, len);
    if (!r.ok()) {
      last = r.status();
      break;
    }
    if (*r == 0 || *r > len) abort();
    got.append(buf, *r);
    if (got.size() > want.size()) abort();
  }
  if (got != want) abort();
  if (broken) {
    if (last.message() != "relay: bad chunk") abort();
  } else if (last.code() != s->end.code() || last.message() != s->end.message() || last.IsEof() != s->end.IsEof()) {
    abort();
  }

  // Each write is one chunk, however long, none included.
  std::string out = in.ConsumeRemainingBytesAsString();
  auto w = conn.Write(out.data(), out.size());
  if (!w.ok() || *w != out.size() || s->sends != 1 || s->sent != out) abort();
  if (!conn.Close().ok() || !conn.Close().ok()) abort();
  return 0;
}
