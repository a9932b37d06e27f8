// The programs people run behave on a mounted share as on a local folder:
// each case runs in a local folder first, then on Bob's mount of Alice's
// share (two real agents, a real kelpa-server, FUSE over the direct path).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e_share/share_env.h"

namespace kelpa::testing {
namespace {

namespace fs = std::filesystem;

// Each script runs with its own empty folder as the working directory and
// must end with status 0.
struct Case {
  const char* name;
  const char* script;
};

const Case kCases[] = {
    {"unlinked while open: read, write, fstat, ftruncate", R"sh(python3 - <<'EOF'
import os
fd = os.open("f", os.O_RDWR | os.O_CREAT, 0o644)
os.write(fd, b"x" * 5000)
os.unlink("f")
assert not os.path.exists("f")
assert os.pread(fd, 10, 0) == b"x" * 10
os.pwrite(fd, b"y" * (1 << 20), 5000)
assert os.fstat(fd).st_size == 5000 + (1 << 20), os.fstat(fd).st_size
os.ftruncate(fd, 0)
assert os.fstat(fd).st_size == 0
os.pwrite(fd, b"end", 0)
os.fsync(fd)
assert os.pread(fd, 100, 0) == b"end"
os.close(fd)
EOF)sh"},
    {"renamed over while open", R"sh(python3 - <<'EOF'
import os
with open("f", "wb") as f:
    f.write(b"old " * 1000)
old = open("f", "rb")
with open("f.new", "wb") as f:
    f.write(b"new")
os.rename("f.new", "f")
assert old.read() == b"old " * 1000
assert os.fstat(old.fileno()).st_size == 4000
old.close()
assert open("f", "rb").read() == b"new"
EOF)sh"},
    {"python temporary files", R"sh(python3 - <<'EOF'
import os, tempfile
with tempfile.TemporaryFile(dir=".") as t:
    t.write(b"t" * 100000)
    t.seek(0)
    assert t.read() == b"t" * 100000
    t.truncate(10)
    assert os.fstat(t.fileno()).st_size == 10
with tempfile.NamedTemporaryFile(dir=".") as t:
    t.write(b"named")
    t.flush()
    assert open(t.name, "rb").read() == b"named"
with tempfile.SpooledTemporaryFile(max_size=10, dir=".") as t:
    t.write(b"spilled over to disk")
    t.seek(0)
    assert t.read() == b"spilled over to disk"
assert [n for n in os.listdir(".")] == [], os.listdir(".")
EOF)sh"},
    {"atomic save x20", R"sh(python3 - <<'EOF'
import os
for i in range(20):
    with open("doc.tmp", "wb") as f:
        f.write(("version %d\n" % i).encode() * (i + 1))
        f.flush()
        os.fsync(f.fileno())
    os.rename("doc.tmp", "doc")
    assert open("doc", "rb").read() == ("version %d\n" % i).encode() * (i + 1)
assert sorted(os.listdir(".")) == ["doc"]
EOF)sh"},
    {"git init, add, commit, gc, fsck", R"sh(set -e
export GIT_AUTHOR_NAME=a GIT_AUTHOR_EMAIL=a@example.invalid GIT_COMMITTER_NAME=a GIT_COMMITTER_EMAIL=a@example.invalid
export HOME=$PWD/.home GIT_CONFIG_NOSYSTEM=1
git -c init.defaultBranch=main init -q repo
cd repo
git config safe.directory '*'
for i in $(seq 1 30); do seq 1 $((i * 50)) > f$i; done
git add . && git commit -qm one
for i in $(seq 1 30 3); do echo more >> f$i; done
git rm -q f2 && git add . && git commit -qm two
git gc -q
git fsck --strict --no-progress
test "$(git log --oneline | wc -l)" = 2
git status --porcelain | (! grep .))sh"},
    {"sqlite3 with a rollback journal", R"sh(set -e
sqlite3 db 'PRAGMA journal_mode=DELETE;' > /dev/null
sqlite3 db 'CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT);'
for i in $(seq 1 20); do
  sqlite3 db "BEGIN; INSERT INTO t(v) SELECT hex(randomblob(100)) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < 50) SELECT x FROM c); COMMIT;"
done
sqlite3 db 'BEGIN; DELETE FROM t WHERE k % 3 = 0; UPDATE t SET v = upper(v); COMMIT; VACUUM;'
test "$(sqlite3 db 'PRAGMA integrity_check;')" = ok
test "$(sqlite3 db 'SELECT count(*) FROM t;')" = 667
test ! -e db-journal)sh"},
    {"tar of 40 files with checksums", R"sh(set -e
mkdir src
for i in $(seq 1 40); do head -c $((i * 3001)) /dev/urandom > src/f$i; done
(cd src && sha256sum f* > ../sums)
tar cf a.tar src
mkdir out
tar xf a.tar -C out
(cd out/src && sha256sum -c --quiet ../../sums))sh"},
};

class MountProgramsTest : public MountedShareTest {
 protected:

  // What the library keeps of files unlinked while open, anywhere below dir.
  static std::vector<std::string> Hidden(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().filename().string().rfind(".fuse_hidden", 0) == 0) out.push_back(it->path());
    }
    return out;
  }
};

TEST_F(MountProgramsTest, ProgramsWorkOnTheMountAsInALocalFolder) {
  TempDir local("/var/tmp");
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "case" + std::to_string(n++);
    for (const std::string& root : {local.path(), z}) {
      const std::string at = root + "/" + dir;
      ASSERT_TRUE(fs::create_directory(at)) << at;
      std::string out;
      int st = Sh("cd '" + at + "' && " + c.script, &out, 120000);
      EXPECT_EQ(st, 0) << (root == z ? "on the mount" : "in a local folder") << ":\n" << out;
    }
    // Nothing of the files unlinked while open stays behind on the owner.
    std::vector<std::string> left;
    EXPECT_TRUE(WaitUntil(10000, [&] { return (left = Hidden(owner)).empty(); }))
        << "waited 10 s; still on the owner: " << (left.empty() ? "" : left[0]);
  }
  // The owner's own view agrees with the mount's.
  std::string out;
  EXPECT_EQ(Sh("cd '" + owner + "/case4/repo' && HOME=/nonexistent git -c safe.directory='*' fsck --strict", &out),
            0)
      << out;
  EXPECT_EQ(Sh("sqlite3 '" + owner + "/case5/db' 'PRAGMA integrity_check;'", &out), 0) << out;
}

TEST_F(MountProgramsTest, AFileWithTwoNamesOnTheOwnerReadsTheLatestThroughEither) {
  {
    std::ofstream(owner + "/a", std::ios::binary) << std::string(100, 'o');
  }
  ASSERT_EQ(::link((owner + "/a").c_str(), (owner + "/b").c_str()), 0) << std::strerror(errno);
  int w = ::open((z + "/a").c_str(), O_WRONLY);
  ASSERT_GE(w, 0) << std::strerror(errno);
  std::string data(8 << 20, 'n');
  ASSERT_EQ(::pwrite(w, data.data(), 1, 0), 1);  // carried out at once
  // 8 MiB queued behind the writer; the last byte is read through the
  // other name right away.
  for (size_t at = 0; at < data.size(); at += 1 << 20)
    ASSERT_EQ(::pwrite(w, data.data() + at, 1 << 20, static_cast<off_t>(at)), 1 << 20);
  struct stat st;
  ASSERT_EQ(::stat((z + "/b").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 8 << 20);
  ASSERT_EQ(::pwrite(w, "L", 1, (8 << 20) - 1), 1);
  int r = ::open((z + "/b").c_str(), O_RDONLY);
  ASSERT_GE(r, 0) << std::strerror(errno);
  char c = 0;
  EXPECT_EQ(::pread(r, &c, 1, (8 << 20) - 1), 1);
  EXPECT_EQ(c, 'L');
  ::close(r);
  EXPECT_EQ(::close(w), 0) << std::strerror(errno);
}

// The mount keeps a file unlinked while open under a hidden name on the
// owner's disk until its last close; a consumer's agent that dies before
// that leaves nothing behind once the owner sees its connection end.
TEST_F(MountProgramsTest, AHiddenFileIsRemovedWhenTheConsumersAgentIsKilled) {
  const std::string path = z + "/open then unlinked";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "still open", 10), 10);
  ASSERT_EQ(::unlink(path.c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(Hidden(owner).size(), 1u) << "the mount kept no hidden name on the owner";
  bob->Kill();
  std::vector<std::string> left;
  EXPECT_TRUE(WaitUntil(30000, [&] { return (left = Hidden(owner)).empty(); }))
      << "waited 30 s for the owner to remove it; still there: " << left[0] << "\n" << alice->Log();
  EXPECT_NE(alice->Log().find("removed 1 hidden file left by a connection that ended"), std::string::npos)
      << alice->Log();
  ::close(fd);  // on a dead mount by now
}

}  // namespace
}  // namespace kelpa::testing
