// MessageService: sending, the per-user message stream, attachments.
//
// Every message gets one number of a single increasing sequence (server_seq)
// and is filed in the inbox of each participant at the time it is sent (the
// two users of a one-to-one chat, or the group's members). Subscribe pages
// through the caller's inbox above last_seq and then follows it live; it is
// woken after each commit and always reads from the store, so nothing is
// skipped or sent twice, whatever the timing.
#pragma once

#include <deque>
#include <map>
#include <mutex>

#include "server/limits.h"
#include "server/rpc.h"
#include "shared/pb/kelpa.grpc.pb.h"

namespace kelpa::server {

// Limits on what users store: attachments of at most 16 MiB (as the agent
// sends), bodies of at most 64 KiB, attachments of at most `quota` bytes
// per uploader, and at most `body_budget` bytes of message text per user in
// ten minutes (each message counted at least kBodyFloor, for its rows).
constexpr size_t kMaxAttachment = 16 << 20;
constexpr size_t kMaxBody = 64 << 10;
constexpr int64_t kBodyFloor = 1 << 10;

// A download holds its whole reply until the client has read it, so each
// user has at most kDownloadsRunning of them read from the store at once;
// up to kDownloadsWaiting more wait their turn, and past that a download is
// refused. A reply that has not left within the write deadline (a client
// that does not read) ends its call and gives the turn back.
constexpr int kDownloadsRunning = 4;
constexpr size_t kDownloadsWaiting = 64;

class MessageService final : public kelpa::v1::MessageService::CallbackService {
 public:
  MessageService(Env& env, int64_t quota, int64_t body_budget,
                 std::chrono::milliseconds download_write = std::chrono::minutes(2))
      : env_(env), quota_(quota), bodies_(body_budget, std::chrono::minutes(10)), download_write_(download_write) {}

  grpc::ServerUnaryReactor* SendMessage(grpc::CallbackServerContext* ctx, const v1::SendMessageRequest* req,
                                        v1::SendMessageResponse* resp) override;
  grpc::ServerWriteReactor<v1::Message>* Subscribe(grpc::CallbackServerContext* ctx,
                                                   const v1::SubscribeRequest* req) override;
  grpc::ServerUnaryReactor* UploadAttachment(grpc::CallbackServerContext* ctx,
                                             const v1::UploadAttachmentRequest* req,
                                             v1::UploadAttachmentResponse* resp) override;
  grpc::ServerUnaryReactor* DownloadAttachment(grpc::CallbackServerContext* ctx,
                                               const v1::DownloadAttachmentRequest* req,
                                               v1::DownloadAttachmentResponse* resp) override;

 private:
  class Download;
  // Serves a download whose turn has come; on the pool.
  void Serve(Download* d);
  // Called once per download that had a turn, when it is over.
  void Finished(Download* d);

  Env& env_;
  int64_t quota_;
  WindowLimit bodies_;
  std::chrono::milliseconds download_write_;
  struct Turns {
    int running = 0;
    std::deque<Download*> waiting;
  };
  std::mutex dl_mu_;  // guards downloads_ and each Download's state
  std::map<std::string, Turns> downloads_;  // by user id
};

// Removes attachments uploaded before `before_unix` that no message refers
// to; returns how many went.
Result<int64_t> RemoveUnsentAttachments(Store& store, int64_t before_unix);

}  // namespace kelpa::server
