// MessageService: sending, the per-user message stream, attachments.
//
// Every message gets one number of a single increasing sequence (server_seq)
// and is filed in the inbox of each participant at the time it is sent (the
// two users of a one-to-one chat, or the group's members). Subscribe pages
// through the caller's inbox above last_seq and then follows it live; it is
// woken after each commit and always reads from the store, so nothing is
// skipped or sent twice, whatever the timing.
#pragma once

#include "server/rpc.h"
#include "shared/pb/kelpa.grpc.pb.h"

namespace kelpa::server {

class MessageService final : public kelpa::v1::MessageService::CallbackService {
 public:
  explicit MessageService(Env& env) : env_(env) {}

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
  Env& env_;
};

}  // namespace kelpa::server
