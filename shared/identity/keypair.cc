/*
 * Reads, decodes, generates and stores an Ed25519 key pair kept as a JSON record whose "seed"
 * member is Base64 of the seed after platform::Seal. Decode runs that chain backwards: SeedText
 * pulls the member out, then Base64Decode and platform::Unseal recover the raw bytes, and FromSeed
 * derives the public key through OpenSSL, giving Private as the seed followed by the public key.
 * Save and LoadOrCreate both write through WriteFileAtomic, so the file at path is either the old
 * one or the whole new one.
 */
#include "shared/identity/keypair.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/configdir/configdir.h"
#include "platform/dataprotect/dataprotect.h"
#include "shared/base/base64.h"

namespace kelpa::identity {

namespace {

// Ed25519 sizes: the seed and the public key are 32 bytes each, and the 64-byte private form is
// the seed followed by the public key, as FromSeed builds it and Encode checks.
constexpr size_t kSeedLen = 32, kPublicLen = 32, kPrivateLen = 64;

std::string OpenSslError() {
  // Takes the oldest queued OpenSSL error and clears the rest, so a later call does not report a
  // stale one.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// "open PATH: no such file or directory", in the lower case the rest of our
// texts use.
Status OsError(const std::string& op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  // Lower-cases only the first letter, e.g. "No such file or directory" becomes "no such file or
  // directory".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  // ENOENT maps to kNotFound, the one code that LoadOrCreate treats as "no key yet".
  Code code = err == ENOENT ? Code::kNotFound : err == EACCES ? Code::kPermissionDenied : Code::kInternal;
  return Status(code, op + " " + path + ": " + text);
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OsError("open", path, errno);
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // Interrupted reads are retried; the loop ends only on end of file (n == 0) or a real error,
    // and fd is closed on both paths.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return OsError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

// The seed member of the key file; a missing member (or null) is empty.
Result<std::string> SeedText(const std::string& data) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    return Status(Code::kInvalidArgument, std::string("identity: parse key file: ") + e.what());
  }
  // A file holding just JSON null counts as a record with no seed.
  if (j.is_null()) return std::string();
  if (!j.is_object())
    return Status(Code::kInvalidArgument,
                  std::string("identity: parse key file: cannot read a JSON ") + j.type_name() + " as the key record");
  auto it = j.find("seed");
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string())
    return Status(Code::kInvalidArgument,
                  std::string("identity: parse key file: cannot read a JSON ") + it->type_name() + " as seed");
  return it->get<std::string>();
}

// Writes data to path through a temporary file in the same folder, so a
// reader never sees half a key. With replace false an existing file wins
// and EEXIST is returned as code kAlreadyExists.
Status WriteFileAtomic(const std::string& path, const std::string& data, bool replace) {
  std::string dir = platform::DirName(path);
  Status s = platform::MakeDirs(dir, 0700);
  if (!s.ok()) return s;
  std::string tmp = path + ".tmp-XXXXXX";
  // mkstemp replaces the six X's in place, so tmp holds the real file name after this call.
  int fd = mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return OsError("create", tmp, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      unlink(tmp.c_str());
      return OsError("write", tmp, err);
    }
    off += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) {
    int err = errno;
    close(fd);
    unlink(tmp.c_str());
    return OsError("sync", tmp, err);
  }
  close(fd);
  // rename overwrites an existing path atomically; link fails with EEXIST instead, which is how
  // replace false keeps a file made by another process.
  int rc = replace ? rename(tmp.c_str(), path.c_str()) : link(tmp.c_str(), path.c_str());
  // errno is saved here because the unlink below can change it.
  int err = errno;
  unlink(tmp.c_str());  // after rename this is a no-op
  if (rc != 0) {
    if (!replace && err == EEXIST) return Status(Code::kAlreadyExists, "create " + path + ": file exists");
    return OsError(replace ? "rename" : "link", path, err);
  }
  // Syncing the folder makes the new directory entry durable; a failure here is ignored, since the
  // file itself is already synced.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return Status::Ok();
}

Result<std::string> Encode(const KeyPair& kp) {
  // Only the size of Private is checked before its seed is sealed.
  if (kp.Private.size() != kPrivateLen) return Status(Code::kInvalidArgument, "identity: invalid private key size");
  auto sealed = platform::Seal(kp.Seed());
  if (!sealed.ok()) return sealed.status();
  return nlohmann::json{{"seed", Base64Encode(*sealed)}}.dump();
}

Status SaveMode(const KeyPair& kp, const std::string& path, bool replace) {
  auto text = Encode(kp);
  if (!text.ok()) return text.status();
  return WriteFileAtomic(path, *text, replace);
}

}  // namespace

KeyPair::~KeyPair() {
  // Wipes the seed half and the public half before the string's memory is released.
  if (!Private.empty()) OPENSSL_cleanse(Private.data(), Private.size());
}

Result<KeyPair> FromSeed(const std::string& seed) {
  if (seed.size() != kSeedLen)
    return Status(Code::kInvalidArgument, "identity: bad seed length " + std::to_string(seed.size()));
  // The unique_ptr frees the OpenSSL key on every return path below.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
                                   seed.size()),
      EVP_PKEY_free);
  if (!pkey) return Status(Code::kInternal, OpenSslError());
  KeyPair kp;
  kp.Public.resize(kPublicLen);
  size_t len = kPublicLen;
  // len is in and out: OpenSSL writes back the real length, and anything other than 32 is treated
  // as a failure.
  if (EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(kp.Public.data()), &len) != 1 ||
      len != kPublicLen)
    return Status(Code::kInternal, OpenSslError());
  // A 32-byte seed plus the 32-byte public key gives the 64-byte Private that Encode requires.
  kp.Private = seed + kp.Public;
  return kp;
}

Result<KeyPair> Generate() {
  std::string seed(kSeedLen, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), kSeedLen) != 1)
    return Status(Code::kInternal, "generate ed25519 key: " + OpenSslError());
  auto kp = FromSeed(seed);
  // Wipes the local copy of the seed whether or not FromSeed succeeded.
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!kp.ok()) return kp.status().Wrap("generate ed25519 key");
  return kp;
}

Result<KeyPair> Load(const std::string& path) {
  auto data = ReadFile(path);
  if (!data.ok()) return data.status();
  return Decode(*data);
}

Result<KeyPair> Decode(const std::string& data) {
  auto text = SeedText(data);
  if (!text.ok()) return text.status();
  auto raw = Base64Decode(*text);
  if (!raw.ok()) return raw.status().Wrap("identity: decode seed");
  auto seed = platform::Unseal(*raw);  // a plain seed passes through
  if (!seed.ok()) return seed.status();
  auto kp = FromSeed(*seed);
  // The unsealed seed is wiped even when FromSeed failed.
  OPENSSL_cleanse(seed->data(), seed->size());
  return kp;
}

Status Save(const KeyPair& kp, const std::string& path) { return SaveMode(kp, path, true); }

Result<std::string> SetAside(const std::string& path) {
  // Tries path.unreadable, then path.unreadable-2 up to -999; RENAME_NOREPLACE fails with EEXIST
  // on a taken name, so no earlier set-aside file is overwritten.
  for (int n = 1; n < 1000; ++n) {
    std::string to = path + ".unreadable" + (n == 1 ? "" : "-" + std::to_string(n));
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno != EEXIST) return OsError("rename", path, errno);
  }
  return Status(Code::kAlreadyExists, "rename " + path + ": every name for the old key is taken");
}

Result<KeyPair> LoadOrCreate(const std::string& path) {
  auto kp = Load(path);
  // Any load error other than kNotFound, such as a parse failure, is returned as it is rather than
  // replaced by a fresh key.
  if (kp.ok() || kp.status().code() != Code::kNotFound) return kp;
  auto fresh = Generate();
  if (!fresh.ok()) return fresh.status();
  // With replace false the new file is linked in only if nothing exists at path yet.
  Status s = SaveMode(*fresh, path, false);
  // Another process made the file meanwhile: use its key, never replace it.
  if (s.code() == Code::kAlreadyExists) return Load(path);
  if (!s.ok()) return s;
  return fresh;
}

}  // namespace kelpa::identity
