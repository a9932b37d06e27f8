/*
 * Serves a local pipe on which each connection carries one JSON request line and gets back one
 * JSON reply line. Run keeps a listener alive, accepts connections and hands each to a detached
 * thread that runs serveOne, which reads the first line, passes it to handleLine and writes the
 * reply. A shared set of live connections lets both the ctx callback and the end of Run shut down
 * clients still being served. Run then waits on the condition variable until every serving thread
 * has taken its connection out of that set.
 */
#include "desktop/internal/uncservice/service.h"

#include <nlohmann/json.hpp>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/localpipe/localpipe.h"
#include "platform/logger/logger.h"
#include "shared/base/jsonkeys.h"

namespace kelpa::uncservice {

namespace {

using nlohmann::json;

// Keys keep their insertion order, so "ok" comes first, and "error" appears only when non-empty:
// Reply(false, "x") gives {"ok":false,"error":"x"}. The replace handler turns invalid UTF-8 in a
// message into replacement characters instead of throwing.
std::string Reply(bool ok, const std::string& error = "") {
  nlohmann::ordered_json j;
  j["ok"] = ok;
  if (!error.empty()) j["error"] = error;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Reads up to the first "\n"; false when the client leaves before one.
bool ReadFirstLine(platform::PipeConn& c, std::string* line) {
  std::string buf;
  char tmp[4096];
  for (;;) {
    auto nl = buf.find('\n');
    if (nl != std::string::npos) {
      *line = buf.substr(0, nl);
      return true;
    }
    // A failed read, including the client closing before "\n", gives no line; bytes after the
    // first "\n" are dropped.
    auto n = c.Read(tmp, sizeof tmp);
    if (!n.ok()) return false;
    buf.append(tmp, *n);
  }
}

void serveOne(platform::PipeConn& c, Backend* backend) {
  std::string line;
  // A client that leaves without a full line gets no reply; trailing "\r" is trimmed below so CRLF
  // lines match the ops.
  if (!ReadFirstLine(c, &line)) return;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  (void)c.WriteAll(handleLine(line, backend) + "\n");
  // Closing keeps the reply readable; nothing more is read from this client.
}

}  // namespace

std::string handleLine(const std::string& line, Backend* backend) {
  // With exceptions off, malformed input comes back as a discarded value instead of throwing.
  json req = json::parse(line, nullptr, false);
  if (req.is_discarded()) return Reply(false, "bad json: invalid JSON");
  // A valid but non-object request, such as [1], gives "bad json: cannot unmarshal array into
  // request".
  if (!req.is_object()) return Reply(false, std::string("bad json: cannot unmarshal ") + req.type_name() + " into request");
  std::string fields[3];
  const char* keys[3] = {"op", "user", "share"};
  // Missing or null fields stay empty; any other non-string value refuses the whole request, and
  // any number is named just "number", so {"op":1} gives "cannot unmarshal number into field op of
  // type string".
  for (int i = 0; i < 3; ++i) {
    const json* v = FindKey(req, keys[i]);
    if (!v || v->is_null()) continue;
    if (!v->is_string())
      return Reply(false, std::string("bad json: cannot unmarshal ") + (v->is_number() ? "number" : v->type_name()) +
                              " into field " + keys[i] + " of type string");
    fields[i] = v->get<std::string>();
  }
  const std::string &op = fields[0], &user = fields[1], &share = fields[2];
  if (op == "ping") return Reply(true);
  if (op == "mount") {
    if (user.empty() || share.empty()) return Reply(false, "user/share required");
    Status s = backend->MountUNCByName(user, share);
    return s.ok() ? Reply(true) : Reply(false, s.message());
  }
  // Unmount checks neither field and always reports success, since the backend returns nothing.
  if (op == "unmount") {
    backend->UnmountUNCByName(user, share);
    return Reply(true);
  }
  return Reply(false, "unknown op " + Quote(op));
}

void Run(const Context& ctx, Backend* backend) {
  // The clients being served: ended when ctx ends, waited for before Run
  // returns, so that none of them outlives the backend.
  struct Clients {
    std::mutex mu;
    std::condition_variable cv;
    std::set<platform::PipeConn*> live;
  };
  // Shared with the callback, which may still run on the cancelling thread
  // after Run has seen the end and returned.
  auto shared = std::make_shared<Clients>();
  Clients& clients = *shared;
  // When ctx ends, every connection still in the set is shut down under the lock, so no serving
  // thread can erase its entry at the same moment.
  uint64_t ending = ctx.AddCallback([shared] {
    std::lock_guard<std::mutex> l(shared->mu);
    for (auto* c : shared->live) c->Shutdown();
  });
  // A message is logged only when it differs from the last one, so a pipe that keeps failing the
  // same way is logged once until it succeeds.
  std::string refused;  // the last failure to create the pipe, logged once
  while (!ctx.Done()) {
    auto l = platform::PipeListener::Listen(kPipeName);
    if (!l.ok()) {
      if (l.status().message() != refused) platform::Log("uncservice: create pipe: " + l.status().message());
      refused = l.status().message();
      if (ctx.WaitFor(std::chrono::seconds(2))) break;
      continue;
    }
    refused.clear();
    std::shared_ptr<platform::PipeListener> lis = std::move(*l);
    // Closing the listener from the ctx callback is what lets a blocked Accept fail and the inner
    // loop end.
    uint64_t id = ctx.AddCallback([lis] { lis->Close(); });
    Status failed;
    for (;;) {
      auto c = lis->Accept();
      if (!c.ok()) {
        failed = c.status();
        break;
      }
      std::shared_ptr<platform::PipeConn> conn = std::move(*c);
      {
        // Inserting and checking Done under one lock covers a connection accepted after the
        // callback's sweep: it is shut down here instead.
        std::lock_guard<std::mutex> g(clients.mu);
        clients.live.insert(conn.get());
        if (ctx.Done()) conn->Shutdown();
      }
      // The thread holds conn and shared by shared_ptr, so both outlive Run's stack; erasing and
      // notifying lets Run's final wait finish.
      std::thread([conn, backend, shared] {
        serveOne(*conn, backend);
        std::lock_guard<std::mutex> g(shared->mu);
        shared->live.erase(conn.get());
        shared->cv.notify_all();
      }).detach();
    }
    ctx.RemoveCallback(id);
    lis->Close();
    if (ctx.Done()) break;
    // Any listener failure other than the end of ctx is logged and a new listener is created.
    platform::Log("uncservice: connect pipe: " + failed.message());
  }
  // The callback may not yet have run on the cancelling thread, so Run shuts down the remaining
  // clients itself before waiting for them all to leave.
  ctx.RemoveCallback(ending);
  std::unique_lock<std::mutex> g(clients.mu);
  for (auto* c : clients.live) c->Shutdown();
  clients.cv.wait(g, [&] { return clients.live.empty(); });
}

void Start(const Context& ctx, Backend* backend) { std::thread(Run, ctx, backend).detach(); }

}  // namespace kelpa::uncservice
