#include "server/auth.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "server/check.h"
#include "server/password.h"
#include "server/random.h"
#include "server/sms.h"

namespace kelpa::server {

namespace {

const char kBadLogin[] = "invalid username or password";
const char kBadCode[] = "invalid or expired verification code";
const char kTooManyResets[] = "too many password resets tried from this address; try again later";
// Longer codes are wrong without a look.
constexpr size_t kMaxCode = 16;
constexpr int kResetsPerAddressHour = 20;
constexpr int kResetsPerPrefixHour = 100;
constexpr auto kPassFor = std::chrono::hours(1);

std::string AccountKey(const std::string& user_id) { return "account\n" + user_id; }

// A login names an account exactly; no account has a longer name.
Status CheckLoginName(const std::string& name) {
  if (name.size() > kMaxUsername) return Invalid("username is longer than 64 bytes");
  return Status::Ok();
}

// A new session for the user; the token itself is never stored. Past the
// cap, logins cannot pile up rows without end: the oldest sessions end,
// but for the first tenth of the cap, which devices that stay signed in
// hold, so a run of logins ends only sessions that logins made.
Result<std::string> NewSession(Conn& c, const std::string& user_id, int cap) {
  std::string token = NewToken();
  const std::string hash = Sha256(token);
  Status s = c.Exec("INSERT INTO sessions (token_hash, user_id, created_unix) VALUES (?, ?, ?)",
                    {Arg::Blob(hash), user_id, NowUnix()});
  if (!s.ok()) return s;
  const int first = cap / 10;
  s = c.Exec(
      "DELETE FROM sessions WHERE user_id = ?1 AND token_hash <> ?2 "
      "AND token_hash NOT IN (SELECT token_hash FROM sessions WHERE user_id = ?1 ORDER BY created_unix LIMIT ?3) "
      "AND token_hash NOT IN (SELECT token_hash FROM sessions WHERE user_id = ?1 AND token_hash <> ?2 "
      "ORDER BY created_unix DESC LIMIT ?4)",
      {user_id, Arg::Blob(hash), first, std::max(cap - first - 1, 0)});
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
  if (key.ok() || phone.size() > kMaxPhone) return key;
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
    if (Status s = CheckPassword("password", req->password()); !s.ok()) return s;
    if (Status s = CheckName("display name", req->display_name(), true); !s.ok()) return s;
    if (Status s = CheckName("email", req->email(), true); !s.ok()) return s;
    auto key = PhoneKey(req->phone());
    if (!key.ok()) return key.status();
    *phone = *key;
    if (req->code().empty() || req->code().size() > kMaxCode) return Invalid(kBadCode);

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
      return NewSession(c, user_id, env_.caps.sessions);
    });
    if (!token.ok()) return token.status();
    resp->set_user_id(user_id);
    resp->set_token(*token);
    resp->set_display_name(display);
    return Status::Ok();
  };
  return RunCheckedHashing(ctx, env_, env_.peers.Of(*ctx), std::move(check), std::move(create));
}

AuthService::AuthService(Env& env, Clock::duration login_base_delay, size_t login_table_keys)
    : env_(env),
      logins_(login_table_keys, login_base_delay),
      resets_per_address_(kResetsPerAddressHour, std::chrono::hours(1)),
      resets_per_prefix_(kResetsPerPrefixHour, std::chrono::hours(1)),
      used_proofs_(100000) {}

// Failures count per account and source address, and per account from every
// source, whether or not the name is an account, so the delay tells
// nothing. Counts of real accounts are kept where names that are none
// cannot push them out. A device registered to the account and proving it
// counts on its own key: failures of others, even behind the same address,
// never hold it back.
void AuthService::PlanCaller(Plan& plan, const std::string* account, const std::string& name,
                             const std::string& source) {
  using T = LoginThrottle;
  if (!account) {
    plan.keys = {{"name-source\n" + name + "\n" + source, &T::kPerCaller, false},
                 {"name\n" + name, &T::kPerAccount, false}};
    return;
  }
  plan.keys = {{"source\n" + *account + "\n" + source, &T::kPerCaller, false}};
  const std::string prefix = SourcePrefix(source);
  bool pass = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = passes_.find(*account);
    pass = it != passes_.end() && it->second.prefix == prefix && it->second.until > Clock::now();
  }
  if (pass) {
    plan.keys.push_back({"pass\n" + *account + "\n" + prefix, &T::kPerAccount, true});
    plan.pass_of = *account;
  } else {
    plan.keys.push_back({AccountKey(*account), &T::kPerAccount, true});
  }
}

bool AuthService::FirstUse(const identity::ProvenLogin& proof) {
  std::lock_guard<std::mutex> l(mu_);
  if (int64_t* seen = used_proofs_.Find(proof.signature); seen && *seen == proof.unix) return false;
  used_proofs_.Touch(proof.signature) = proof.unix;
  return true;
}

bool AuthService::ResetTry(const std::string& source) {
  return resets_per_address_.TryAdd(source) && resets_per_prefix_.TryAdd(SourcePrefix(source));
}

grpc::ServerUnaryReactor* AuthService::Login(grpc::CallbackServerContext* ctx, const v1::LoginRequest* req,
                                             v1::AuthResponse* resp) {
  const std::string source = env_.peers.Of(*ctx);
  // Sizes first: nothing longer is stored, counted or hashed.
  Status bad = CheckLoginName(req->username());
  if (bad.ok()) bad = CheckPassword("password", req->password());
  if (!bad.ok()) {
    grpc::ServerUnaryReactor* r = ctx->DefaultReactor();
    r->Finish(ToGrpc(bad));
    return r;
  }
  identity::ProvenLogin proof =
      identity::ProvenKey(Metadata(ctx, identity::kLoginProofKey), env_.fingerprint, req->username(), NowUnix());
  auto plan = std::make_shared<Plan>();
  // On the store's pool: which account the name is and whether the proving
  // device is one of its own. Only an attempt let through goes on to
  // hashing, in its source's turn.
  auto check = [this, source, proof, req, plan]() -> Status {
    struct Found {
      std::optional<std::string> id;
      std::optional<int64_t> proof_ok;  // of the proving device, when it is the account's
    };
    auto found = env_.store.Read([&](Conn& c) -> Result<Found> {
      Found f;
      auto id = c.Text("SELECT id FROM users WHERE username = ?", {req->username()});
      if (!id.ok()) return id.status();
      f.id = *id;
      if (f.id && !proof.key.empty()) {
        auto ok = c.Int("SELECT proof_ok FROM devices WHERE user_id = ? AND pubkey = ?",
                        {*f.id, Arg::Blob(proof.key)});
        if (!ok.ok()) return ok.status();
        f.proof_ok = *ok;
      }
      return f;
    });
    if (!found.ok()) return found.status();
    // A copy of a proof already shown proves nothing and counts as no proof:
    // it never reaches the device's own key.
    bool fresh = found->proof_ok.has_value() && FirstUse(proof);
    if (fresh && *found->proof_ok) {
      plan->keys = {{"device\n" + *found->id + "\n" + proof.key, &LoginThrottle::kPerCaller, true}};
    } else {
      PlanCaller(*plan, found->id ? &*found->id : nullptr, req->username(), source);
      if (fresh) plan->retrust = proof.key;
    }
    if (Clock::duration wait = logins_.Begin(plan->keys); wait > Clock::duration::zero()) {
      return Status(Code::kResourceExhausted, WaitText(wait));
    }
    return Status::Ok();
  };
  return RunCheckedHashing(
      ctx, env_, source, std::move(check), [this, plan, req, resp] { return Attempt(*plan, req, resp); },
      [this, plan] { logins_.TakeBack(plan->keys); });
}

Status AuthService::Attempt(const Plan& plan, const v1::LoginRequest* req, v1::AuthResponse* resp) {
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
  logins_.Succeeded(plan.keys);
  if (!plan.pass_of.empty()) {
    std::lock_guard<std::mutex> l(mu_);
    passes_.erase(plan.pass_of);
  }
  auto token = env_.store.Write([&](Conn& c) -> Result<std::string> {
    // The device holds its key and the password of today: its proofs count
    // again.
    if (!plan.retrust.empty()) {
      Status s = c.Exec("UPDATE devices SET proof_ok = 1 WHERE user_id = ? AND pubkey = ?",
                        {f.id, Arg::Blob(plan.retrust)});
      if (!s.ok()) return s;
    }
    return NewSession(c, f.id, env_.caps.sessions);
  });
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
    const std::string source = env_.peers.Of(*ctx);
    Result<std::string> phone = PhoneKey(req->phone());
    if (req->purpose() == "reset" && !phone.ok()) {
      // Looking for a number stored as typed tells whether it has an
      // account: counted as a reset try of the caller.
      if (!ResetTry(source)) return Status(Code::kResourceExhausted, kTooManyResets);
      phone = ResetKey(env_.store, req->phone());
    }
    if (!phone.ok()) return phone.status();
    bool deliver = true;
    if (req->purpose() == "reset") {
      // Same answers for an unknown phone, limits included: nobody learns
      // which phones have accounts.
      auto known = env_.store.Read([&](Conn& c) { return c.Exists("SELECT 1 FROM users WHERE phone_key = ?", {*phone}); });
      if (!known.ok()) return known.status();
      deliver = *known;
    }
    return env_.sms.Send(env_.store, *phone, req->purpose(), source, deliver, req->phone());
  });
}

grpc::ServerUnaryReactor* AuthService::ResetPassword(grpc::CallbackServerContext* ctx,
                                                     const v1::ResetPasswordRequest* req, v1::Empty*) {
  struct Account {
    std::string id, username;
  };
  auto account = std::make_shared<Account>();
  const std::string source = env_.peers.Of(*ctx);
  auto check = [this, req, account, source]() -> Status {
    if (req->new_password().empty()) return Invalid("new password is empty");
    if (Status s = CheckPassword("new password", req->new_password()); !s.ok()) return s;
    if (req->phone().empty() || req->code().empty() || req->code().size() > kMaxCode) return Invalid(kBadCode);
    // Every try counts before the phone is looked at, so numbers cannot be
    // probed past the limit either.
    if (!ResetTry(source)) return Status(Code::kResourceExhausted, kTooManyResets);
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
  auto reset = [this, req, account, source]() -> Status {
    const std::string& uid = account->id;
    auto hash = HashPassword(req->new_password());
    if (!hash.ok()) return hash.status();
    Status reset = env_.store.Write([&](Conn& c) -> Status {
      if (Status s = c.Exec("UPDATE users SET password_hash = ? WHERE id = ?", {*hash, uid}); !s.ok()) return s;
      // A device's proof stood for the old password's sessions; a device
      // proves again by logging in with the new one.
      if (Status s = c.Exec("UPDATE devices SET proof_ok = 0 WHERE user_id = ?", {uid}); !s.ok()) return s;
      // A reset ends every session that the old password opened.
      return c.Exec("DELETE FROM sessions WHERE user_id = ?", {uid});
    });
    if (!reset.ok()) return reset;
    // And every stream those sessions hold open. A stream still being
    // opened checks its session again after it is filed.
    for (auto& stream : env_.streams.Get(uid)) stream->EndSession();
    // The owner proved the phone: guesses at the old password no longer
    // hold the account back, and guesses from elsewhere after this cannot
    // hold her back on her network for the next hour.
    logins_.Clear(AccountKey(uid));
    std::lock_guard<std::mutex> l(mu_);
    const auto now = Clock::now();
    for (auto it = passes_.begin(); it != passes_.end();) {
      it = it->second.until <= now ? passes_.erase(it) : std::next(it);
    }
    passes_[uid] = Pass{SourcePrefix(source), now + kPassFor};
    return Status::Ok();
  };
  return RunCheckedHashing(ctx, env_, source, std::move(check), std::move(reset));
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
      auto standing = c.Int("SELECT count(*) FROM devices WHERE user_id = ? AND proof_ok = 1", {uid});
      if (!standing.ok()) return standing.status();
      const bool room = standing->value_or(0) < kMaxDevices;
      // The same key registered again by its user keeps its device id. A
      // session of today stands for the password of today: the device's
      // proofs count again, if there is room.
      auto existing = c.Text("SELECT id FROM devices WHERE user_id = ? AND pubkey = ?",
                             {uid, Arg::Blob(req->ed25519_pubkey())});
      if (!existing.ok()) return existing.status();
      if (existing->has_value()) {
        Status s = c.Exec(
            "UPDATE devices SET name = ?, platform = ?, push_token = ?, proof_ok = max(proof_ok, ?) WHERE id = ?",
            {req->device_name(), req->platform(), req->push_token(), room ? 1 : 0, **existing});
        if (!s.ok()) return s;
        return **existing;
      }
      if (!room) {
        return Status(Code::kResourceExhausted, "this account has " + std::to_string(kMaxDevices) +
                                                    " devices already; a password reset makes room for new ones");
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
