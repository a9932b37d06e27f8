/*
 * Converts internal statuses to gRPC ones, builds the common error statuses, and reads request
 * metadata. It also resolves a bearer session token to its user id by looking up the SHA-256
 * digest of that token.
 */
#include "server/rpc.h"

#include <cctype>

#include "platform/logger/logger.h"
#include "server/random.h"

namespace kelpa::server {

grpc::Status ToGrpc(const Status& s) {
  if (s.ok()) return grpc::Status::OK;
  if (s.code() == Code::kInternal) {
    // Store and system details stay in the log.
    platform::Log("internal error: " + s.message());
    return grpc::Status(grpc::StatusCode::INTERNAL, "internal error");
  }
  // The cast keeps the number, so every other Code becomes the gRPC code with the same value, and
  // its message goes to the client.
  return grpc::Status(static_cast<grpc::StatusCode>(s.code()), s.message());
}

Status HashingBusy() {
  return Status(Code::kResourceExhausted, "too many password checks from this address at once; try again shortly");
}

Status Invalid(std::string msg) { return Status(Code::kInvalidArgument, std::move(msg)); }
Status NotFound(std::string msg) { return Status(Code::kNotFound, std::move(msg)); }
Status Denied(std::string msg) { return Status(Code::kPermissionDenied, std::move(msg)); }

std::string Metadata(const grpc::CallbackServerContext* ctx, std::string_view key) {
  const auto& md = ctx->client_metadata();
  auto it = md.find(grpc::string_ref(key.data(), key.size()));
  if (it == md.end()) return "";
  return std::string(it->second.data(), it->second.size());
}

Result<std::string> Authenticate(Store& store, const grpc::CallbackServerContext* ctx) {
  static const Status kNoSession(Code::kUnauthenticated, "missing or invalid session token");
  std::string h = Metadata(ctx, "authorization");
  constexpr std::string_view kScheme = "bearer ";
  // A header that holds only the scheme, or is shorter, carries no token and is refused. This also
  // keeps the token passed to Sha256 non-empty.
  if (h.size() <= kScheme.size()) return kNoSession;
  for (size_t i = 0; i < kScheme.size(); i++) {
    // The scheme matches in any letter case ("Bearer ", "BEARER "), while the token is compared
    // only through its digest.
    if (std::tolower(static_cast<unsigned char>(h[i])) != kScheme[i]) return kNoSession;
  }
  std::string digest = Sha256(std::string_view(h).substr(kScheme.size()));
  auto uid = store.Quick([&](Conn& c) {
    return c.Text("SELECT user_id FROM sessions WHERE token_hash = ?", {Arg::Blob(digest)});
  });
  if (!uid.ok()) return uid.status();
  // No session row has this digest, so the caller gets the same unauthenticated status as for a
  // malformed header.
  if (!uid->has_value()) return kNoSession;
  return **uid;
}

}  // namespace kelpa::server
