// Trust on first use of the server's certificate, through a real agent.
#include <gtest/gtest.h>

#include <fstream>

#include "server/certs.h"
#include "tests/support/e2e.h"

namespace kelpa::testing {
namespace {

const char kChanged[] = "control: server certificate changed (possible MITM); clear server_cert_fp to re-pin";

std::string Fingerprint(const TestServer& srv) {
  auto fp = server::CertFingerprint(ReadFile(srv.data_dir() + "/server.crt"));
  EXPECT_TRUE(fp.ok());
  return fp.ok() ? *fp : "";
}

TEST(TrustTest, PinsOnFirstUseRefusesAChangedCertificateAndRepinsWhenCleared) {
  TempDir dirs;
  User a;
  std::string first_fp;
  {
    auto srv = StartBuiltInServer(dirs / "first");
    ASSERT_TRUE(srv.ok()) << srv.status().message();
    first_fp = Fingerprint(**srv);
    EXPECT_EQ(a.ConfigFile().value("server_cert_fp", ""), "");
    ASSERT_TRUE(a.Register(**srv, "alice").ok());
    EXPECT_EQ(a.ConfigFile()["server_cert_fp"], first_fp);
    ASSERT_EQ(a.Ok("Start"), nlohmann::json::object());
    EXPECT_EQ(a.Ok("GetMyProfile")["username"], "alice");
  }

  // Another server (a new data folder: a new certificate) on the same address.
  auto srv = StartBuiltInServer(dirs / "second");
  ASSERT_TRUE(srv.ok()) << srv.status().message();
  std::string second_fp = Fingerprint(**srv);
  ASSERT_NE(first_fp, second_fp);
  ASSERT_TRUE(WaitUntil(20000, [&] { return a.Err("GetMyProfile").find(kChanged) != std::string::npos; }));
  for (const char* method : {"GetMyProfile", "ListFriends", "ListMyShares", "ListGroups"}) {
    std::string err = a.Err(method);
    EXPECT_EQ(err.rfind("rpc error: code = Unavailable desc = ", 0), 0u) << err;
    EXPECT_NE(err.find(kChanged), std::string::npos) << method << ": " << err;
  }
  // New clients (login, verification codes) are refused the same way.
  EXPECT_NE(a.Err("Login", {{"username", "alice"}, {"password", a.password}}).find(kChanged), std::string::npos);
  EXPECT_NE(a.Err("SendSmsCode", {{"phone", "+86 100"}, {"purpose", "register"}}).find(kChanged), std::string::npos);
  EXPECT_EQ(a.ConfigFile()["server_cert_fp"], first_fp);

  // The user clears the pin; the next connection pins the new certificate.
  a.agent().process().Signal(SIGTERM);
  nlohmann::json cfg = a.ConfigFile();
  cfg["server_cert_fp"] = "";
  std::ofstream(a.ConfigPath(), std::ios::trunc) << cfg.dump();
  ASSERT_TRUE(a.RestartAgent());
  ASSERT_TRUE(a.Register(**srv, "alice").ok());
  EXPECT_EQ(a.ConfigFile()["server_cert_fp"], second_fp);
  EXPECT_EQ(a.Ok("Start"), nlohmann::json::object());
  EXPECT_EQ(a.Ok("GetMyProfile")["username"], "alice");
}

}  // namespace
}  // namespace kelpa::testing
