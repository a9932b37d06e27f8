#include "desktop/internal/uncservice/service.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "platform/localpipe/localpipe.h"
#include "platform/logger/logger.h"
#include "shared/base/jsonkeys.h"

namespace kelpa::uncservice {

namespace {

using nlohmann::json;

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
    auto n = c.Read(tmp, sizeof tmp);
    if (!n.ok()) return false;
    buf.append(tmp, *n);
  }
}

void serveOne(std::unique_ptr<platform::PipeConn> c, Backend* backend) {
  std::string line;
  if (!ReadFirstLine(*c, &line)) return;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  (void)c->WriteAll(handleLine(line, backend) + "\n");
  // Closing keeps the reply readable; nothing more is read from this client.
}

}  // namespace

std::string handleLine(const std::string& line, Backend* backend) {
  json req = json::parse(line, nullptr, false);
  if (req.is_discarded()) return Reply(false, "bad json: invalid JSON");
  if (!req.is_object()) return Reply(false, std::string("bad json: cannot unmarshal ") + req.type_name() + " into request");
  std::string fields[3];
  const char* keys[3] = {"op", "user", "share"};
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
  if (op == "unmount") {
    backend->UnmountUNCByName(user, share);
    return Reply(true);
  }
  return Reply(false, "unknown op " + Quote(op));
}

void Start(const Context& ctx, Backend* backend) {
  std::thread([ctx, backend] {
    while (!ctx.Done()) {
      auto l = platform::PipeListener::Listen(kPipeName);
      if (!l.ok()) {
        platform::Log("uncservice: create pipe: " + l.status().message());
        if (ctx.WaitFor(std::chrono::seconds(2))) return;
        continue;
      }
      std::shared_ptr<platform::PipeListener> lis = std::move(*l);
      uint64_t id = ctx.AddCallback([lis] { lis->Close(); });
      for (;;) {
        auto c = lis->Accept();
        if (!c.ok()) break;
        std::thread(serveOne, std::move(*c), backend).detach();
      }
      ctx.RemoveCallback(id);
      lis->Close();
      if (ctx.Done()) return;
      platform::Log("uncservice: connect pipe: accept failed");
    }
  }).detach();
}

}  // namespace kelpa::uncservice
