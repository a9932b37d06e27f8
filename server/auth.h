// AuthService: accounts, sessions, verification codes, profile, devices.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "server/limits.h"
#include "server/rpc.h"
#include "shared/identity/login_proof.h"
#include "shared/pb/kelpa.grpc.pb.h"

namespace kelpa::server {

// Devices whose proofs count for an account at once. A password reset ends
// the standing of them all, which makes room again.
constexpr int kMaxDevices = 20;

class AuthService final : public kelpa::v1::AuthService::CallbackService {
 public:
  AuthService(Env& env, Clock::duration login_base_delay, size_t login_table_keys);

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
  // What one login attempt counts on, decided before its password is hashed.
  struct Plan {
    std::vector<LoginThrottle::Key> keys;
    std::string pass_of;   // the account whose reset pass it uses
    std::string retrust;   // a device key of the account whose standing a right password brings back
  };
  void PlanCaller(Plan& plan, const std::string* account, const std::string& name, const std::string& source);
  Status Attempt(const Plan& plan, const v1::LoginRequest* req, v1::AuthResponse* resp);
  // Whether this is the first time the proof is shown; remembers it for its
  // window either way.
  bool FirstUse(const identity::ProvenLogin& proof);
  // Counts a reset attempt of the source; false past its limit.
  bool ResetTry(const std::string& source);

  Env& env_;
  LoginThrottle logins_;
  WindowLimit resets_per_address_, resets_per_prefix_;
  std::mutex mu_;              // guards used_proofs_ and passes_; never held across store or hashing work
  Lru<int64_t> used_proofs_;   // signature -> the proof's time
  // After a password reset, logins from the prefix that made it count on a
  // key of their own instead of the account's: whoever proved the phone
  // gets in with the new password however long the account's delay.
  struct Pass {
    std::string prefix;
    Clock::time_point until;
  };
  std::map<std::string, Pass> passes_;  // by user id
};

}  // namespace kelpa::server
