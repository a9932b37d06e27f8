// fs_owner FOLDER PERM: serves FOLDER as the share "share" to every caller
// with the permission PERM ("ro" or "rw") on a loopback port, prints
// "port N" and serves until killed. The owner's side of the mount tests.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "desktop/internal/localfs/localfs.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fs_owner FOLDER ro|rw\n");
    return 2;
  }
  auto perm = kelpa::acl::ParsePerm(argv[2]);
  if (!perm.ok()) {
    std::fprintf(stderr, "%s\n", perm.status().message().c_str());
    return 2;
  }
  kelpa::acl::Perm p = *perm;
  auto server = kelpa::localfs::NewServer({{"share", "share", argv[1]}},
                                          [p](grpc::ServerContext*, const std::string&) { return p; });
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.SetMaxReceiveMessageSize(64 << 20);
  kelpa::v1::RegisterFileSystemServer(b, server.get());
  auto rpc = b.BuildAndStart();
  if (!rpc || port == 0) return 1;
  std::printf("port %d\n", port);
  std::fflush(stdout);
  rpc->Wait();
  return 0;
}
