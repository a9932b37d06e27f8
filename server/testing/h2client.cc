#include "server/testing/h2client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace kelpa::testing {

namespace {

// The client connection preface that HTTP/2 requires before any frame.
constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

void Put24(std::string& s, uint32_t v) {
  s += static_cast<char>(v >> 16);
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v);
}
void Put32(std::string& s, uint32_t v) {
  s += static_cast<char>(v >> 24);
  Put24(s, v);
}
uint32_t Get(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; i++) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// An HPACK integer with an n-bit prefix whose high bits are `high`.
void PutInt(std::string& s, uint8_t high, int n, uint32_t v) {
  // Example with n=4 and v=20: max is 15, so the first byte is high|15 and the next is 5. With
  // v=15, the bytes are high|15 then 0.
  uint32_t max = (1u << n) - 1;
  if (v < max) {
    s += static_cast<char>(high | v);
    return;
  }
  s += static_cast<char>(high | max);
  v -= max;
  while (v >= 128) {
    s += static_cast<char>(0x80 | (v & 0x7f));
    v >>= 7;
  }
  s += static_cast<char>(v);
}
void PutString(std::string& s, std::string_view v) {
  // A high bit of 0 means the string is sent raw, not Huffman-coded.
  PutInt(s, 0, 7, static_cast<uint32_t>(v.size()));
  s.append(v);
}
// A literal header field without indexing, its name from the static table
// (index > 0) or given.
void PutField(std::string& s, uint32_t index, std::string_view name, std::string_view value) {
  // The 0000 prefix marks a literal that is not added to the dynamic table. Index 0 means the name
  // follows as a string.
  PutInt(s, 0, 4, index);
  if (index == 0) PutString(s, name);
  PutString(s, value);
}

}  // namespace

Result<std::unique_ptr<H2Client>> H2Client::Dial(const std::string& from, int port, bool preface,
                                                 const std::vector<std::pair<uint16_t, uint32_t>>& settings) {
  return DialAs(nullptr, nullptr, from, port, preface, settings);
}

Result<std::unique_ptr<H2Client>> H2Client::DialAs(X509* cert, EVP_PKEY* key, const std::string& from, int port,
                                                   bool preface,
                                                   const std::vector<std::pair<uint16_t, uint32_t>>& settings) {
  // A write after the server cut the connection must fail, not end the test.
  static const bool pipeIgnored = (::signal(SIGPIPE, SIG_IGN), true);
  (void)pipeIgnored;
  std::unique_ptr<H2Client> c(new H2Client);
  c->fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->fd_ < 0) return Status(Code::kUnavailable, "socket failed");
  timeval tv{5, 0};
  // Five-second limits make a silent server fail the read or write instead of hanging the test.
  setsockopt(c->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(c->fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  // Binding the source address lets a test appear as different IPv4 peers, all connecting to
  // 127.0.0.1.
  inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  dst.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(c->fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(c->fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    return Status(Code::kUnavailable, "connect from " + from + " failed");
  }
  c->ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(c->ctx_, TLS1_3_VERSION);
  static const unsigned char kH2[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(c->ctx_, kH2, sizeof kH2);
  // The server's certificate is not checked, so a test server may present any certificate.
  SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_NONE, nullptr);
  if (cert && (SSL_CTX_use_certificate(c->ctx_, cert) != 1 || SSL_CTX_use_PrivateKey(c->ctx_, key) != 1))
    return Status(Code::kInvalidArgument, "client certificate refused");
  c->ssl_ = SSL_new(c->ctx_);
  SSL_set_fd(c->ssl_, c->fd_);
  if (SSL_connect(c->ssl_) != 1) return Status(Code::kUnavailable, "TLS handshake from " + from + " failed");
  // Without the preface, the test sends its own first bytes.
  if (!preface) return c;
  std::string s;
  // Each setting is six bytes: a 16-bit id then a 32-bit value, as SETTINGS requires.
  for (auto [id, v] : settings) {
    s += static_cast<char>(id >> 8);
    s += static_cast<char>(id);
    Put32(s, v);
  }
  // The preface and SETTINGS frame go out in a single write.
  if (Status st = c->SendAll(kPreface + Encode(kSettings, 0, 0, s)); !st.ok()) return st;
  return c;
}

H2Client::~H2Client() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) close(fd_);
}

std::string H2Client::Encode(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  Put24(f, static_cast<uint32_t>(payload.size()));
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  // The reserved top bit of the stream id is cleared.
  Put32(f, stream & 0x7fffffff);
  f.append(payload);
  return f;
}

Status H2Client::Send(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  return SendAll(Encode(type, flags, stream, payload));
}

Status H2Client::SendAll(const std::string& frames) {
  size_t off = 0;
  while (off < frames.size()) {
    // SSL_write may write only part; any failure counts as the connection ending.
    int n = SSL_write(ssl_, frames.data() + off, static_cast<int>(frames.size() - off));
    if (n <= 0) return Status(Code::kUnavailable, "connection ended while writing");
    off += static_cast<size_t>(n);
  }
  return Status::Ok();
}

Result<std::optional<H2Client::Frame>> H2Client::Read(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // A whole frame already buffered is returned before any read, even after the deadline has
    // passed.
    if (in_.size() >= 9) {
      uint32_t len = Get(in_, 0, 3);
      if (in_.size() >= 9 + len) {
        Frame f{static_cast<uint8_t>(in_[3]), static_cast<uint8_t>(in_[4]), Get(in_, 5, 4) & 0x7fffffff,
                in_.substr(9, len)};
        in_.erase(0, 9 + len);
        return std::optional<Frame>(std::move(f));
      }
    }
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    // Bytes that SSL has already decrypted are invisible to poll, so poll only when none are
    // pending.
    if (SSL_pending(ssl_) == 0) {
      if (left <= 0) return std::optional<Frame>();
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, left) == 0) return std::optional<Frame>();
    }
    char buf[16384];
    int n = SSL_read(ssl_, buf, sizeof buf);
    // A closed connection or failed read is an error, unlike a timeout, which returns an empty
    // optional.
    if (n <= 0) return Status(Code::kUnavailable, "connection ended");
    in_.append(buf, static_cast<size_t>(n));
  }
}

bool H2Client::EndsWithin(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    auto f = Read(left);
    // Frames read meanwhile are discarded; only a failed Read counts as the connection ending.
    if (!f.ok()) return true;
  }
}

std::string H2Client::Request(const std::string& path, const std::string& token) {
  std::string b;
  b += static_cast<char>(0x83);  // :method POST
  b += static_cast<char>(0x86);  // :scheme http
  PutField(b, 4, "", path);      // :path
  PutField(b, 1, "", "kelpa");   // :authority
  // Static index 31 is content-type. gRPC over HTTP/2 requires te: trailers.
  PutField(b, 31, "", "application/grpc");
  PutField(b, 0, "te", "trailers");
  // An empty token leaves out the authorization field.
  if (!token.empty()) PutField(b, 23, "", "Bearer " + token);  // authorization
  return b;
}

std::string H2Client::Request(const std::string& path, const std::string& name, const std::string& value) {
  std::string b = Request(path, "");
  // The extra field follows the base fields, which carry no authorization.
  PutField(b, 0, name, value);
  return b;
}

std::string H2Client::GrpcMessage(std::string_view proto) {
  std::string m(1, '\0');
  // gRPC's prefix is a zero compressed flag then the length in 4 bytes. A 3-byte message becomes
  // 00 00 00 00 03 followed by its bytes.
  Put32(m, static_cast<uint32_t>(proto.size()));
  m.append(proto);
  return m;
}

std::optional<uint32_t> H2Client::Setting(const std::string& payload, uint16_t id) {
  // Returns the value of the first entry with id; a trailing partial entry is ignored.
  for (size_t at = 0; at + 6 <= payload.size(); at += 6) {
    if (Get(payload, at, 2) == id) return Get(payload, at + 2, 4);
  }
  return std::nullopt;
}

}  // namespace kelpa::testing
