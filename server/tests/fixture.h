// Shared helpers of the server tests: a started server and users with
// their own TLS channel and stubs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/testing/test_server.h"
#include "shared/pb/kelpa.grpc.pb.h"

namespace kelpa::testing {

namespace v1 = kelpa::v1;

// Each user has its own channel, and all six stubs are built on it by MakeStubs, so the channel
// must be set first.
struct User {
  TestServer::Account a;
  std::shared_ptr<grpc::Channel> ch;
  std::unique_ptr<v1::AuthService::Stub> auth;
  std::unique_ptr<v1::SocialService::Stub> social;
  std::unique_ptr<v1::MessageService::Stub> message;
  std::unique_ptr<v1::ShareService::Stub> share;
  std::unique_ptr<v1::SignalService::Stub> signal;
  std::unique_ptr<v1::RelayService::Stub> relay;

  // A client context carrying this user's token.
  std::unique_ptr<grpc::ClientContext> Ctx() const {
    // A new context is made for each call, because a gRPC ClientContext serves only one call.
    auto c = std::make_unique<grpc::ClientContext>();
    Authorize(*c, a.token);
    return c;
  }
  // The id is empty when NewUser failed to create the account.
  const std::string& id() const { return a.user_id; }
};

// It uses a bare context with no token, as a caller who is not logged in.
inline grpc::Status SendSmsCode(v1::AuthService::Stub& auth, const std::string& phone, const std::string& purpose) {
  v1::SendSmsCodeRequest r;
  r.set_phone(phone);
  r.set_purpose(purpose);
  v1::Empty e;
  grpc::ClientContext c;
  return auth.SendSmsCode(&c, r, &e);
}

inline grpc::Status Register(v1::AuthService::Stub& auth, const std::string& name, const std::string& password,
                             const std::string& phone, const std::string& code, v1::AuthResponse* out = nullptr) {
  v1::RegisterRequest r;
  r.set_username(name);
  r.set_password(password);
  r.set_phone(phone);
  r.set_code(code);
  v1::AuthResponse resp;
  grpc::ClientContext c;
  grpc::Status st = auth.Register(&c, r, &resp);
  // The response is copied to out even when the call failed, so out is valid only when the status
  // is ok.
  if (out) *out = resp;
  return st;
}

inline grpc::Status Login(v1::AuthService::Stub& auth, const std::string& name, const std::string& password,
                          v1::AuthResponse* out = nullptr) {
  v1::LoginRequest r;
  r.set_username(name);
  r.set_password(password);
  v1::AuthResponse resp;
  grpc::ClientContext c;
  grpc::Status st = auth.Login(&c, r, &resp);
  if (out) *out = resp;
  return st;
}

inline grpc::Status ResetPassword(v1::AuthService::Stub& auth, const std::string& phone, const std::string& code,
                                  const std::string& new_password) {
  v1::ResetPasswordRequest r;
  r.set_phone(phone);
  r.set_code(code);
  r.set_new_password(new_password);
  v1::Empty e;
  grpc::ClientContext c;
  return auth.ResetPassword(&c, r, &e);
}

// This replaces any earlier stubs, so after Reconnect every stub uses the new channel.
inline void MakeStubs(User& u) {
  u.auth = v1::AuthService::NewStub(u.ch);
  u.social = v1::SocialService::NewStub(u.ch);
  u.message = v1::MessageService::NewStub(u.ch);
  u.share = v1::ShareService::NewStub(u.ch);
  u.signal = v1::SignalService::NewStub(u.ch);
  u.relay = v1::RelayService::NewStub(u.ch);
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = TestServer::Start(options);
    // On failure SetUp returns with srv null; a subclass SetUp has to check srv before using it.
    ASSERT_TRUE(s.ok()) << s.status().message();
    srv = std::move(s).value();
  }

  User NewUser(const std::string& name) {
    User u;
    u.ch = srv->Channel();
    auto acct = srv->NewAccount(u.ch, name);
    EXPECT_TRUE(acct.ok()) << acct.status().message();
    // When the account fails, u.a stays default, so id() is empty, but the stubs are still made.
    if (acct.ok()) u.a = *acct;
    MakeStubs(u);
    return u;
  }

  // Reconnects every stub of u on a fresh channel (after a restart).
  void Reconnect(User& u) {
    u.ch = srv->Channel();
    MakeStubs(u);
  }

  // a sends the request and b accepts it; the acceptance names a as requester, so the two steps
  // cannot swap.
  static void Befriend(const User& a, const User& b) {
    v1::SendFriendRequestRequest req;
    req.set_target_user_id(b.id());
    v1::Empty e;
    ASSERT_TRUE(a.social->SendFriendRequest(a.Ctx().get(), req, &e).ok());
    v1::RespondFriendRequestRequest resp;
    resp.set_requester_user_id(a.id());
    resp.set_accept(true);
    ASSERT_TRUE(b.social->RespondFriendRequest(b.Ctx().get(), resp, &e).ok());
  }

  // Registers a device with a 32-byte key made from `seed`.
  static std::string Device(const User& u, char seed) {
    v1::RegisterDeviceRequest req;
    req.set_device_name("pc");
    // Keys made from a seed are 32 copies of that byte, which is why tests can rebuild the
    // expected pubkey.
    req.set_ed25519_pubkey(std::string(32, seed));
    req.set_platform("linux");
    v1::RegisterDeviceResponse resp;
    grpc::Status st = u.auth->RegisterDevice(u.Ctx().get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    // The id is empty on failure; the EXPECT records the failure but the test goes on.
    return resp.device_id();
  }

  static std::string NewShare(const User& u, const std::string& device, const std::string& name) {
    v1::CreateShareRequest req;
    req.set_name(name);
    req.set_owner_device_id(device);
    v1::ShareRecord rec;
    grpc::Status st = u.share->CreateShare(u.Ctx().get(), req, &rec);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return rec.share_id();
  }

  // type and id name the grantee, for example "friend" and a user id, and perm is the permission
  // string returned in tickets.
  static grpc::Status Grant(const User& u, const std::string& share, const std::string& type, const std::string& id,
                            const std::string& perm) {
    v1::GrantShareRequest req;
    req.set_share_id(share);
    req.mutable_grant()->set_grantee_type(type);
    req.mutable_grant()->set_grantee_id(id);
    req.mutable_grant()->set_perm(perm);
    v1::Empty e;
    return u.share->GrantShare(u.Ctx().get(), req, &e);
  }

  // A device's open presence and signalling stream.
  struct Presence {
    std::unique_ptr<grpc::ClientContext> ctx;
    // s is declared after ctx, so it is destroyed first and the context outlives its stream.
    std::unique_ptr<grpc::ClientReaderWriter<v1::SignalEnvelope, v1::SignalEnvelope>> s;
  };
  // Opens it and waits until the server counts the device as online.
  static Presence Online(const User& u, const std::string& device) {
    // Presence starts with the user's token; the device header must be added before Connect starts
    // the call, because metadata cannot be added afterwards.
    Presence p{u.Ctx(), nullptr};
    p.ctx->AddMetadata("x-device-id", device);
    p.s = u.signal->Connect(p.ctx.get());
    p.s->WaitForInitialMetadata();
    // The stream stays open until the caller cancels ctx; the device counts as online until then.
    return p;
  }

  TestServer::Options options;  // set by a test's constructor to change them
  // A new server is started for each test in SetUp.
  std::unique_ptr<TestServer> srv;
};

}  // namespace kelpa::testing
