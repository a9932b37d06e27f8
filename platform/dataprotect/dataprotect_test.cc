#include "platform/dataprotect/dataprotect.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

namespace kelpa::platform {
namespace {

class DataProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dptestXXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(DataProtectTest, SealsAndOpensWithAPrivateKeyFile) {
  auto sealed = Seal("secret-token");
  ASSERT_TRUE(sealed.ok()) << sealed.status().message();
  EXPECT_TRUE(IsSealed(*sealed));
  EXPECT_EQ(sealed->find("secret-token"), std::string::npos);
  auto plain = Unseal(*sealed);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "secret-token");

  struct stat st;
  ASSERT_EQ(stat((dir_ + "/kelpa/user.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/kelpa").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DataProtectTest, PlainValuesPassThrough) {
  for (std::string v : {"", "abc123", "AAECAwQ=", "0123456789abcdef"}) {
    EXPECT_FALSE(IsSealed(v));
    auto out = Unseal(v);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, v);
  }
}

TEST_F(DataProtectTest, TamperedValueIsRefused) {
  auto sealed = Seal("x");
  ASSERT_TRUE(sealed.ok());
  std::string bad = *sealed;
  bad[bad.size() - 3] = bad[bad.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(Unseal(bad).ok());
  EXPECT_FALSE(Unseal(std::string(kSealedPrefix) + "!!").ok());
}

}  // namespace
}  // namespace kelpa::platform
