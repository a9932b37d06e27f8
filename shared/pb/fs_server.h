// Server side of the FileSystem service. An implementation derives from
// UnimplementedFileSystemServer so that every method it leaves out answers
// code 12 with "method NAME not implemented".
#pragma once

#include <grpcpp/grpcpp.h>

#include "shared/pb/fs.grpc.pb.h"

namespace kelpa::v1 {

using FileSystemServer = FileSystem::Service;

class UnimplementedFileSystemServer : public FileSystem::Service {
 public:
#define KELPA_FS_UNIMPLEMENTED(Method, Req, Resp)                                          \
  grpc::Status Method(grpc::ServerContext*, const Req*, Resp*) override {                  \
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method " #Method " not implemented"); \
  }
  KELPA_FS_UNIMPLEMENTED(ListShares, ListSharesRequest, ListSharesResponse)
  KELPA_FS_UNIMPLEMENTED(Stat, StatRequest, StatResponse)
  KELPA_FS_UNIMPLEMENTED(Readdir, ReaddirRequest, ReaddirResponse)
  KELPA_FS_UNIMPLEMENTED(Open, OpenRequest, OpenResponse)
  KELPA_FS_UNIMPLEMENTED(Read, ReadRequest, ReadResponse)
  KELPA_FS_UNIMPLEMENTED(Write, WriteRequest, WriteResponse)
  KELPA_FS_UNIMPLEMENTED(Close, CloseRequest, CloseResponse)
  KELPA_FS_UNIMPLEMENTED(Create, CreateRequest, OpenResponse)
  KELPA_FS_UNIMPLEMENTED(Mkdir, MkdirRequest, StatResponse)
  KELPA_FS_UNIMPLEMENTED(Rename, RenameRequest, RenameResponse)
  KELPA_FS_UNIMPLEMENTED(Unlink, UnlinkRequest, UnlinkResponse)
  KELPA_FS_UNIMPLEMENTED(Rmdir, RmdirRequest, UnlinkResponse)
  KELPA_FS_UNIMPLEMENTED(Truncate, TruncateRequest, TruncateResponse)
  KELPA_FS_UNIMPLEMENTED(Statfs, StatfsRequest, StatfsResponse)
  KELPA_FS_UNIMPLEMENTED(Fsync, FsyncRequest, FsyncResponse)
  KELPA_FS_UNIMPLEMENTED(Chmod, ChmodRequest, ChmodResponse)
  KELPA_FS_UNIMPLEMENTED(Utimens, UtimensRequest, UtimensResponse)
#undef KELPA_FS_UNIMPLEMENTED
};

// Adds the service to a server before it starts serving.
inline void RegisterFileSystemServer(grpc::ServerBuilder& builder, FileSystemServer* impl) {
  builder.RegisterService(impl);
}

}  // namespace kelpa::v1
