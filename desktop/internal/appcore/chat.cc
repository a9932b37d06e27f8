/*
 * Keeps the session's chat messages in memory and sends new ones. A background pump subscribes to
 * the server and appends each message whose id is new to msgs_, then hands it to the registered
 * callback outside the lock. Conversation reads use a lazy index from conversation key to
 * positions in msgs_. It catches up on unindexed messages at each read and is rebuilt from scratch
 * when the own user id changes or a conversation is cleared. Sends carry a random client id and
 * are repeated while the server is unavailable. Attachments are read locally under a 16 MiB cap,
 * uploaded, and then sent as a message naming the returned attachment id.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "desktop/internal/appcore/app.h"
#include "desktop/internal/appcore/calls.h"
#include "shared/base/hex.h"

namespace kelpa::appcore {

// The key depends on who is asking. If own_user_id is me, then B to me and me to B both give
// user:B. A group message always gives group:<target>.
std::string ConversationKey(const ChatMessage& m, const std::string& own_user_id) {
  if (m.TargetType == "group") return "group:" + m.TargetID;
  if (m.SenderID == own_user_id) return "user:" + m.TargetID;
  return "user:" + m.SenderID;
}

ChatMessage FromServerMessage(const v1::Message& m) {
  ChatMessage c;
  c.ID = m.message_id();
  c.SenderID = m.sender_id();
  // Every target type other than TARGET_GROUP, including unknown values, maps to "user".
  c.TargetType = m.target_type() == v1::TARGET_GROUP ? "group" : "user";
  c.TargetID = m.target_id();
  c.Body = m.body();
  c.Type = m.type();
  c.AttachmentID = m.attachment_id();
  c.FileName = m.file_name();
  c.FileSize = m.file_size();
  c.CreatedUnix = m.created_unix();
  c.Seq = m.server_seq();
  return c;
}

// Messages with an already-seen ID are dropped. The callback is copied under mu_ and invoked after
// releasing it, so a callback that calls back into App does not block on the mutex.
void App::storeMessage(const ChatMessage& m) {
  std::function<void(const ChatMessage&)> cb;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!seen_.insert(m.ID).second) return;
    msgs_.push_back(m);
    cb = on_msg_;
  }
  if (cb) cb(m);
}

// All four are reset together, so the index never holds positions past the end of msgs_.
void App::clearMessages() {
  msgs_.clear();
  seen_.clear();
  by_conv_.clear();
  by_conv_done_ = 0;
}

// Expects mu_ held. by_conv_done_ counts the leading entries of msgs_ already indexed, so only the
// tail is added. For example, with 40 indexed and 90 stored, positions 40 to 89 are keyed now. An
// owner change discards everything, since direct-message keys depend on the own id.
void App::indexConversations(const std::string& own) {
  if (own != by_conv_owner_) {
    by_conv_.clear();
    by_conv_done_ = 0;
    by_conv_owner_ = own;
  }
  for (; by_conv_done_ < msgs_.size(); ++by_conv_done_)
    by_conv_[ConversationKey(msgs_[by_conv_done_], own)].push_back(by_conv_done_);
}

std::vector<ChatMessage> App::Conversation(const std::string& key) {
  // The own id is read before taking mu_, so config access never happens under it.
  std::string own = cfg_->Get().UserID;
  std::vector<ChatMessage> out;
  {
    std::lock_guard<std::mutex> l(mu_);
    indexConversations(own);
    auto it = by_conv_.find(key);
    if (it != by_conv_.end()) {
      out.reserve(it->second.size());
      for (size_t i : it->second) out.push_back(msgs_[i]);
    }
  }
  // Sorting happens on the copy, outside the lock. It is stable, so messages with equal Seq stay
  // in arrival order.
  std::stable_sort(out.begin(), out.end(), [](const ChatMessage& a, const ChatMessage& b) { return a.Seq < b.Seq; });
  return out;
}

// seen_ keeps the removed ids, so a pump resubscribing from seq 0 does not bring the cleared
// messages back.
void App::ClearConversation(const std::string& key) {
  std::string own = cfg_->Get().UserID;
  std::lock_guard<std::mutex> l(mu_);
  msgs_.erase(std::remove_if(msgs_.begin(), msgs_.end(),
                             [&](const ChatMessage& m) { return ConversationKey(m, own) == key; }),
              msgs_.end());
  // Every position after the first removed one moved.
  by_conv_.clear();
  by_conv_done_ = 0;
}

void App::SetOnMessage(std::function<void(const ChatMessage&)> callback) {
  std::lock_guard<std::mutex> l(mu_);
  on_msg_ = std::move(callback);
}

}  // namespace kelpa::appcore

namespace kelpa::appcore {

// One run of the message pump. The stream is reopened (from last_seq 0,
// with seen keeping out duplicates) 3 seconds after it ends, so a server
// restart or a network blip does not silently cut the user off.
struct App::Pump {
  // Read without mu in the loop condition. The locked re-check below catches a stop that lands
  // just before a new stream starts.
  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::condition_variable cv;
  // Lets the stop function cancel a blocking Read on the current stream.
  grpc::ClientContext* ctx = nullptr;  // the open stream, guarded by mu
};

// msg_pump_ becomes the stop action: set stopped, cancel the open stream if any, and wake a
// pending 3-second wait. The worker runs under tasks_, so it is counted until the loop exits.
void App::startMessagePump(std::shared_ptr<control::Client> c) {
  auto pump = std::make_shared<Pump>();
  msg_pump_ = [pump] {
    pump->stopped = true;
    std::lock_guard<std::mutex> l(pump->mu);
    if (pump->ctx) pump->ctx->TryCancel();
    pump->cv.notify_all();
  };
  bridge::SpawnCounted(tasks_, [this, c, pump] {
    while (!pump->stopped) {
      // A fresh ClientContext per attempt, because a gRPC context cannot be reused for a second
      // call.
      grpc::ClientContext ctx;
      {
        std::lock_guard<std::mutex> l(pump->mu);
        // Checked again under mu. Without this, a stop landing between the loop test and
        // publishing ctx would find no stream to cancel, and the new stream would run on.
        if (pump->stopped) break;
        pump->ctx = &ctx;
      }
      v1::SubscribeRequest req;
      req.set_last_seq(0);
      auto stream = c->Message->Subscribe(&ctx, req);
      v1::Message m;
      while (stream->Read(&m)) storeFromPump(FromServerMessage(m), *pump);
      (void)stream->Finish();
      // ctx is cleared under mu before the local context goes out of scope, so the stop function
      // never cancels a destroyed context.
      std::unique_lock<std::mutex> l(pump->mu);
      pump->ctx = nullptr;
      pump->cv.wait_for(l, std::chrono::seconds(3), [&] { return pump->stopped.load(); });
    }
  });
}

// stopped is checked under mu_, so a message read before a stop is not stored after the session's
// state was reset.
void App::storeFromPump(const ChatMessage& m, const Pump& pump) {
  std::function<void(const ChatMessage&)> cb;
  {
    std::lock_guard<std::mutex> l(mu_);
    // A message still in flight when Stop ran belongs to the old session.
    if (pump.stopped) return;
    if (!seen_.insert(m.ID).second) return;
    msgs_.push_back(m);
    cb = on_msg_;
  }
  if (cb) cb(m);
}

namespace {
// 16 << 20 = 16777216 bytes.
constexpr int64_t kMaxAttachment = 16 << 20;
constexpr const char* kTooLarge = "文件超过 16MB 上限，请用共享目录传输大文件";

v1::TargetType TargetOf(const std::string& target_type) {
  return target_type == "group" ? v1::TARGET_GROUP : v1::TARGET_USER;
}

// A fresh id for one send: the server stores a message once per sender and
// id, so a send that failed in transit can be repeated without a double.
std::string NewClientMsgId() {
  auto id = RandomHex(16);
  return id.ok() ? *id : "";
}

// Sends req under a fresh client id, repeating it with the same id while
// the server cannot be reached (it may have stored the first one already).
Status SendOnce(const std::shared_ptr<control::Client>& c, v1::SendMessageRequest req) {
  // Up to four attempts, waiting 250, 750 and 2000 ms between them; after the third pause the next
  // failure is returned. Only UNAVAILABLE is retried. The retry is skipped without an id, because
  // the server could not tell a repeat from a new message. It also stops once the client is
  // closed.
  req.set_client_msg_id(NewClientMsgId());
  const std::chrono::milliseconds pauses[] = {std::chrono::milliseconds(250), std::chrono::milliseconds(750),
                                              std::chrono::milliseconds(2000)};
  for (size_t attempt = 0;; ++attempt) {
    // Stays OK when Unary returns before calling the lambda because the client is null. The loop
    // then returns at once, before c->closed() is reached.
    grpc::StatusCode code = grpc::StatusCode::OK;
    Status s = UnaryStatus<v1::SendMessageResponse>(
        c, [&](control::Client& cl, grpc::ClientContext* ctx, v1::SendMessageResponse* out) {
          grpc::Status g = cl.Message->SendMessage(ctx, req, out);
          code = g.error_code();
          return g;
        });
    if (code != grpc::StatusCode::UNAVAILABLE || req.client_msg_id().empty() || attempt == std::size(pauses) ||
        c->closed())
      return s;
    std::this_thread::sleep_for(pauses[attempt]);
  }
}
}  // namespace

Status App::SendMessage(const std::string& target_type, const std::string& target_id, const std::string& body) {
  v1::SendMessageRequest req;
  req.set_target_type(TargetOf(target_type));
  req.set_target_id(target_id);
  req.set_body(body);
  return SendOnce(client(), req);
}

Status App::SendImage(const std::string& target_type, const std::string& target_id, const std::string& path) {
  return sendAttachment(target_type, target_id, "image", path);
}

Status App::SendFile(const std::string& target_type, const std::string& target_id, const std::string& path) {
  return sendAttachment(target_type, target_id, "file", path);
}

namespace {

// The whole file, refused beyond the attachment limit without reading
// more of it than that.
Result<std::string> ReadAttachment(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::Error("open " + path + ": " + std::strerror(errno));
  // Size is checked from fstat before reading. Directories are refused with EISDIR rather than
  // being read.
  struct stat st {};
  std::string data;
  Status s = Status::Ok();
  if (fstat(fd, &st) != 0) {
    s = Status::Error("read " + path + ": " + std::strerror(errno));
  } else if (S_ISDIR(st.st_mode)) {
    s = Status::Error("read " + path + ": " + std::strerror(EISDIR));
  } else if (st.st_size > kMaxAttachment) {
    s = Status(Code::kInvalidArgument, kTooLarge);
  } else {
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        s = Status::Error("read " + path + ": " + std::strerror(errno));
        break;
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
      // Guards against a file that grew after the fstat check, stopping once just past the limit.
      if (static_cast<int64_t>(data.size()) > kMaxAttachment) {  // it grew while we read
        s = Status(Code::kInvalidArgument, kTooLarge);
        break;
      }
    }
  }
  ::close(fd);
  if (!s.ok()) return s;
  return data;
}
}  // namespace

// One client is fetched and used for both the upload and the message. The size sent is the byte
// count actually read, not the fstat size.
Status App::sendAttachment(const std::string& target_type, const std::string& target_id, const std::string& kind,
                           const std::string& path) {
  auto data = ReadAttachment(path);
  if (!data.ok()) return data.status();
  int64_t size = static_cast<int64_t>(data->size());

  auto c = client();
  // The name is the part after the last '/'. With no '/' this is npos + 1, which wraps to 0, so
  // the whole path is used.
  std::string name = path.substr(path.find_last_of('/') + 1);
  v1::UploadAttachmentRequest up;
  up.set_data(std::move(*data));
  up.set_file_name(name);
  auto uploaded = Unary<v1::UploadAttachmentResponse>(
      c, [&](control::Client& cl, grpc::ClientContext* ctx, v1::UploadAttachmentResponse* out) {
        return cl.Message->UploadAttachment(ctx, up, out);
      },
      control::kTransferDeadline);
  if (!uploaded.ok()) return uploaded.status();

  v1::SendMessageRequest req;
  req.set_target_type(TargetOf(target_type));
  req.set_target_id(target_id);
  req.set_type(kind);
  req.set_attachment_id(uploaded->attachment_id());
  req.set_file_name(name);
  req.set_file_size(size);
  return SendOnce(c, req);
}

// Returns the attachment bytes first and the server's file name second.
Result<std::pair<std::string, std::string>> App::DownloadAttachment(const std::string& attachment_id) {
  v1::DownloadAttachmentRequest req;
  req.set_attachment_id(attachment_id);
  auto r = Unary<v1::DownloadAttachmentResponse>(
      client(), [&](control::Client& c, grpc::ClientContext* ctx, v1::DownloadAttachmentResponse* out) {
        return c.Message->DownloadAttachment(ctx, req, out);
      },
      control::kTransferDeadline);
  if (!r.ok()) return r.status();
  return std::make_pair(r->data(), r->file_name());
}

}  // namespace kelpa::appcore
