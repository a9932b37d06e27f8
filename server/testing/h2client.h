// A raw HTTP/2 client over TLS 1.3 for tests and benchmarks that must send
// what no gRPC client would: frames in any order and number, from a chosen
// loopback source address. Every socket call is bounded by a timeout.
//
//   auto c = H2Client::Dial("127.0.1.1", port);     // preface and SETTINGS sent
//   c->Send(H2Client::kHeaders, H2Client::kEndHeaders, 1, H2Client::Request("/kelpa.v1.AuthService/Login", ""));
//   auto f = c->Read(2000);                          // the next frame, or none
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/base/status.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace kelpa::testing {

class H2Client {
 public:
  enum : uint8_t { kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoAway = 7, kContinuation = 9 };
  enum : uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4 };
  enum : uint16_t { kMaxConcurrentStreams = 3, kInitialWindowSize = 4 };

  struct Frame {
    uint8_t type = 0, flags = 0;
    uint32_t stream = 0;
    std::string payload;
  };

  // Connects from `from` to 127.0.0.1:port and finishes the TLS handshake;
  // with `preface`, also sends the HTTP/2 preface and a SETTINGS frame with
  // `settings`.
  static Result<std::unique_ptr<H2Client>> Dial(const std::string& from, int port, bool preface = true,
                                                const std::vector<std::pair<uint16_t, uint32_t>>& settings = {});
  // The same, presenting a client certificate in the handshake.
  static Result<std::unique_ptr<H2Client>> DialAs(X509* cert, EVP_PKEY* key, const std::string& from, int port,
                                                  bool preface = true,
                                                  const std::vector<std::pair<uint16_t, uint32_t>>& settings = {});
  ~H2Client();

  Status Send(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);
  // Several frames in one write.
  Status SendAll(const std::string& frames);
  static std::string Encode(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);
  // The next frame; none when nothing came within timeout_ms; an error when
  // the connection ended.
  Result<std::optional<Frame>> Read(int timeout_ms);
  // Reads (and drops) frames until the server ends the connection; whether
  // it did within timeout_ms.
  bool EndsWithin(int timeout_ms);

  // A request header block (HPACK, literals only) for a gRPC call of path,
  // with "authorization: Bearer TOKEN" when a token is given.
  static std::string Request(const std::string& path, const std::string& token);
  // The same with one more header (a literal name and value) in place of
  // authorization.
  static std::string Request(const std::string& path, const std::string& name, const std::string& value);
  // A serialized message in gRPC's length-prefixed framing.
  static std::string GrpcMessage(std::string_view proto);
  // The value of a setting in a SETTINGS payload.
  static std::optional<uint32_t> Setting(const std::string& payload, uint16_t id);

 private:
  H2Client() = default;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string in_;  // read but not yet returned
};

}  // namespace kelpa::testing
