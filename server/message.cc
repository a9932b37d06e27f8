/*
 * Serves the message calls. A send writes a message row and one inbox row per recipient, then
 * wakes each recipient's live Subscribe streams, which read their inbox in pages past the last seq
 * they delivered. Attachments are uploaded within a per-user quota and fetched only by their
 * uploader or by a participant of a conversation carrying them. Downloads take turns per user
 * under dl_mu_: kDownloadsRunning at once, up to kDownloadsWaiting queued, and each finished
 * download hands its turn to the next. A sweep deletes old attachments that no message refers to.
 */
#include "server/message.h"

#include <grpcpp/alarm.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "server/answer.h"
#include "server/check.h"
#include "server/graph.h"
#include "server/random.h"
#include "server/stream.h"

namespace kelpa::server {

namespace {

constexpr int kPage = 256;
// A page ends after this many bytes of messages: a subscriber that reads
// nothing holds at most about a page and its stream's queue.
constexpr size_t kPageBytes = 512 << 10;

// Whether the user may fetch the attachment: its uploader, or a participant
// of a conversation that carries it.
Result<bool> MaySee(Conn& c, const std::string& uid, const std::string& attachment_id) {
  // The uploader check runs first; an error or a match ends the lookup, otherwise the inbox join
  // decides.
  auto own = c.Exists("SELECT 1 FROM attachments WHERE id = ? AND uploader_id = ?", {attachment_id, uid});
  if (!own.ok() || *own) return own;
  return c.Exists(
      "SELECT 1 FROM messages m JOIN inbox i ON i.seq = m.seq WHERE m.attachment_id = ? AND i.user_id = ?",
      {attachment_id, uid});
}

Status ServeDownload(Store& store, const std::string& uid, const v1::DownloadAttachmentRequest& req,
                     v1::DownloadAttachmentResponse* resp) {
  return store.Read([&](Conn& c) -> Status {
    auto see = MaySee(c, uid, req.attachment_id());
    if (!see.ok()) return see.status();
    if (!*see) return NotFound("attachment not found");
    // The id passed MaySee, so its row fills the response with data and name.
    return c.Each("SELECT data, file_name FROM attachments WHERE id = ?", {req.attachment_id()}, [&](const Row& r) {
      resp->set_data(r.Blob(0));
      resp->set_file_name(r.Text(1));
      return Status::Ok();
    });
  });
}

class SubscribeStream final : public Stream<grpc::ServerWriteReactor<v1::Message>, v1::Message>, public InboxSink {
 public:
  // A negative last_seq is read as 0, so the client gets its inbox from the start.
  SubscribeStream(Env& env, grpc::CallbackServerContext* ctx, int64_t last_seq)
      : Stream(ctx), env_(env), last_(last_seq < 0 ? 0 : last_seq) {}

  void Wake() override {
    auto self = Self();
    Post([self] {
      // Wake only marks that more may be there; a fill already running leaves wanted_ set, so
      // another fill follows it.
      self->wanted_ = true;
      self->MaybeFill();
    });
  }

 private:
  std::shared_ptr<SubscribeStream> Self() { return std::static_pointer_cast<SubscribeStream>(shared()); }

  void Begin() override {
    auto self = Self();
    CheckThen(
        env_.pool, [self] { return Authenticate(self->env_.store, self->ctx()); },
        [self](const std::string& uid) {
          // The stream joins the inbox only after the session is bound, and registered_ lets
          // Cleanup remove it only if it joined.
          self->BindSession(self->env_, uid, [self, uid] {
            self->uid_ = uid;
            self->FileUnder(self->env_.stream_caps.subscribe_per_user, uid);
            self->env_.inbox.Add(self->uid_, self);
            self->registered_ = true;
            self->StartSendInitialMetadata();
            self->MaybeFill();
          });
        });
  }

  void Drained() override { MaybeFill(); }

  void Cleanup() override {
    if (registered_) env_.inbox.Remove(uid_, this);
  }

  void MaybeFill() {
    // One fill at a time, only when asked for and only while idle() holds; Drained asks again once
    // sending frees up.
    if (ending() || filling_ || !wanted_ || !idle()) return;
    wanted_ = false;
    filling_ = true;
    auto self = Self();
    // The read runs on the pool; its page comes back through Post, where the flags and last_ are
    // changed.
    env_.pool.Post([self] {
      std::vector<v1::Message> page;
      size_t bytes = 0;
      const Status full(Code::kAborted, "page full");
      Status s = self->env_.store.Read([&](Conn& c) {
        return c.Each(
            "SELECT m.seq, m.id, m.sender_id, m.target_type, m.target_id, m.body, m.created_unix, m.type, "
            "coalesce(m.attachment_id, ''), m.file_name, m.file_size "
            "FROM inbox i JOIN messages m ON m.seq = i.seq WHERE i.user_id = ? AND i.seq > ? ORDER BY i.seq LIMIT ?",
            {self->uid_, self->last_, kPage}, [&](const Row& r) {
              v1::Message& m = page.emplace_back();
              m.set_server_seq(r.Int(0));
              m.set_message_id(r.Text(1));
              m.set_sender_id(r.Text(2));
              m.set_target_type(static_cast<v1::TargetType>(r.Int(3)));
              m.set_target_id(r.Text(4));
              m.set_body(r.Text(5));
              m.set_created_unix(r.Int(6));
              m.set_type(r.Text(7));
              m.set_attachment_id(r.Text(8));
              m.set_file_name(r.Text(9));
              m.set_file_size(r.Int(10));
              bytes += m.ByteSizeLong();
              // The abort status stops Each once kPageBytes are reached; the row that crosses the
              // limit stays in the page.
              return bytes >= kPageBytes ? full : Status::Ok();
            });
      });
      // The page-full abort is told apart from other kAborted errors by its message, and means
      // more rows may follow.
      bool more = s.code() == Code::kAborted && s.message() == full.message();
      if (more) s = Status::Ok();
      self->Post([self, s, more, page = std::move(page)]() mutable {
        self->filling_ = false;
        if (!s.ok()) {
          self->End(ToGrpc(s));
          return;
        }
        // A page full by count or bytes asks for another fill: after 256 rows there may be a
        // 257th.
        if (more || page.size() == static_cast<size_t>(kPage)) self->wanted_ = true;
        for (v1::Message& m : page) {
          int64_t seq = m.server_seq();
          // What does not fit comes with the next page.
          if (!self->Send(std::move(m))) {
            self->wanted_ = true;
            break;
          }
          // last_ moves only past messages Send took, so the next page begins at the first one it
          // did not.
          self->last_ = seq;
        }
        // With wanted_ set another page is read, else the stream waits for Wake or Drained.
        self->MaybeFill();
      });
    });
  }

  Env& env_;
  std::string uid_;
  int64_t last_;
  bool registered_ = false;
  bool filling_ = false;
  bool wanted_ = true;
};

}  // namespace

grpc::ServerWriteReactor<v1::Message>* MessageService::Subscribe(grpc::CallbackServerContext* ctx,
                                                                  const v1::SubscribeRequest* req) {
  return SubscribeStream::Launch<SubscribeStream>(env_, ctx, req->last_seq());
}

grpc::ServerUnaryReactor* MessageService::SendMessage(grpc::CallbackServerContext* ctx,
                                                      const v1::SendMessageRequest* req,
                                                      v1::SendMessageResponse* resp) {
  return RunAuthed(ctx, env_, [this, req, resp](const std::string& uid) -> Status {
    const std::string& type = req->type();
    // kMaxBody bounds a single body.
    if (req->body().size() > kMaxBody) return Invalid("message body is larger than 64 KiB");
    // Each message weighs at least kBodyFloor bytes against the user's text budget, so many tiny
    // messages still count; the budget is drawn before the other checks, so a message refused by
    // them has counted too.
    if (!bodies_.TryAdd(uid, Clock::now(), std::max<int64_t>(kBodyFloor, static_cast<int64_t>(req->body().size())))) {
      return Status(Code::kResourceExhausted, "too much message text sent in the last minutes; try again later");
    }
    if (type.empty()) {
      if (req->body().empty()) return Invalid("message is empty");
      if (!req->attachment_id().empty()) return Invalid("a text message carries no attachment");
    } else if (type == "image" || type == "file") {
      if (req->attachment_id().empty()) return Invalid("attachment_id is missing");
    } else {
      return Invalid("type must be empty, \"image\" or \"file\"");
    }
    if (req->target_type() != v1::TARGET_USER && req->target_type() != v1::TARGET_GROUP) {
      return Invalid("target_type must be TARGET_USER or TARGET_GROUP");
    }
    if (Status s = CheckText("client_msg_id", req->client_msg_id()); !s.ok()) return s;
    if (Status s = CheckText("file name", req->file_name()); !s.ok()) return s;

    std::vector<std::string> recipients;
    bool fresh = false;
    Status s = env_.store.Write([&](Conn& c) -> Status {
      if (!req->client_msg_id().empty()) {
        // A retried send answers with the message it already made.
        Status e = c.Each("SELECT id, seq FROM messages WHERE sender_id = ? AND client_msg_id = ?",
                          {uid, req->client_msg_id()}, [&](const Row& r) {
                            resp->set_message_id(r.Text(0));
                            resp->set_server_seq(r.Int(1));
                            return Status::Ok();
                          });
        if (!e.ok()) return e;
        // A found row fills message_id: the call answers with the old message and fresh stays
        // false, so nobody is woken again.
        if (!resp->message_id().empty()) return Status::Ok();
      }
      if (req->target_type() == v1::TARGET_USER) {
        auto friends = AreFriends(c, uid, req->target_id());
        if (!friends.ok()) return friends.status();
        if (!*friends) return Denied("you can only send messages to friends");
        // A direct message lands in both inboxes, so the sender's own subscribers receive it as
        // well.
        recipients = {uid, req->target_id()};
      } else {
        Status e = c.Each("SELECT user_id FROM group_members WHERE group_id = ?", {req->target_id()},
                          [&](const Row& r) {
                            recipients.push_back(r.Text(0));
                            return Status::Ok();
                          });
        if (!e.ok()) return e;
        // A user who is not a member gets the same answer as for a group that does not exist.
        if (std::find(recipients.begin(), recipients.end(), uid) == recipients.end()) {
          return NotFound("group not found");
        }
      }
      std::string file_name = req->file_name();
      int64_t file_size = 0;
      if (!req->attachment_id().empty()) {
        auto see = MaySee(c, uid, req->attachment_id());
        if (!see.ok()) return see.status();
        if (!*see) return NotFound("attachment not found");
        Status e = c.Each("SELECT file_name, size FROM attachments WHERE id = ?", {req->attachment_id()},
                          [&](const Row& r) {
                            // A file name given with the send wins; the uploaded one fills in only
                            // when none was given, while the size always comes from the stored
                            // attachment.
                            if (file_name.empty()) file_name = r.Text(0);
                            file_size = r.Int(1);
                            return Status::Ok();
                          });
        if (!e.ok()) return e;
      }
      std::string id = NewId();
      Status e = c.Exec(
          "INSERT INTO messages (id, sender_id, target_type, target_id, body, type, attachment_id, file_name, "
          "file_size, client_msg_id, created_unix) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {id, uid, static_cast<int>(req->target_type()), req->target_id(), req->body(), type,
           req->attachment_id().empty() ? Arg(nullptr) : Arg(req->attachment_id()), file_name, file_size,
           req->client_msg_id(), NowUnix()});
      if (!e.ok()) return e;
      // The new row's seq orders the inboxes and is what Subscribe pages by.
      int64_t seq = c.LastRowId();
      for (const std::string& r : recipients) {
        // A row that clashes with one already in the inbox is skipped rather than failing the
        // write.
        if (e = c.Exec("INSERT OR IGNORE INTO inbox (user_id, seq) VALUES (?, ?)", {r, seq}); !e.ok()) return e;
      }
      resp->set_message_id(id);
      resp->set_server_seq(seq);
      fresh = true;
      return Status::Ok();
    });
    if (!s.ok()) return s;
    // Recipients are woken only after the write has returned.
    if (fresh) {
      for (const std::string& r : recipients) {
        for (auto& sink : env_.inbox.Get(r)) sink->Wake();
      }
    }
    return Status::Ok();
  });
}

grpc::ServerUnaryReactor* MessageService::UploadAttachment(grpc::CallbackServerContext* ctx,
                                                           const v1::UploadAttachmentRequest* req,
                                                           v1::UploadAttachmentResponse* resp) {
  return RunAuthed(ctx, env_, [this, req, resp](const std::string& uid) -> Status {
    if (Status s = CheckText("file name", req->file_name()); !s.ok()) return s;
    if (req->data().size() > kMaxAttachment) return Invalid("attachment is larger than 16 MiB");
    std::string id = NewId();
    Status s = env_.store.Write([&](Conn& c) -> Status {
      // Usage is the sum of sizes of every attachment the user has uploaded that is still stored:
      // with a 100 MiB quota and 99 MiB used, a 2 MiB upload is refused.
      auto used = c.Int("SELECT coalesce(sum(size), 0) FROM attachments WHERE uploader_id = ?", {uid});
      if (!used.ok()) return used.status();
      if (used->value_or(0) + static_cast<int64_t>(req->data().size()) > quota_) {
        return Status(Code::kResourceExhausted, "attachment storage quota of " + std::to_string(quota_ >> 20) +
                                                    " MiB is used up");
      }
      return c.Exec(
          "INSERT INTO attachments (id, uploader_id, file_name, size, data, created_unix) VALUES (?, ?, ?, ?, ?, ?)",
          {id, uid, req->file_name(), static_cast<int64_t>(req->data().size()), Arg::Blob(req->data()), NowUnix()});
    });
    if (!s.ok()) return s;
    resp->set_attachment_id(id);
    return Status::Ok();
  });
}

// One DownloadAttachment call. Its state is under the service's dl_mu_.
class MessageService::Download final : public grpc::ServerUnaryReactor {
 public:
  enum State { kNew, kWaiting, kRunning, kOver };
  Download(MessageService& svc, grpc::CallbackServerContext* ctx, const v1::DownloadAttachmentRequest* req,
           v1::DownloadAttachmentResponse* resp)
      : svc(svc), ctx(ctx), req(req), resp(resp) {}

  // Finishes the call once, whatever path it took. The call may be done,
  // and this deleted, as soon as Finish is called.
  void End(const Status& s) {
    // Env is fetched before Finish because this, and its svc member with it, may be gone right
    // after.
    Env& env = svc.env_;
    Finish(ToGrpc(s));
    env.unary_in_flight--;
  }
  void OnCancel() override {
    {
      std::lock_guard<std::mutex> l(svc.dl_mu_);
      // Only a queued call ends here; a running one, or one not yet queued, ends through Serve,
      // which checks IsCancelled.
      if (state != kWaiting) return;
      auto& q = svc.downloads_[uid].waiting;
      q.erase(std::find(q.begin(), q.end(), this));
      // kOver keeps Finished from handing on a turn this call never held.
      state = kOver;
    }
    End(Status(Code::kCanceled, "cancelled"));
  }
  // The reply has left (or the call broke): only now is its memory free.
  void OnDone() override {
    write_deadline.Over();
    // Finished runs before delete so it can still read state and uid.
    svc.Finished(this);
    delete this;
  }

  MessageService& svc;
  grpc::CallbackServerContext* ctx;
  const v1::DownloadAttachmentRequest* req;
  v1::DownloadAttachmentResponse* resp;
  std::string uid;
  State state = kNew;
  WriteDeadline write_deadline{ctx};
};

grpc::ServerUnaryReactor* MessageService::DownloadAttachment(grpc::CallbackServerContext* ctx,
                                                             const v1::DownloadAttachmentRequest* req,
                                                             v1::DownloadAttachmentResponse* resp) {
  auto* d = new Download(*this, ctx, req, resp);
  // Counted here and lowered once, in End, whichever path ends the call.
  env_.unary_in_flight++;
  env_.pool.Post([this, d] {
    auto uid = Authenticate(env_.store, d->ctx);
    if (!uid.ok()) {
      d->End(uid.status());
      return;
    }
    env_.peers.MarkAuthed(*d->ctx);
    bool now = false, refused = false;
    {
      std::lock_guard<std::mutex> l(dl_mu_);
      Turns& t = downloads_[*uid];
      d->uid = *uid;
      // Up to kDownloadsRunning run at once per user, then up to kDownloadsWaiting wait in order;
      // beyond both the call is refused.
      if (t.running < kDownloadsRunning) {
        t.running++;
        d->state = Download::kRunning;
        now = true;
      } else if (t.waiting.size() < kDownloadsWaiting) {
        t.waiting.push_back(d);
        d->state = Download::kWaiting;
      } else {
        refused = true;
      }
    }
    if (refused) d->End(Status(Code::kResourceExhausted, "too many downloads at once; try again later"));
    // Serve runs outside dl_mu_, so the lock is not held while the attachment is read.
    if (now) Serve(d);
  });
  return d;
}

void MessageService::Serve(Download* d) {
  // A caller that has gone (often the reason the turn came) gets nothing read.
  if (d->ctx->IsCancelled()) {
    d->End(Status(Code::kCanceled, "cancelled"));
    return;
  }
  // Set before the reply goes: once it has, the call may be over.
  d->write_deadline.Set(env_.pool, std::chrono::system_clock::now() + download_write_);
  d->End(ServeDownload(env_.store, d->uid, *d->req, d->resp));
}

void MessageService::Finished(Download* d) {
  Download* next = nullptr;
  {
    std::lock_guard<std::mutex> l(dl_mu_);
    // Only a call that held a turn gives one back; refused calls and calls cancelled while waiting
    // stop here.
    if (d->state != Download::kRunning) return;
    auto it = downloads_.find(d->uid);
    Turns& t = it->second;
    t.running--;
    if (!t.waiting.empty()) {
      next = t.waiting.front();
      t.waiting.pop_front();
      // The turn passes straight to the next waiter, so running stays the same and no newcomer can
      // take it in between.
      next->state = Download::kRunning;
      t.running++;
    } else if (t.running == 0) {
      // A user with nothing running or waiting leaves the map, so it holds only users with
      // downloads.
      downloads_.erase(it);
    }
  }
  // The next call is served on the pool, not inside this OnDone.
  if (next) env_.pool.Post([this, next] { Serve(next); });
}

Result<int64_t> RemoveUnsentAttachments(Store& store, int64_t before_unix) {
  int64_t total = 0;
  // In small batches: the writer is shared with every call.
  for (;;) {
    auto n = store.Write([&](Conn& c) -> Result<int64_t> {
      // Deletes at most 64 attachments per write, each older than before_unix and referenced by no
      // message.
      Status s = c.Exec(
          "DELETE FROM attachments WHERE id IN (SELECT a.id FROM attachments a WHERE a.created_unix < ? AND NOT "
          "EXISTS (SELECT 1 FROM messages m WHERE m.attachment_id = a.id) LIMIT 64)",
          {before_unix});
      if (!s.ok()) return s;
      return static_cast<int64_t>(c.Changes());
    });
    if (!n.ok()) return n.status();
    total += *n;
    // Fewer than 64 deleted means none are left: 130 old attachments take writes of 64, 64 and 2.
    if (*n < 64) return total;
  }
}

}  // namespace kelpa::server
