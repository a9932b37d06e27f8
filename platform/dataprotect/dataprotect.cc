/*
 * Seals secrets with AES-256-GCM under a random 32-byte per-user key kept in a file. The sealed
 * text is the prefix followed by Base64 of a 12-byte nonce, the ciphertext and a 16-byte tag.
 * UserKey loads the key, or creates it so that processes racing to create it all end up using one
 * file, and caches it per path under a mutex. Unseal passes unprefixed text through, and a failed
 * decryption or tag check comes back as kDataLoss.
 */
#include "platform/dataprotect/dataprotect.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/configdir/configdir.h"
#include "shared/base/base64.h"

namespace kelpa::platform {

namespace {

constexpr size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;

Result<std::string> ReadKeyFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file is kNotFound so UserKey knows to create one; other open errors stop it.
  if (fd < 0) return Status(errno == ENOENT ? Code::kNotFound : Code::kInternal,
                            "open " + path + ": " + std::strerror(errno));
  std::string key(kKeyLen, '\0');
  ssize_t n = read(fd, key.data(), kKeyLen);
  close(fd);
  // Only the first 32 bytes are read; a shorter file counts as damaged.
  if (n != static_cast<ssize_t>(kKeyLen)) return Status::Error("user key " + path + " is damaged");
  return key;
}

// Loads the per-user key, creating it (0600, folder 0700) on first use.
Result<std::string> UserKey() {
  // The cache is keyed by path, so a changed XDG_DATA_HOME loads or creates the key found there.
  static std::mutex mu;
  static std::string cached_path, cached;
  std::lock_guard<std::mutex> l(mu);
  auto path = UserKeyPath();
  if (!path.ok()) return path.status();
  if (!cached.empty() && cached_path == *path) return cached;
  cached_path = *path;
  auto existing = ReadKeyFile(*path);
  if (existing.ok()) return cached = *existing;
  // A damaged or unreadable key is reported rather than replaced, so values sealed under it are
  // not orphaned.
  if (existing.status().code() != Code::kNotFound) return existing.status();

  Status s = MakeDirs(DirName(*path), 0700);
  if (!s.ok()) return s;
  std::string key(kKeyLen, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeyLen) != 1)
    return Status::Error("random source failed");
  // A temporary file of our own, then link(): it never replaces a key that
  // another process put there first, and then every process uses that one.
  std::string tmp = *path + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Status::Error("create " + *path + ": " + std::strerror(errno));
  bool ok = fchmod(fd, 0600) == 0 && write(fd, key.data(), kKeyLen) == static_cast<ssize_t>(kKeyLen) &&
            fsync(fd) == 0;
  close(fd);
  // link fails with EEXIST when another process's key got there first; errno is saved before
  // unlink can change it.
  int linked = ok ? link(tmp.c_str(), path->c_str()) : -1;
  int err = errno;
  // The temporary name is always removed; after a successful link the key stays under its real
  // name.
  unlink(tmp.c_str());
  if (linked == 0) return cached = key;
  if (!ok || err != EEXIST) return Status::Error("write user key " + *path + ": " + std::strerror(err));
  // Losing the race means adopting the winner's key from disk, never our own.
  auto theirs = ReadKeyFile(*path);
  if (theirs.ok()) return cached = *theirs;
  return theirs.status();
}

// Frees the OpenSSL context on every return path.
struct CipherCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

Result<std::string> UserKeyPath() {
  auto d = UserDataDir();
  if (!d.ok()) return d.status();
  return JoinPath(JoinPath(*d, "kelpa"), "user.key");
}

bool IsSealed(const std::string& text) { return text.rfind(kSealedPrefix, 0) == 0; }

Result<std::string> Seal(const std::string& plain) {
  auto key = UserKey();
  if (!key.ok()) return key.status().Wrap("protect");
  std::string nonce(kNonceLen, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), kNonceLen) != 1)
    return Status::Error("protect: random source failed");
  CipherCtx ctx;
  // GCM adds no padding, so the ciphertext is as long as the plaintext: "x" seals to 12+1+16 = 29
  // bytes before encoding.
  std::string out(plain.size(), '\0');
  int len = 0;
  auto* k = reinterpret_cast<const unsigned char*>(key->data());
  auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  if (EVP_EncryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, k, iv) != 1 ||
      EVP_EncryptUpdate(ctx.c, reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1)
    return Status::Error("protect: encryption failed");
  int fin = 0;
  std::string tag(kTagLen, '\0');
  // Final writes nothing in GCM; the tag can only be read after it.
  if (EVP_EncryptFinal_ex(ctx.c, nullptr, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_GET_TAG, kTagLen, tag.data()) != 1)
    return Status::Error("protect: encryption failed");
  return std::string(kSealedPrefix) + Base64Encode(nonce + out + tag);
}

Result<std::string> Unseal(const std::string& text) {
  if (!IsSealed(text)) return text;
  auto raw = Base64Decode(text.substr(std::strlen(kSealedPrefix)));
  if (!raw.ok()) return raw.status().Wrap("unprotect");
  // Anything under 28 bytes cannot hold a nonce and tag; an empty secret seals to exactly 28.
  if (raw->size() < kNonceLen + kTagLen) return Status::Error("unprotect: sealed value too short");
  auto key = UserKey();
  if (!key.ok()) return key.status().Wrap("unprotect");
  std::string nonce = raw->substr(0, kNonceLen);
  std::string tag = raw->substr(raw->size() - kTagLen);
  std::string ct = raw->substr(kNonceLen, raw->size() - kNonceLen - kTagLen);
  CipherCtx ctx;
  std::string out(ct.size(), '\0');
  int len = 0, fin = 0;
  auto* k = reinterpret_cast<const unsigned char*>(key->data());
  auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  // The expected tag must be set before Final, which checks it. A wrong key or altered bytes both
  // end as kDataLoss, while Base64 or key-loading failures keep their own codes.
  if (EVP_DecryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, k, iv) != 1 ||
      EVP_DecryptUpdate(ctx.c, reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(ct.data()), static_cast<int>(ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.c, nullptr, &fin) != 1)
    return Status(Code::kDataLoss, "unprotect: the data is invalid");
  return out;
}

}  // namespace kelpa::platform
