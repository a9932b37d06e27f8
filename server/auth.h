// AuthService: accounts, sessions, verification codes, profile, devices.
#pragma once

#include <string>
#include <vector>

#include "server/limits.h"
#include "server/rpc.h"
#include "shared/pb/kelpa.grpc.pb.h"

namespace kelpa::server {

class AuthService final : public kelpa::v1::AuthService::CallbackService {
 public:
  explicit AuthService(Env& env) : env_(env) {}

  grpc::ServerUnaryReactor* Register(grpc::CallbackServerContext* ctx, const v1::RegisterRequest* req,
                                     v1::AuthResponse* resp) override;
  grpc::ServerUnaryReactor* Login(grpc::CallbackServerContext* ctx, const v1::LoginRequest* req,
                                  v1::AuthResponse* resp) override;
  grpc::ServerUnaryReactor* RegisterDevice(grpc::CallbackServerContext* ctx, const v1::RegisterDeviceRequest* req,
                                           v1::RegisterDeviceResponse* resp) override;
  grpc::ServerUnaryReactor* SetAvatar(grpc::CallbackServerContext* ctx, const v1::SetAvatarRequest* req,
                                      v1::Empty* resp) override;
  grpc::ServerUnaryReactor* GetMyProfile(grpc::CallbackServerContext* ctx, const v1::Empty* req,
                                         v1::MyProfile* resp) override;
  grpc::ServerUnaryReactor* UpdateProfile(grpc::CallbackServerContext* ctx, const v1::UpdateProfileRequest* req,
                                          v1::Empty* resp) override;
  grpc::ServerUnaryReactor* SendSmsCode(grpc::CallbackServerContext* ctx, const v1::SendSmsCodeRequest* req,
                                        v1::Empty* resp) override;
  grpc::ServerUnaryReactor* ResetPassword(grpc::CallbackServerContext* ctx, const v1::ResetPasswordRequest* req,
                                          v1::Empty* resp) override;

 private:
  static std::string AccountKey(const std::string& username);
  static std::vector<LoginThrottle::Key> CallerKeys(const std::string& username, const std::string& source);
  // Checks the password of an attempt that the throttle let begin.
  Status Attempt(const std::vector<LoginThrottle::Key>& keys, const v1::LoginRequest* req, v1::AuthResponse* resp);

  Env& env_;
  LoginThrottle logins_;
};

}  // namespace kelpa::server
