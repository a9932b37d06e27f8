#include "server/auth.h"

#include <memory>
#include <utility>
#include <vector>

#include "server/check.h"
#include "server/password.h"
#include "server/random.h"
#include "server/sms.h"
#include "shared/identity/login_proof.h"

namespace kelpa::server {

namespace {

const char kBadLogin[] = "invalid username or password";
const char kBadCode[] = "invalid or expired verification code";

// A new session for the user; the token itself is never stored.
Result<std::string> NewSession(Conn& c, const std::string& user_id) {
  std::string token = NewToken();
  Status s = c.Exec("INSERT INTO sessions (token_hash, user_id, created_unix) VALUES (?, ?, ?)",
                    {Arg::Blob(Sha256(token)), user_id, NowUnix()});
  if (!s.ok()) return s;
  return token;
}

// Whether the name already belongs to an account. Names are public (any
// user can search for them), so this may be answered before the code check.
// Names that differ only in case, compatibility form or look-alike letters
// count as taken too.
Status NameTaken(Conn& c, const std::string& username) {
  const std::string key = UsernameKey(username), typed = UsernameTypedKey(username);
  auto taken = c.Exists(
      "SELECT 1 FROM users WHERE username = ?1 OR username_key IN (?2, ?3) OR username_typed_key IN (?2, ?3)",
      {username, key, typed});
  if (!taken.ok()) return taken.status();
  if (*taken) return Status(Code::kAlreadyExists, "username already taken");
  return Status::Ok();
}

// Whether the phone already belongs to an account. Only a caller who holds
// the phone's code may learn that.
Status PhoneTaken(Conn& c, const std::string& phone_key) {
  auto taken = c.Exists("SELECT 1 FROM users WHERE phone_key = ?", {phone_key});
  if (!taken.ok()) return taken.status();
  if (*taken) return Status(Code::kAlreadyExists, "phone number already registered");
  return Status::Ok();
}

// The key of a phone for a password reset: as PhoneKey, and also a number
// stored before today's checks, written exactly as it was registered.
Result<std::string> ResetKey(Store& store, const std::string& phone) {
  auto key = PhoneKey(phone);
  if (key.ok()) return key;
  auto legacy = store.Read([&](Conn& c) { return c.Exists("SELECT 1 FROM users WHERE phone_key = ?", {phone}); });
  if (!legacy.ok()) return legacy.status();
  if (*legacy) return phone;
  return key.status();
}

std::string WaitText(Clock::duration d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(999)).count();
  return "too many failed logins; try again in " + std::to_string(secs) + (secs == 1 ? " second" : " seconds");
}

}  // namespace

grpc::ServerUnaryReactor* AuthService::Register(grpc::CallbackServerContext* ctx, const v1::RegisterRequest* req,
                                                v1::AuthResponse* resp) {
  auto phone = std::make_shared<std::string>();
  auto check = [this, req, phone]() -> Status {
    if (Status s = CheckUsername(req->username()); !s.ok()) return s;
    if (req->password().empty()) return Invalid("password is empty");
    if (Status s = CheckName("display name", req->display_name(), true); !s.ok()) return s;
    if (Status s = CheckName("email", req->email(), true); !s.ok()) return s;
    auto key = PhoneKey(req->phone());
    if (!key.ok()) return key.status();
    *phone = *key;
    if (req->code().empty()) return Invalid(kBadCode);

    // The code is spent (or its wrong try counted) in a transaction of its
    // own, so a refused registration still commits that. It is checked
    // before the phone, so that without it Register tells nothing about
    // which phones have accounts.
    Status refused;
    Status checked = env_.store.Write([&](Conn& c) -> Status {
      if (Status s = NameTaken(c, req->username()); !s.ok()) return s;
      auto ok = Sms::Consume(c, *phone, "register", req->code());
      if (!ok.ok()) return ok.status();
      refused = *ok ? PhoneTaken(c, *phone) : Invalid(kBadCode);
      return Status::Ok();
    });
    return checked.ok() ? refused : checked;
  };
  auto create = [this, req, resp, phone]() -> Status {
    auto hash = HashPassword(req->password());
    if (!hash.ok()) return hash.status();
    std::string user_id = NewId();
    std::string display = req->display_name().empty() ? req->username() : req->display_name();
    auto token = env_.store.Write([&](Conn& c) -> Result<std::string> {
      // Checked again: a registration of the same name or phone may have
      // won the race since.
      if (Status s = NameTaken(c, req->username()); !s.ok()) return s;
      if (Status s = PhoneTaken(c, *phone); !s.ok()) return s;
      // The phone is stored as typed, which is how the owner sees it.
      Status s = c.Exec(
          "INSERT INTO users (id, username, username_key, username_typed_key, password_hash, display_name, email, "
          "phone, phone_key, created_unix) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {user_id, req->username(), UsernameKey(req->username()), UsernameTypedKey(req->username()), *hash, display,
           req->email(), req->phone(), *phone, NowUnix()});
      if (!s.ok()) return s;
      return NewSession(c, user_id);
    });
    if (!token.ok()) return token.status();
    resp->set_user_id(user_id);
    resp->set_token(*token);
    resp->set_display_name(display);
    return Status::Ok();
  };
  return RunCheckedHashing(ctx, env_, std::move(check), std::move(create));
}

// Failures count per name and source address, and per name from every
// source, whether or not the name exists, so the delay tells nothing. A
// device registered to the account and proving it counts on its own key:
// failures of others, even behind the same address, never hold it back.
std::string AuthService::AccountKey(const std::string& username) { return "account\n" + username; }

std::vector<LoginThrottle::Key> AuthService::CallerKeys(const std::string& username, const std::string& source) {
  return {{"source\n" + username + "\n" + source, &LoginThrottle::kPerCaller},
          {AccountKey(username), &LoginThrottle::kPerAccount}};
}

grpc::ServerUnaryReactor* AuthService::Login(grpc::CallbackServerContext* ctx, const v1::LoginRequest* req,
                                             v1::AuthResponse* resp) {
  const std::string source = env_.peers.Of(*ctx);
  const std::string device =
      identity::ProvenKey(Metadata(ctx, identity::kLoginProofKey), req->username(), NowUnix());
  if (device.empty()) {
    // Decided here, on gRPC's thread: a throttled call never waits in the
    // hashing pool's queue.
    auto keys = CallerKeys(req->username(), source);
    if (Clock::duration wait = logins_.Begin(keys); wait > Clock::duration::zero()) {
      grpc::ServerUnaryReactor* r = ctx->DefaultReactor();
      r->Finish(ToGrpc(Status(Code::kResourceExhausted, WaitText(wait))));
      return r;
    }
    return RunUnaryOn(env_.hashing, ctx, env_, [this, keys, req, resp] { return Attempt(keys, req, resp); });
  }
  // Whether the device is the account's is in the store: looked up on the
  // store's pool, and only an attempt let through goes on to hashing.
  auto keys = std::make_shared<std::vector<LoginThrottle::Key>>();
  auto check = [this, source, device, req, keys]() -> Status {
    auto own = env_.store.Read([&](Conn& c) {
      return c.Exists("SELECT 1 FROM devices d JOIN users u ON u.id = d.user_id WHERE u.username = ? AND d.pubkey = ?",
                      {req->username(), Arg::Blob(device)});
    });
    if (!own.ok()) return own.status();
    *keys = *own ? std::vector<LoginThrottle::Key>{{"device\n" + req->username() + "\n" + device,
                                                    &LoginThrottle::kPerCaller}}
                 : CallerKeys(req->username(), source);
    if (Clock::duration wait = logins_.Begin(*keys); wait > Clock::duration::zero()) {
      return Status(Code::kResourceExhausted, WaitText(wait));
    }
    return Status::Ok();
  };
  return RunCheckedHashing(ctx, env_, std::move(check), [this, keys, req, resp] { return Attempt(*keys, req, resp); });
}

Status AuthService::Attempt(const std::vector<LoginThrottle::Key>& keys, const v1::LoginRequest* req,
                            v1::AuthResponse* resp) {
  struct Found {
    std::string id, hash, display;
  };
  auto found = env_.store.Read([&](Conn& c) -> Result<std::optional<Found>> {
    std::optional<Found> f;
    Status s = c.Each("SELECT id, password_hash, display_name FROM users WHERE username = ?", {req->username()},
                      [&](const Row& r) {
                        f = Found{r.Text(0), r.Text(1), r.Text(2)};
                        return Status::Ok();
                      });
    if (!s.ok()) return s;
    return f;
  });
  if (!found.ok()) return found.status();
  if (!found->has_value()) {
    SpendVerify(req->password());
    return Status(Code::kUnauthenticated, kBadLogin);
  }
  const Found& f = **found;
  if (!VerifyPassword(f.hash, req->password())) return Status(Code::kUnauthenticated, kBadLogin);
  logins_.Succeeded(keys);
  auto token = env_.store.Write([&](Conn& c) { return NewSession(c, f.id); });
  if (!token.ok()) return token.status();
  resp->set_user_id(f.id);
  resp->set_token(*token);
  resp->set_display_name(f.display);
  return Status::Ok();
}

grpc::ServerUnaryReactor* AuthService::SendSmsCode(grpc::CallbackServerContext* ctx,
                                                   const v1::SendSmsCodeRequest* req, v1::Empty*) {
  return RunUnary(ctx, env_, [this, ctx, req]() -> Status {
    if (req->purpose() != "register" && req->purpose() != "reset") {
      return Invalid("purpose must be \"register\" or \"reset\"");
    }
    auto phone = req->purpose() == "reset" ? ResetKey(env_.store, req->phone()) : PhoneKey(req->phone());
    if (!phone.ok()) return phone.status();
    bool deliver = true;
    if (req->purpose() == "reset") {
      // Same answers for an unknown phone, limits included: nobody learns
      // which phones have accounts.
      auto known = env_.store.Read([&](Conn& c) { return c.Exists("SELECT 1 FROM users WHERE phone_key = ?", {*phone}); });
      if (!known.ok()) return known.status();
      deliver = *known;
    }
    return env_.sms.Send(env_.store, *phone, req->purpose(), env_.peers.Of(*ctx), deliver, req->phone());
  });
}

grpc::ServerUnaryReactor* AuthService::ResetPassword(grpc::CallbackServerContext* ctx,
                                                     const v1::ResetPasswordRequest* req, v1::Empty*) {
  struct Account {
    std::string id, username;
  };
  auto account = std::make_shared<Account>();
  auto check = [this, req, account]() -> Status {
    if (req->new_password().empty()) return Invalid("new password is empty");
    if (req->phone().empty() || req->code().empty()) return Invalid(kBadCode);
    auto phone = ResetKey(env_.store, req->phone());
    if (!phone.ok()) return phone.status();
    // The account is found with the code, so an unknown phone and a wrong
    // code answer alike. A number stored twice before spellings were keyed
    // picks its account by the spelling it was registered with; unclear,
    // the code stays live for a clearer try.
    Status found = env_.store.Write([&](Conn& c) -> Status {
      auto ok = Sms::Consume(c, *phone, "reset", req->code());
      if (!ok.ok()) return ok.status();
      if (!*ok) return Status::Ok();
      std::vector<std::pair<Account, std::string>> users;
      Status s = c.Each("SELECT id, username, phone FROM users WHERE phone_key = ? ORDER BY created_unix", {*phone},
                        [&](const Row& r) {
                          users.push_back({Account{r.Text(0), r.Text(1)}, r.Text(2)});
                          return Status::Ok();
                        });
      if (!s.ok()) return s;
      for (const auto& [a, typed] : users) {
        if (users.size() == 1 || typed == req->phone()) *account = a;
      }
      if (account->id.empty() && users.size() > 1) {
        return Invalid("several accounts use this phone number; enter it exactly as it was registered");
      }
      return Status::Ok();
    });
    if (!found.ok()) return found;
    return account->id.empty() ? Invalid(kBadCode) : Status::Ok();
  };
  auto reset = [this, req, account]() -> Status {
    const std::string& uid = account->id;
    auto hash = HashPassword(req->new_password());
    if (!hash.ok()) return hash.status();
    Status reset = env_.store.Write([&](Conn& c) -> Status {
      if (Status s = c.Exec("UPDATE users SET password_hash = ? WHERE id = ?", {*hash, uid}); !s.ok()) return s;
      // A reset ends every session that the old password opened.
      return c.Exec("DELETE FROM sessions WHERE user_id = ?", {uid});
    });
    if (!reset.ok()) return reset;
    // And every stream those sessions hold open. A stream still being
    // opened checks its session again after it is filed.
    for (auto& stream : env_.streams.Get(uid)) stream->EndSession();
    // The owner proved the phone: guesses at the old password no longer
    // hold the account back.
    logins_.Clear(AccountKey(account->username));
    return Status::Ok();
  };
  return RunCheckedHashing(ctx, env_, std::move(check), std::move(reset));
}

grpc::ServerUnaryReactor* AuthService::RegisterDevice(grpc::CallbackServerContext* ctx,
                                                      const v1::RegisterDeviceRequest* req,
                                                      v1::RegisterDeviceResponse* resp) {
  return RunAuthed(ctx, env_, [this, req, resp](const std::string& uid) -> Status {
    if (req->ed25519_pubkey().size() != 32) return Invalid("ed25519_pubkey must be 32 bytes");
    if (Status s = CheckName("device name", req->device_name(), true); !s.ok()) return s;
    if (Status s = CheckName("platform", req->platform(), true); !s.ok()) return s;
    if (Status s = CheckText("push token", req->push_token()); !s.ok()) return s;
    auto id = env_.store.Write([&](Conn& c) -> Result<std::string> {
      // The same key registered again by its user keeps its device id.
      auto existing = c.Text("SELECT id FROM devices WHERE user_id = ? AND pubkey = ?",
                             {uid, Arg::Blob(req->ed25519_pubkey())});
      if (!existing.ok()) return existing.status();
      if (existing->has_value()) {
        Status s = c.Exec("UPDATE devices SET name = ?, platform = ?, push_token = ? WHERE id = ?",
                          {req->device_name(), req->platform(), req->push_token(), **existing});
        if (!s.ok()) return s;
        return **existing;
      }
      std::string dev = NewId();
      Status s = c.Exec(
          "INSERT INTO devices (id, user_id, name, pubkey, platform, push_token, created_unix) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          {dev, uid, req->device_name(), Arg::Blob(req->ed25519_pubkey()), req->platform(), req->push_token(),
           NowUnix()});
      if (!s.ok()) return s;
      return dev;
    });
    if (!id.ok()) return id.status();
    resp->set_device_id(*id);
    return Status::Ok();
  });
}

grpc::ServerUnaryReactor* AuthService::SetAvatar(grpc::CallbackServerContext* ctx, const v1::SetAvatarRequest* req,
                                                 v1::Empty*) {
  return RunAuthed(ctx, env_, [this, req](const std::string& uid) -> Status {
    if (req->avatar().size() > kMaxAvatar) return Invalid("avatar is larger than 256 KiB");
    return env_.store.Write(
        [&](Conn& c) { return c.Exec("UPDATE users SET avatar = ? WHERE id = ?", {Arg::Blob(req->avatar()), uid}); });
  });
}

grpc::ServerUnaryReactor* AuthService::GetMyProfile(grpc::CallbackServerContext* ctx, const v1::Empty*,
                                                    v1::MyProfile* resp) {
  return RunAuthed(ctx, env_, [this, resp](const std::string& uid) -> Status {
    return env_.store.Read([&](Conn& c) -> Status {
      bool found = false;
      Status s = c.Each("SELECT username, display_name, description, phone, avatar FROM users WHERE id = ?", {uid},
                        [&](const Row& r) {
                          found = true;
                          resp->set_user_id(uid);
                          resp->set_username(r.Text(0));
                          resp->set_display_name(r.Text(1));
                          resp->set_description(r.Text(2));
                          resp->set_phone(r.Text(3));
                          resp->set_avatar(r.Blob(4));
                          return Status::Ok();
                        });
      if (!s.ok()) return s;
      return found ? Status::Ok() : NotFound("user not found");
    });
  });
}

grpc::ServerUnaryReactor* AuthService::UpdateProfile(grpc::CallbackServerContext* ctx,
                                                     const v1::UpdateProfileRequest* req, v1::Empty*) {
  return RunAuthed(ctx, env_, [this, req](const std::string& uid) -> Status {
    if (Status s = CheckName("display name", req->display_name(), true); !s.ok()) return s;
    if (Status s = CheckText("description", req->description()); !s.ok()) return s;
    return env_.store.Write([&](Conn& c) -> Status {
      // An empty display name falls back to the user name, as at registration.
      return c.Exec(
          "UPDATE users SET display_name = CASE WHEN ?1 = '' THEN username ELSE ?1 END, description = ?2 "
          "WHERE id = ?3",
          {req->display_name(), req->description(), uid});
    });
  });
}

}  // namespace kelpa::server
