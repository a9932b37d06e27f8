/*
 * Connects the UI to a local agent process. It reads the agent's pipe name and token from the
 * endpoint file, or starts the agent beside this executable and polls until the endpoint and the
 * pipe appear. Call sends one JSON request line and reads one reply line under lock_, and on
 * failure reconnects and resends once. A thread started by StartSubscription opens its own
 * connection and turns pushed message events into Qt events for a window. Close sets closing_,
 * shuts both connections under pipeMu_ to unblock their reads, joins that thread and ends an agent
 * this client started.
 */
#include "agent/agent_client.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agent/agent_process.h"
#include "platform/configdir/configdir.h"
#include "widgets/worker.h"

namespace kp {

namespace {

// 120 polls 40 ms apart give a freshly started agent about 4.8 s to publish its endpoint and
// accept a dial.
constexpr int kStartPolls = 120;
constexpr auto kStartPollGap = std::chrono::milliseconds(40);
// 50 attempts with 100 ms gaps wait about 4.9 s in all, since the last attempt skips its sleep.
constexpr int kReconnectAttempts = 50;
constexpr auto kReconnectGap = std::chrono::milliseconds(100);
constexpr size_t kReadChunk = 8192;

// One request line: keys sorted by the JSON library, UTF-8 unescaped.
std::string RequestLine(int id, const std::string& method, json params, const std::string& token) {
  json req = json::object();
  req["id"] = id;
  req["method"] = method;
  req["params"] = std::move(params);
  req["token"] = token;
  return req.dump() + "\n";
}

}  // namespace

AgentClient::AgentClient() = default;

AgentClient::~AgentClient() { Close(); }

AgentClient& Agent() {
  // Left alive on purpose: a worker that outlived the exit wait may still
  // be inside a call. The exit handler still ends an agent we started.
  static AgentClient* client = [] {
    // The atexit handler is registered once, when the first caller creates the client.
    auto* c = new AgentClient;
    std::atexit([] { Agent().Close(); });
    return c;
  }();
  return *client;
}

bool AgentClient::ReadEndpoint() {
  auto dir = kelpa::platform::RoamingAppDataDir();
  if (!dir.ok()) return false;
  std::ifstream in(dir.value() + "/kelpa/agent.endpoint", std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  try {
    json ep = json::parse(text.str());
    std::string p = ep.value("pipe", std::string());
    std::string t = ep.value("token", std::string());
    // Name and token are assigned only after both have been read; a parse exception leaves the
    // previous values in place.
    pipeName_ = std::move(p);
    token_ = std::move(t);
  } catch (const std::exception&) {
    return false;
  }
  // An endpoint with an empty pipe name or token counts as not ready.
  return !pipeName_.empty() && !token_.empty();
}

bool AgentClient::OpenPipe(PipeHandle& out) {
  auto c = kelpa::platform::DialPipe(pipeName_);
  if (!c.ok()) return false;
  out = std::move(c).value();
  return true;
}

void AgentClient::EnsureRunning() {
  // Cleared first, so a client closed earlier can run again and Reconnect does not stop at once.
  closing_ = false;
  PipeHandle h;
  // An agent found through a valid endpoint is used as it is and not marked as started, so Close
  // will not end it.
  if (!(ReadEndpoint() && OpenPipe(h))) {
    auto pid = StartHidden(ExeDirectory() + "/kelpa-agent");
    if (!pid.ok()) throw AgentError("无法启动 kelpa-agent.exe（请确认它与本程序在同一目录）");
    agentProcess_ = *pid;
    startedAgent_ = true;
    for (int i = 0;; i++) {
      if (ReadEndpoint() && OpenPipe(h)) break;
      // The limit is checked after each attempt, so exactly kStartPolls attempts are made before
      // giving up.
      if (i + 1 == kStartPolls) throw AgentError("连接 kelpa-agent 超时");
      std::this_thread::sleep_for(kStartPollGap);
    }
  }
  // Takes lock_ and then pipeMu_, the same order as Close, so the two cannot deadlock each other.
  std::lock_guard<std::mutex> g(lock_);
  std::lock_guard<std::mutex> g2(pipeMu_);
  pipe_ = std::move(h);
}

std::string AgentClient::ExeDirectory() {
  char buf[PATH_MAX];
  // One byte is kept free; readlink does not null-terminate, and only the returned length n is
  // used.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

PipeHandle AgentClient::Reconnect() {
  // Stops early once Close has begun.
  for (int i = 0; i < kReconnectAttempts && !closing_; i++) {
    PipeHandle h;
    if (OpenPipe(h)) return h;
    if (i + 1 < kReconnectAttempts) std::this_thread::sleep_for(kReconnectGap);
  }
  return nullptr;
}

bool AgentClient::WriteAll(kelpa::platform::PipeConn& conn, const std::string& bytes) {
  return conn.WriteAll(bytes).ok();
}

bool AgentClient::ReadLine(kelpa::platform::PipeConn& conn, std::string& buffer,
                           std::string& line) {
  // scanned marks where the last search ended, so each pass searches only the bytes just read.
  size_t scanned = 0;
  size_t nl;
  while ((nl = buffer.find('\n', scanned)) == std::string::npos) {
    scanned = buffer.size();
    buffer.resize(scanned + kReadChunk);
    auto n = conn.Read(buffer.data() + scanned, kReadChunk);
    // Shrinks back to the bytes actually read; a read error or end of stream gives false, and any
    // partial data stays in buffer.
    buffer.resize(scanned + (n.ok() ? *n : 0));
    if (!n.ok() || *n == 0) return false;
  }
  line.assign(buffer, 0, nl);
  // A trailing carriage return is dropped, so CRLF-terminated replies read the same.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  buffer.erase(0, nl + 1);
  return true;
}

std::string AgentClient::Call(const std::string& method, const std::string& params) {
  // Every request uses id 1, and lock_ allows only one exchange at a time; an empty params string
  // becomes an empty object.
  std::string request =
      RequestLine(1, method, params.empty() ? json::object() : json::parse(params), token_);
  std::string reply;
  {
    std::lock_guard<std::mutex> g(lock_);
    std::string buffer;
    bool done = pipe_ && WriteAll(*pipe_, request) && ReadLine(*pipe_, buffer, reply);
    if (!done) {
      // One reconnect and one resend, even if the agent got the first copy.
      PipeHandle fresh = Reconnect();
      {
        std::lock_guard<std::mutex> g2(pipeMu_);
        // pipe_ is also swapped under pipeMu_, the mutex Close holds while shutting it down.
        pipe_ = std::move(fresh);
      }
      buffer.clear();
      if (!pipe_ || !WriteAll(*pipe_, request) || !ReadLine(*pipe_, buffer, reply))
        throw AgentError("与 kelpa-agent 通信失败");
    }
  }
  json r = json::parse(reply);
  // A reply whose ok is missing or false throws with its error text, or with a default message
  // when there is none.
  if (!r.value("ok", false)) throw AgentError(r.value("error", std::string("未知错误")));
  auto it = r.find("result");
  // A missing result reads as an empty object.
  return it == r.end() ? "{}" : it->dump();
}

void AgentClient::Close() {
  closing_ = true;
  {
    // Interrupts an exchange a worker may have in progress, and ends the
    // subscription's connection so that its thread can be waited for.
    std::lock_guard<std::mutex> g(pipeMu_);
    if (pipe_) pipe_->Shutdown();
    if (subscriptionPipe_) subscriptionPipe_->Shutdown();
  }
  if (subscriptionThread_) {
    // When Close runs on the subscription thread itself, joining would wait on itself, so the
    // thread is detached instead.
    if (subscriptionThread_->get_id() == std::this_thread::get_id())
      subscriptionThread_->detach();  // only its own return is left to run
    else
      subscriptionThread_->join();
    subscriptionThread_.reset();
  }
  EndStartedAgent();
  // pipe_ is reset only after the subscription thread is gone, and under both locks, so no Call is
  // using it.
  std::lock_guard<std::mutex> g(lock_);
  std::lock_guard<std::mutex> g2(pipeMu_);
  pipe_.reset();
}

void AgentClient::EndStartedAgent() {
  if (!startedAgent_ || agentProcess_ <= 0) return;
  EndProcess(agentProcess_);
  agentProcess_ = 0;
  startedAgent_ = false;
}

void AgentClient::SubscribeMessages(QPointer<QObject> window, int message) {
  PipeHandle conn = Reconnect();
  if (!conn) return;
  {
    std::lock_guard<std::mutex> g(pipeMu_);
    // Checked under the mutex Close uses: once Close has run its Shutdown, the subscription
    // returns without registering this connection.
    if (closing_) return;
    subscriptionPipe_ = conn.get();
  }
  // Declared after conn, so it is destroyed first and clears subscriptionPipe_ on every return
  // path before the connection is freed.
  struct Forget {
    AgentClient* c;
    ~Forget() {
      std::lock_guard<std::mutex> g(c->pipeMu_);
      c->subscriptionPipe_ = nullptr;
    }
  } forget{this};
  // The subscription has its own connection and uses id 0; the first line back is the reply, read
  // and skipped below.
  if (!WriteAll(*conn, RequestLine(0, "SubscribeMessages", json::object(), token_))) return;
  std::string buffer, line;
  if (!ReadLine(*conn, buffer, line)) return;  // the reply to the subscription
  while (ReadLine(*conn, buffer, line)) {
    json ev = json::parse(line, nullptr, false);
    // Lines that are not objects, other events and events without data are skipped without ending
    // the loop.
    if (!ev.is_object()) continue;
    auto event = ev.find("event");
    auto data = ev.find("data");
    if (event == ev.end() || !event->is_string() || *event != "message" || data == ev.end())
      continue;
    auto record = std::make_unique<ChatMessage>(ParseChatMessage(*data));
    // The record moves into the event, which the receiver takes over.
    PostToWindow(window, new ChatMessageEvent(message, std::move(record)));
  }
}

void AgentClient::StartSubscription(QObject* window, int message) {
  // One subscription thread per client; further calls do nothing while it exists.
  if (subscriptionThread_) return;
  PrepareHandOff();
  // args is heap-allocated and owned by the thread procedure; if the thread cannot be created, it
  // is deleted here.
  auto* args = new SubscribeArgs{this, QPointer<QObject>(window), message};
  try {
    subscriptionThread_ = std::make_unique<std::thread>(SubscribeThreadProc, args);
  } catch (const std::system_error&) {
    delete args;
  }
}

int SubscribeThreadProc(SubscribeArgs* args) {
  // Ownership is taken first, so the block is freed however SubscribeMessages returns.
  std::unique_ptr<SubscribeArgs> owned(args);
  owned->client->SubscribeMessages(owned->window, owned->message);
  return 0;
}

}  // namespace kp
