/*
 * Tests the device key file from end to end: derivation from a seed, first-run creation by
 * LoadOrCreate, the sealed compact JSON that Save writes, the failures that must leave a bad file
 * as it was, and SetAside's numbered renames. SetUp gives each test a fresh directory from mkdtemp
 * and points XDG_DATA_HOME inside it, so anything that reads that variable during a test looks
 * there. TearDown removes the directory. Files are written and read back byte for byte through the
 * fixture helpers, and modes are compared with only the permission bits kept.
 */
#include "shared/identity/keypair.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/dataprotect/dataprotect.h"
#include "shared/base/base64.h"

namespace kelpa::identity {
namespace {

// Turns pairs of hex digits into bytes, so "9d61" gives the bytes 0x9d and 0x61. The i + 1 < size
// bound drops a trailing odd digit.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

class KeyPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so tmpl must be a writable array and not a literal.
    // Its result is copied into dir_ before tmpl goes out of scope.
    char tmpl[] = "/tmp/identitytestXXXXXX";
    dir_ = mkdtemp(tmpl);
    // The final 1 overwrites any XDG_DATA_HOME inherited from the test's environment.
    setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }
  std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Masking st_mode with 0777 drops the file-type bits, so the result compares directly with 0600
  // or 0700.
  unsigned Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  std::string dir_;
};

// RFC 8032, test 1.
const char kSeedHex[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char kPublicHex[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST_F(KeyPairTest, DerivesThePublicKeyAsRfc8032) {
  auto kp = FromSeed(Unhex(kSeedHex));
  ASSERT_TRUE(kp.ok());
  EXPECT_EQ(kp->Public, Unhex(kPublicHex));
  EXPECT_EQ(kp->Private, Unhex(kSeedHex) + Unhex(kPublicHex));
  EXPECT_EQ(kp->Seed(), Unhex(kSeedHex));
}

TEST_F(KeyPairTest, CreatesOnceThenLoadsTheSameKey) {
  // Neither folder above the key exists yet, so this also checks that Save creates both with mode
  // 0700.
  std::string path = Path("profiles/alice/device.key");
  auto first = LoadOrCreate(path);
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(first->Public.size(), 32u);
  EXPECT_EQ(first->Private.size(), 64u);
  // Private holds the seed followed by the public key, so its second 32 bytes must equal Public.
  EXPECT_EQ(first->Private.substr(32), first->Public);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(Path("profiles/alice")), 0700u);
  EXPECT_EQ(Mode(Path("profiles")), 0700u);

  // Compact JSON, one member, the seed sealed and not readable as plain.
  std::string text = ReadFile(path);
  auto j = nlohmann::json::parse(text);
  // dump() with no indent gives nlohmann's compact form, so equality shows the file holds no
  // spaces or newlines.
  EXPECT_EQ(text, j.dump());
  ASSERT_EQ(j.size(), 1u);
  auto raw = Base64Decode(j["seed"].get<std::string>());
  ASSERT_TRUE(raw.ok());
  EXPECT_TRUE(platform::IsSealed(*raw));
  // If the seed were stored unsealed, its plain Base64 would appear in the file.
  EXPECT_EQ(text.find(Base64Encode(first->Seed())), std::string::npos);

  auto second = LoadOrCreate(path);
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_EQ(second->Public, first->Public);
  EXPECT_EQ(second->Private, first->Private);
  // The second call only loads: the file's bytes are unchanged, so nothing was regenerated or
  // rewritten.
  EXPECT_EQ(ReadFile(path), text);
}

TEST_F(KeyPairTest, GeneratesDistinctKeys) {
  auto a = Generate(), b = Generate();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->Public, b->Public);
}

TEST_F(KeyPairTest, BadFilesFailAndKeepTheirContent) {
  // 31 bytes is one short of a seed, so Base64 decoding succeeds and the length check reports 31.
  std::string seed31 = Base64Encode(std::string(31, 'x'));
  std::string plain = Base64Encode(Unhex(kSeedHex));
  // The sealing prefix sends this down the unseal path, where it fails. The expected message is
  // the sealing layer's own text, returned without an identity prefix.
  std::string sealed_garbage = Base64Encode(std::string(platform::kSealedPrefix) + "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  struct Case { std::string content, want; bool prefix; };
  // An empty seed and a missing member both end as a zero-length seed and share one message. Parse
  // failures are matched by prefix only, because the JSON library's own wording follows it.
  const Case cases[] = {
      {R"({"seed":""})", "identity: bad seed length 0", false},
      {R"({})", "identity: bad seed length 0", false},
      {R"({"seed":")" + seed31 + R"("})", "identity: bad seed length 31", false},
      {"this is not json", "identity: parse key file: [json.exception.parse_error", true},
      {R"(["seed"])", "identity: parse key file: ", true},
      {R"({"seed":42})", "identity: parse key file: ", true},
      {R"({"seed":")" + plain.substr(0, 43) + R"("})", "identity: decode seed: illegal base64 data at input byte 40", false},
      {R"({"seed":")" + sealed_garbage + R"("})", "unprotect: the data is invalid", false},
  };
  for (const Case& c : cases) {
    std::string path = Path("device.key");
    WriteFile(path, c.content);
    // Each case runs through both entry points. LoadOrCreate must pass Load's failure on rather
    // than treat a broken file as absent and generate over it.
    for (auto* fn : {&Load, &LoadOrCreate}) {
      auto kp = fn(path);
      ASSERT_FALSE(kp.ok()) << c.content;
      // rfind(want, 0) == 0 holds exactly when the message starts with want.
      if (c.prefix)
        EXPECT_EQ(kp.status().message().rfind(c.want, 0), 0u) << kp.status().message();
      else
        EXPECT_EQ(kp.status().message(), c.want) << c.content;
    }
    // The check comes after both calls, so it shows that neither of them rewrote or removed the
    // file.
    EXPECT_EQ(ReadFile(path), c.content);
  }
}

TEST_F(KeyPairTest, ReadsAPlainSeedAndStoresNewFilesSealed) {
  std::string path = Path("device.key");
  // A seed stored as plain Base64, without sealing. Load still accepts it and derives the expected
  // public key.
  std::string old = R"({"seed":")" + Base64Encode(Unhex(kSeedHex)) + R"("})";
  WriteFile(path, old);
  auto kp = LoadOrCreate(path);
  ASSERT_TRUE(kp.ok()) << kp.status().message();
  EXPECT_EQ(kp->Public, Unhex(kPublicHex));
  // Loading a plain seed does not reseal it in place: the file keeps the bytes it was written
  // with.
  EXPECT_EQ(ReadFile(path), old);

  std::string other = Path("other/device.key");
  // Writing the same pair to a new path stores a sealed seed, which Load then reads back to the
  // same public key.
  ASSERT_TRUE(Save(*kp, other).ok());
  auto raw = Base64Decode(nlohmann::json::parse(ReadFile(other))["seed"].get<std::string>());
  ASSERT_TRUE(raw.ok());
  EXPECT_TRUE(platform::IsSealed(*raw));
  auto back = Load(other);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(back->Public, kp->Public);
}

TEST_F(KeyPairTest, SaveReplacesWithAPrivateFile) {
  std::string path = Path("device.key");
  // Starting from a wider 0644 file shows that the replacement ends at 0600 and does not inherit
  // the old mode.
  WriteFile(path, "old");
  chmod(path.c_str(), 0644);
  auto kp = Generate();
  ASSERT_TRUE(kp.ok());
  ASSERT_TRUE(Save(*kp, path).ok());
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Load(path)->Public, kp->Public);
  // No temporary file is left beside it.
  int files = 0;
  // Only regular files count, so a data folder made under XDG_DATA_HOME does not affect the total.
  for (auto& e : std::filesystem::directory_iterator(dir_)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST_F(KeyPairTest, SaveRefusesAWrongPrivateKey) {
  KeyPair kp;
  // Public is left empty. The 63-byte Private alone causes the refusal, and no file is created.
  kp.Private = std::string(63, 'k');
  std::string path = Path("device.key");
  EXPECT_EQ(Save(kp, path).message(), "identity: invalid private key size");
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A key file set aside keeps its bytes under a name of its own; nothing
// set aside earlier is replaced.
TEST_F(KeyPairTest, SetAsideKeepsEveryOldFile) {
  const std::string path = Path("device.key");
  // Each round recreates the key with distinct content and sets it aside. The first round takes
  // the bare .unreadable name; rounds two and three take -2 and -3 because the earlier names are
  // taken.
  for (int i = 1; i <= 3; ++i) {
    WriteFile(path, "key " + std::to_string(i));
    auto to = SetAside(path);
    ASSERT_TRUE(to.ok()) << to.status().message();
    EXPECT_EQ(*to, path + (i == 1 ? ".unreadable" : ".unreadable-" + std::to_string(i)));
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(ReadFile(path + (i == 1 ? ".unreadable" : ".unreadable-" + std::to_string(i))), "key " + std::to_string(i));
  // With nothing at PATH there is nothing to move, and the failure keeps the not-found code.
  auto missing = SetAside(path);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().code(), Code::kNotFound);
}

TEST_F(KeyPairTest, MissingAndUnreadableFiles) {
  std::string path = Path("none/device.key");
  auto missing = Load(path);
  EXPECT_EQ(missing.status().code(), Code::kNotFound);
  EXPECT_EQ(missing.status().message(), "open " + path + ": no such file or directory");

  // A folder in the key's place is not "missing": nothing is made.
  std::string dir = Path("keydir");
  std::filesystem::create_directory(dir);
  // LoadOrCreate generates only on kNotFound. Reading a directory fails differently, so that error
  // is returned and nothing is written inside the folder.
  auto r = LoadOrCreate(dir);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "read " + dir + ": is a directory");
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

}  // namespace
}  // namespace kelpa::identity
