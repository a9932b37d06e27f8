/*
 * Each test runs in a fresh directory made by mkdtemp and removed afterwards, with XDG_DATA_HOME
 * pointed inside it. The config path sits three folders deep and none of them exist at first, so
 * Load sees a missing file and Save must create the folders.
 */
#include "desktop/internal/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/dataprotect/dataprotect.h"

namespace kelpa::config {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cfgtestXXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
    path_ = dir_ + "/kelpa/profiles/work/config.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    std::ofstream(path_) << text;
  }
  std::string Read() {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_, path_;
};

TEST_F(ConfigTest, MissingFileGivesEmptyRecordAndFirstSaveCreatesIt) {
  auto cfg = Config::Load(path_);
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  EXPECT_FALSE((*cfg)->Get().LoggedIn());
  ASSERT_TRUE((*cfg)->Save().ok());
  // Pins the key order, the two-space indent, {} for no shares and null for no avatar.
  EXPECT_EQ(Read(),
            "{\n  \"server_addr\": \"\",\n  \"server_cert_fp\": \"\",\n  \"user_id\": \"\",\n  \"token\": \"\",\n"
            "  \"device_id\": \"\",\n  \"device_name\": \"\",\n  \"fs_port\": 0,\n  \"shares\": {},\n"
            "  \"avatar\": null\n}");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(std::filesystem::path(path_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ((*cfg)->DeviceKeyPath(), dir_ + "/kelpa/profiles/work/device.key");
}

TEST_F(ConfigTest, ReadsKeysInAnyCaseAndNullShares) {
  // Both USER_ID and user_id are given, Token is capitalised, shares is null and one key is
  // unknown; "AAEC" is the base64 of bytes 0, 1, 2.
  Write(R"({"USER_ID":"u1","user_id":"u2","Token":"plain-token","fs_port":7000,"shares":null,)"
        R"("avatar":"AAEC","unknown":1})");
  auto cfg = Config::Load(path_);
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  ConfigData d = (*cfg)->Get();
  EXPECT_EQ(d.UserID, "u2");  // the exact match wins
  EXPECT_EQ(d.Token, "plain-token");
  EXPECT_EQ(d.FSPort, 7000);
  EXPECT_TRUE(d.Shares.empty());
  ASSERT_TRUE(d.Avatar.has_value());
  EXPECT_EQ(*d.Avatar, std::string("\0\1\2", 3));
  EXPECT_TRUE(d.LoggedIn());
}

TEST_F(ConfigTest, PlainTokenIsSealedFromTheNextSave) {
  Write(R"({"user_id":"u1","token":"plain-token"})");
  auto cfg = Config::Load(path_);
  ASSERT_TRUE(cfg.ok());
  // Only shares change, yet the save seals the token that was read in plain, and a fresh Load
  // opens it again.
  ASSERT_TRUE((*cfg)->Update([](ConfigData& d) { d.Shares["s1"] = "/srv/photos"; }).ok());
  std::string text = Read();
  EXPECT_EQ(text.find("plain-token"), std::string::npos);
  auto j = nlohmann::json::parse(text);
  EXPECT_TRUE(platform::IsSealed(j["token"].get<std::string>()));
  EXPECT_EQ(j["shares"]["s1"], "/srv/photos");
  auto again = Config::Load(path_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->Get().Token, "plain-token");
}

TEST_F(ConfigTest, BadFilesAreRefusedAndKept) {
  // A port as a string or as a float, a numeric user id, a non-string share value, base64 "AAE",
  // text that is not JSON and a top-level array: each must fail and leave the file exactly as
  // written.
  for (const char* text : {R"({"fs_port":"7000"})", R"({"fs_port":1.5})", R"({"user_id":5})",
                           R"({"shares":{"a":1}})", R"({"avatar":"AAE"})", "not json", "[1,2]"}) {
    Write(text);
    auto cfg = Config::Load(path_);
    EXPECT_FALSE(cfg.ok()) << text;
    EXPECT_EQ(Read(), text);
  }
}

TEST_F(ConfigTest, SaveReplacesTheFileWhole) {
  auto cfg = Config::Load(path_);
  ASSERT_TRUE(cfg.ok());
  ASSERT_TRUE((*cfg)->Update([](ConfigData& d) { d.UserID = "u1"; }).ok());
  // A save that cannot write leaves the old file in place.
  std::filesystem::create_directory(path_ + ".tmp");
  EXPECT_FALSE((*cfg)->Update([](ConfigData& d) { d.UserID = "u2"; }).ok());
  std::filesystem::remove(path_ + ".tmp");
  auto back = Config::Load(path_);
  ASSERT_TRUE(back.ok());
  // u2 lives only in the first record's memory; the file still holds the last value that was
  // saved.
  EXPECT_EQ((*back)->Get().UserID, "u1");
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
}

}  // namespace
}  // namespace kelpa::config
