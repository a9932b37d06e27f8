// A share through a real mount answers programs as a local folder does:
// every case runs once on a local folder and once through the mount of an
// owner's folder made the same way (its own disk, with a small full one, a
// read-only one and one that is a mount point of its own inside), and both
// must give what the case says.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

#include "desktop/internal/mount/host.h"
#include "desktop/internal/mount/remotefs.h"
#include "platform/fuse/folder.h"
#include "platform/fuse/testing.h"
#include "tests/support/process.h"

namespace kelpa::mount {
namespace {

namespace fs = std::filesystem;
using kelpa::testing::Process;
using kelpa::testing::ReadFile;
using kelpa::testing::WaitUntil;

// "ok" for a call that succeeded, else the text of its errno.
std::string said(long rc) { return rc >= 0 ? "ok" : std::strerror(errno); }

// The parts one after another, made in the order given (the operands of a
// chain of + are not).
std::string inOrder(std::initializer_list<std::string> parts) {
  // The elements of a braced list are evaluated left to right, so each call in it runs, and said
  // reads its errno, before the next call starts. The cases build their text here because that
  // order is what makes "disk" show the state after the call, not before.
  std::string out;
  for (const std::string& p : parts) out += p;
  return out;
}

// Replaces the whole file, since ofstream truncates, and writes the bytes as given; the temporary
// stream is closed, and so flushed, at the end of the statement, before the caller looks at the
// file.
void put(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// Standard output of a shell command and how it ended.
std::string run(const std::string& cmd) {
  // LC_ALL=C makes tools such as make, touch and ls print their C-locale texts and sort order,
  // which the wanted strings spell out; only standard output is read, stderr goes to the test's
  // own.
  FILE* p = ::popen(("LC_ALL=C; export LC_ALL; " + cmd).c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose gives a wait status: a normal exit becomes "exit N", a death by signal "exit -1". It is
  // appended with no separator, so make's output gives "cp a.in a.out\nexit 0".
  int st = ::pclose(p);
  return out + "exit " + std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -1);
}

// Runs a program with no arguments: its output, or why it could not start.
std::string exec(const std::string& path) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  // In the child, stdout becomes the pipe; when execv fails, its errno text is written there
  // instead, so a file without execute bits reads as "Permission denied". _exit skips the handlers
  // the forked copy of the test would otherwise run.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    // argv holds only the program's own name: it is run with no arguments.
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execv(path.c_str(), argv);
    std::string err = std::strerror(errno);
    (void)!::write(1, err.data(), err.size());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return got;
}

std::string modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  char buf[16];
  // The mask keeps the permission, set-id and sticky bits and drops the file type, printed in
  // octal without a leading zero: a plain file of mode 0100644 gives "644".
  std::snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(st.st_mode & 07777));
  return buf;
}

// A time as seconds.nanoseconds, or "now" within the last hour.
std::string timeText(const struct timespec& t) {
  // Times from the last hour read "now", so a time the mount or a program sets while the case runs
  // compares the same on both sides; fixed times print in full, {1000000000, 5} as
  // "1000000000.000000005".
  if (t.tv_sec > std::time(nullptr) - 3600) return "now";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%09ld", static_cast<long long>(t.tv_sec), t.tv_nsec);
  return buf;
}

std::string timesOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  return "a=" + timeText(st.st_atim) + " m=" + timeText(st.st_mtim);
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  // Exact to the nanosecond: a mount that rounds times to seconds makes these differ.
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Sets both times to t seconds.
void age(const std::string& path, time_t t) {
  // Both atime and mtime become t seconds with zero nanoseconds, which timeText prints as
  // "t.000000000".
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

// Writes mib MiB in 1 MiB writes, then fsync and close: the first failure.
std::string writeOut(const std::string& path, int mib, off_t at = 0) {
  // Opened without O_TRUNC, so writing at a far offset keeps what the file held. fsync and close
  // are checked too because an error from the disk may only reach the program there; the first
  // failure is the one returned.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0) return std::string("open: ") + std::strerror(errno);
  std::string buf(1 << 20, 'k'), seen;
  for (int i = 0; i < mib && seen.empty(); ++i)
    if (::pwrite(fd, buf.data(), buf.size(), at + (off_t{i} << 20)) < 0) seen = std::strerror(errno);
  if (::fsync(fd) != 0 && seen.empty()) seen = std::strerror(errno);
  if (::close(fd) != 0 && seen.empty()) seen = std::strerror(errno);
  return seen.empty() ? "ok" : seen;
}

// dir is the folder programs use; disk the same folder as its disk holds
// it (the owner's folder for the mount, dir itself locally).
struct Case {
  // Names the case in the trace of a failure.
  const char* what;
  std::function<std::string(const std::string& dir, const std::string& disk)> run;
  // The exact text both runs must give; they are compared to it, not to each other.
  std::string want;
};

class LikeLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    local = home.path() + "/local";
    ownerDir = home.path() + "/owner";
    for (const std::string& d : {local, ownerDir}) makeDisk(d);
  }

  void TearDown() override {
    // Mounts are stopped before the owners go and before their disks are unmounted, so no mount is
    // left calling an owner that is gone.
    for (auto& m : mounters) {
      m->Stop();
      EXPECT_TRUE(m->Wait(std::chrono::seconds(30)));
    }
    owners.clear();
    // Reverse order unmounts "full", "ro" and "busy" before the ext4 disk they sit on; MNT_DETACH
    // lets a disk still in use go as well.
    for (auto it = disks.rbegin(); it != disks.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  // An ASSERT in a helper ends only the helper; the failure still fails the test.
  void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

  // A disk of its own (ext4, so that it has the limits and reserved
  // blocks a real disk has), holding "full" (4 MiB), "ro" (read-only, with
  // the file "kept") and the empty mount point "busy".
  void makeDisk(const std::string& dir) {
    fs::create_directories(dir);
    const std::string image = dir + ".img";
    // A 32 MiB image file made into ext4 (-F, since it is a file, not a device) and loop-mounted
    // at dir; this needs the rights to mount.
    sh("truncate -s 32M '" + image + "' && mkfs.ext4 -q -F '" + image + "' && mount -o loop '" + image + "' '" +
       dir + "'");
    disks.push_back(dir);
    for (const char* sub : {"full", "ro", "busy"}) fs::create_directory(dir + "/" + sub);
    // A 4 MiB tmpfs: writing 8 MiB into it runs out of space.
    sh("mount -t tmpfs -o size=4m kelpa-full '" + dir + "/full'");
    disks.push_back(dir + "/full");
    sh("mount -t tmpfs kelpa-ro '" + dir + "/ro'");
    disks.push_back(dir + "/ro");
    put(dir + "/ro/kept", "kept");
    // "kept" is written while the tmpfs is still writable; only then is it remounted read-only.
    sh("mount -o remount,ro '" + dir + "/ro'");
    // A tmpfs mounted on "busy" makes the folder a mount point, so rmdir of it gives EBUSY.
    sh("mount -t tmpfs kelpa-busy '" + dir + "/busy'");
    disks.push_back(dir + "/busy");
  }

  // Serves the owner's folder with perm and mounts it at point.
  std::string mount(const std::string& perm, const std::string& point) {
    const std::string log = home.path() + "/owner-" + perm + ".log";
    // fs_owner is taken from the folder of the running test binary and serves the owner's folder
    // with perm; its output goes to log.
    owners.push_back(std::make_unique<Process>(
        std::vector<std::string>{fs::read_symlink("/proc/self/exe").parent_path() / "fs_owner", ownerDir, perm},
        std::map<std::string, std::string>{}, log));
    int port = 0;
    // Polls up to 30 s until the log starts with "port N", which fs_owner prints once it serves.
    EXPECT_TRUE(WaitUntil(30000, [&] { return std::sscanf(ReadFile(log).c_str(), "port %d", &port) == 1; }))
        << "waited 30 s for the owner to say its port";
    grpc::ChannelArguments args;
    // 64 MiB each way, the size fs_owner admits on receive.
    args.SetMaxReceiveMessageSize(64 << 20);
    args.SetMaxSendMessageSize(64 << 20);
    auto channel =
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
    auto rfs = NewRemoteFS(channel, "share");
    // The mount is told of the read-only permission the owner gives, matching its answers.
    rfs->SetReadOnly(perm == "ro");
    mounters.push_back(New(rfs));
    // Start returns ok only when the mount is still running 2 s later.
    Status st = mounters.back()->Start(point, {});
    EXPECT_TRUE(st.ok()) << st.message();
    auto folder = platform::fuse::MountFolder(point, {});
    // An empty path when the mount's folder is not found, so every case on it then fails.
    return folder.ok() ? *folder : "";
  }

  // Each case on the local folder, then through the mount.
  void runBoth(const std::vector<Case>& cases) {
    const std::string z = mount("rw", "Z:");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Locally dir and disk are the same folder; through the mount disk is the owner's folder, so
      // each case also checks what really reached the owner's disk.
      EXPECT_EQ(c.run(local, local), c.want) << "on a local folder";
      EXPECT_EQ(c.run(z, ownerDir), c.want) << "through the mount";
    }
  }

  platform::fuse::testing::TempHome home;
  std::string local, ownerDir;
  std::vector<std::string> disks;  // mounted, in order
  std::vector<std::unique_ptr<Process>> owners;
  std::vector<std::unique_ptr<Mounter>> mounters;
};

TEST_F(LikeLocalTest, TimesModesAndNamesAreTheOwnersOwn) {
  const std::vector<Case> cases = {
      {"utimensat with both times given",
       [](const std::string& dir, const std::string& disk) {
         put(dir + "/t1", "x");
         // ts[0] is the access time and ts[1] the modification time, each with nanoseconds the
         // mount must keep.
         struct timespec ts[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
         return inOrder({said(::utimensat(AT_FDCWD, (dir + "/t1").c_str(), ts, 0)), "; disk ", timesOf(disk + "/t1"),
                         "; shown ", timesOf(dir + "/t1")});
       },
       "ok; disk a=1000000000.123456789 m=1100000000.987654321; shown a=1000000000.123456789 m=1100000000.987654321"},
      {"utimensat with UTIME_NOW and UTIME_OMIT",
       [](const std::string& dir, const std::string& disk) {
         put(dir + "/t2", "x");
         // Aged first so that "now" in the result proves the call set that time.
         age(dir + "/t2", 1000000000);
         // UTIME_OMIT leaves atime at its aged value and UTIME_NOW sets mtime, giving
         // "a=1000000000.000000000 m=now".
         struct timespec mtimeNow[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
         std::string out =
             inOrder({said(::utimensat(AT_FDCWD, (dir + "/t2").c_str(), mtimeNow, 0)), " ", timesOf(disk + "/t2")});
         // Aged again so the second call starts from the same known times.
         age(dir + "/t2", 1000000000);
         struct timespec atimeNow[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
         out += inOrder(
             {"; ", said(::utimensat(AT_FDCWD, (dir + "/t2").c_str(), atimeNow, 0)), " ", timesOf(disk + "/t2")});
         return out + "; shown " + timesOf(dir + "/t2");
       },
       "ok a=1000000000.000000000 m=now; ok a=now m=1000000000.000000000; shown a=now m=1000000000.000000000"},
      {"touch",
       [](const std::string& dir, const std::string& disk) {
         put(dir + "/t3", "x");
         age(dir + "/t3", 1000000000);
         return inOrder({run("touch '" + dir + "/t3'"), " ", timesOf(disk + "/t3")});
       },
       "exit 0 a=now m=now"},
      {"times shown are the disk's, atime, mtime and ctime",
       [](const std::string& dir, const std::string& disk) {
         put(dir + "/t4", "x");
         struct timespec ts[2] = {{1000000000, 5}, {1200000000, 6}};
         ::utimensat(AT_FDCWD, (disk + "/t4").c_str(), ts, 0);
         struct stat shown, held;
         if (::stat((dir + "/t4").c_str(), &shown) != 0 || ::stat((disk + "/t4").c_str(), &held) != 0)
           return std::string("stat");
         return std::string(sameTime(shown.st_atim, held.st_atim) ? "atime " : "") +
                (sameTime(shown.st_mtim, held.st_mtim) ? "mtime " : "") +
                (sameTime(shown.st_ctim, held.st_ctim) ? "ctime " : "") + "as on the disk";
       },
       "atime mtime ctime as on the disk"},
      {"ctime after ftruncate",
       [](const std::string& dir, const std::string&) {
         put(dir + "/t5", "some bytes");
         // Aged so that m=now shows ftruncate set mtime; c=m checks that ctime was set to the same
         // instant.
         age(dir + "/t5", 1000000000);
         int fd = ::open((dir + "/t5").c_str(), O_WRONLY);
         std::string out = said(::ftruncate(fd, 1));
         struct stat st;
         ::fstat(fd, &st);
         ::close(fd);
         return out + " m=" + timeText(st.st_mtim) + (sameTime(st.st_ctim, st.st_mtim) ? " c=m" : " c!=m");
       },
       "ok m=now c=m"},
      {"a folder's ctime after create and unlink in it",
       [](const std::string& dir, const std::string&) {
         const std::string d = dir + "/parent";
         fs::create_directory(d);
         std::string out;
         // Step 0 creates f and step 1 unlinks it, each after the folder is aged again, so each
         // change must move the folder's mtime and ctime together.
         for (int step = 0; step < 2; ++step) {
           age(d, 1000000000);
           out += said(step == 0 ? ::close(::creat((d + "/f").c_str(), 0644)) : ::unlink((d + "/f").c_str()));
           struct stat st;
           ::stat(d.c_str(), &st);
           out += " m=" + timeText(st.st_mtim) + (sameTime(st.st_ctim, st.st_mtim) ? " c=m; " : " c!=m; ");
         }
         return out;
       },
       "ok m=now c=m; ok m=now c=m; "},
      {"chmod of a file and a folder",
       [](const std::string& dir, const std::string& disk) {
         put(dir + "/m1", "x");
         fs::create_directory(dir + "/m2");
         return inOrder({said(::chmod((dir + "/m1").c_str(), 0750)), said(::chmod((dir + "/m2").c_str(), 0701)),
                         " disk ", modeOf(disk + "/m1"), " ", modeOf(disk + "/m2"), " shown ", modeOf(dir + "/m1"), " ",
                         modeOf(dir + "/m2")});
       },
       "okok disk 750 701 shown 750 701"},
      {"a script made executable and run",
       [](const std::string& dir, const std::string&) {
         put(dir + "/script.sh", "#!/bin/sh\necho ran\n");
         // put leaves 0644, so the first run fails with execv's "Permission denied"; after chmod
         // +x the same path runs and prints "ran\n".
         return inOrder({exec(dir + "/script.sh"), "; ", run("chmod +x '" + dir + "/script.sh'"), "; ",
                         exec(dir + "/script.sh")});
       },
       "Permission denied; exit 0; ran\n"},
      {"create and mkdir get the mode asked, less the umask",
       [](const std::string& dir, const std::string& disk) {
         ::close(::open((dir + "/c600").c_str(), O_WRONLY | O_CREAT, 0600));
         ::close(::open((dir + "/c666").c_str(), O_WRONLY | O_CREAT, 0666));
         ::mkdir((dir + "/d700").c_str(), 0700);
         ::mkdir((dir + "/d777").c_str(), 0777);
         // Less the umask 022: 0600 stays 600, 0666 becomes 644, 0700 stays 700 and 0777 becomes
         // 755.
         std::string out = "disk";
         for (const char* n : {"/c600", "/c666", "/d700", "/d777"}) out += " " + modeOf(disk + n);
         out += " shown";
         for (const char* n : {"/c600", "/c666", "/d700", "/d777"}) out += " " + modeOf(dir + n);
         return out;
       },
       "disk 600 644 700 755 shown 600 644 700 755"},
      {"a 0600 file stays 0600 on the disk when rewritten and copied",
       [](const std::string& dir, const std::string& disk) {
         put(dir + "/secret", "pin 1234\n");
         ::chmod((dir + "/secret").c_str(), 0600);
         // sed -i writes a new file and renames it over the old one.
         std::string out = run("sed -i s/1234/5678/ '" + dir + "/secret'");
         out += " " + run("cp -a '" + dir + "/secret' '" + dir + "/secret.copy'");
         return inOrder({out, " ", modeOf(disk + "/secret"), " ", modeOf(disk + "/secret.copy"), " ",
                         ReadFile(disk + "/secret.copy")});
       },
       "exit 0 exit 0 600 600 pin 5678\n"},
      {"a backslash is a character of a name",
       [](const std::string& dir, const std::string& disk) {
         // A folder "inner" holding "victim.txt" beside names holding a backslash: a write to
         // "inner\victim.txt" must make a new file of that name and leave "victim" as it was.
         fs::create_directories(disk + "/bs/inner");
         fs::create_directories(disk + "/bs/report");
         put(disk + "/bs/inner/victim.txt", "victim");
         put(disk + "/bs/report\\2024.txt", "first");
         put(disk + "/bs/report/2024.txt", "second");
         put(dir + "/bs/inner\\victim.txt", "mine");
         // ls sorts in the C locale and tr puts the names on one line, so the listing reads "inner
         // inner\victim.txt plain\name report" after "report\2024.txt" is unlinked.
         return inOrder({ReadFile(disk + "/bs/inner/victim.txt"), " ", ReadFile(disk + "/bs/inner\\victim.txt"), " ",
                         ReadFile(dir + "/bs/report\\2024.txt"), " ",
                         said(::unlink((dir + "/bs/report\\2024.txt").c_str())), " ",
                         ReadFile(disk + "/bs/report/2024.txt"), " ",
                         said(::close(::creat((dir + "/bs/plain\\name").c_str(), 0644))), " ",
                         run("ls '" + dir + "/bs' | tr '\\n' ' '")});
       },
       "victim mine first ok second ok inner inner\\victim.txt plain\\name report exit 0"},
  };
  runBoth(cases);
}

TEST_F(LikeLocalTest, TheDisksErrorsReachPrograms) {
  const std::vector<Case> cases = {
      {"the disk full: ENOSPC", [](const std::string& dir, const std::string&) {
         // 8 MiB into the 4 MiB "full" disk; the file is removed after, leaving that disk empty
         // again.
         std::string out = writeOut(dir + "/full/big", 8);
         ::unlink((dir + "/full/big").c_str());
         return out;
       },
       "No space left on device"},
      {"a read-only disk: EROFS",
       [](const std::string& dir, const std::string&) {
         const std::string kept = dir + "/ro/kept";
         struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
         // Creating, opening for writing, chmod, utimensat, mkdir and unlink on the read-only
         // tmpfs must each give EROFS.
         return inOrder({said(::open((dir + "/ro/new").c_str(), O_WRONLY | O_CREAT, 0644)), ", ",
                         said(::open(kept.c_str(), O_WRONLY)), ", ", said(::chmod(kept.c_str(), 0600)), ", ",
                         said(::utimensat(AT_FDCWD, kept.c_str(), now, 0)), ", ",
                         said(::mkdir((dir + "/ro/d").c_str(), 0755)), ", ", said(::unlink(kept.c_str()))});
       },
       "Read-only file system, Read-only file system, Read-only file system, Read-only file system, "
       "Read-only file system, Read-only file system"},
      {"a folder where a file is asked: EISDIR",
       [](const std::string& dir, const std::string&) {
         fs::create_directory(dir + "/adir");
         put(dir + "/afile", "x");
         // Opening a folder for writing, unlinking it and renaming a file over it each give EISDIR
         // on Linux.
         return inOrder({said(::open((dir + "/adir").c_str(), O_WRONLY)), ", ", said(::unlink((dir + "/adir").c_str())),
                         ", ", said(::rename((dir + "/afile").c_str(), (dir + "/adir").c_str()))});
       },
       "Is a directory, Is a directory, Is a directory"},
      {"a file where a folder is asked: ENOTDIR",
       [](const std::string& dir, const std::string&) {
         put(dir + "/afile2", "x");
         struct stat st;
         // rmdir of a file, and a stat or mkdir below a file, each give ENOTDIR.
         return inOrder({said(::rmdir((dir + "/afile2").c_str())), ", ", said(::stat((dir + "/afile2/x").c_str(), &st)),
                         ", ", said(::mkdir((dir + "/afile2/x").c_str(), 0755))});
       },
       "Not a directory, Not a directory, Not a directory"},
      {"rmdir of a folder with something in it, rename over one: ENOTEMPTY",
       [](const std::string& dir, const std::string&) {
         fs::create_directories(dir + "/held/inside");
         fs::create_directories(dir + "/mover");
         // rmdir of a folder with something in it, and renaming an empty folder over it, both give
         // ENOTEMPTY.
         return inOrder({said(::rmdir((dir + "/held").c_str())), ", ",
                         said(::rename((dir + "/mover").c_str(), (dir + "/held").c_str()))});
       },
       "Directory not empty, Directory not empty"},
      {"beyond the disk's largest file: EFBIG",
       [](const std::string& dir, const std::string&) {
         put(dir + "/huge", "x");
         // 2^50 bytes is beyond the largest file ext4 holds, for truncate and for a write at that
         // offset alike.
         return inOrder({said(::truncate((dir + "/huge").c_str(), off_t{1} << 50)), ", ",
                         writeOut(dir + "/huge", 1, off_t{1} << 50)});
       },
       "File too large, File too large"},
      {"a name too long: ENAMETOOLONG",
       [](const std::string& dir, const std::string&) {
         // 300 characters, more than the 255 ext4 allows in one name.
         return said(::open((dir + "/" + std::string(300, 'n')).c_str(), O_WRONLY | O_CREAT, 0644));
       },
       "File name too long"},
      {"a negative size: EINVAL",
       [](const std::string& dir, const std::string&) {
         put(dir + "/neg", "x");
         return said(::truncate((dir + "/neg").c_str(), -1));
       },
       "Invalid argument"},
      {"a mount point removed: EBUSY",
       [](const std::string& dir, const std::string&) { return said(::rmdir((dir + "/busy").c_str())); },
       "Device or resource busy"},
      {"a program running on the disk opened for writing: ETXTBSY",
       [](const std::string& dir, const std::string& disk) {
         fs::copy_file("/bin/sleep", disk + "/prog", fs::copy_options::overwrite_existing);
         ::chmod((disk + "/prog").c_str(), 0755);
         // Run where the disk is, as the owner would.
         Process running({disk + "/prog", "60"});
         // /proc/PID/exe names the running binary only once the program has started from it;
         // before that opening it for writing would not be refused.
         const std::string exe = "/proc/" + std::to_string(running.pid()) + "/exe";
         if (!WaitUntil(10000, [&] {
               std::error_code ec;
               return fs::read_symlink(exe, ec) == disk + "/prog";
             }))
           return std::string("waited 10 s for the program to start");
         // Opening a running program's file for writing gives ETXTBSY.
         int fd = ::open((dir + "/prog").c_str(), O_WRONLY);
         std::string out = said(fd);
         if (fd >= 0) ::close(fd);
         running.Kill();
         return out;
       },
       "Text file busy"},
      {"statfs gives the disk's own figures",
       [](const std::string& dir, const std::string& disk) {
         ::sync();
         struct statvfs shown, held;
         if (::statvfs(dir.c_str(), &shown) != 0 || ::statvfs(disk.c_str(), &held) != 0) return std::string("statvfs");
         std::string out;
         if (shown.f_frsize != held.f_frsize || shown.f_blocks != held.f_blocks) out += " blocks";
         if (shown.f_bfree != held.f_bfree || shown.f_bavail != held.f_bavail) out += " free";
         if (shown.f_files != held.f_files || shown.f_ffree != held.f_ffree) out += " files";
         if (shown.f_namemax != held.f_namemax) out += " namemax";
         // ext4 keeps blocks for root: available is less than free.
         if (held.f_bavail >= held.f_bfree) out += " no reserve";
         return out.empty() ? std::string("as on the disk") : "differ:" + out;
       },
       "as on the disk"},
  };
  runBoth(cases);
}

TEST_F(LikeLocalTest, ProgramsThatKeepTimesAndModes) {
  const std::string src = home.path() + "/src";
  fs::create_directories(src + "/sub");
  put(src + "/a.txt", "alpha");
  put(src + "/sub/b.sh", "#!/bin/sh\n");
  // "secret" keeps the time it was made, within the hour; the others get fixed past times.
  put(src + "/sub/secret", "s");
  ::chmod((src + "/sub/b.sh").c_str(), 0755);
  ::chmod((src + "/sub/secret").c_str(), 0600);
  ::chmod((src + "/sub").c_str(), 0750);
  age(src + "/a.txt", 1000000000);
  age(src + "/sub/b.sh", 1100000000);
  // Every file of the copy as the source has it: mode and mtime.
  auto sameAsSource = [src](const std::string& copy) {
    std::string out;
    for (const char* rel : {"/a.txt", "/sub", "/sub/b.sh", "/sub/secret"}) {
      struct stat a, b;
      // st_mode holds the type too, so a file copied as something else also differs; folders are
      // compared by mode only.
      if (::stat((src + rel).c_str(), &a) != 0 || ::stat((copy + rel).c_str(), &b) != 0) return std::string("missing");
      if (a.st_mode != b.st_mode) out += std::string(" mode of ") + rel;
      if (!S_ISDIR(a.st_mode) && !sameTime(a.st_mtim, b.st_mtim)) out += std::string(" mtime of ") + rel;
    }
    return out.empty() ? std::string("same") : "differ:" + out;
  };
  const std::vector<Case> cases = {
      {"cp -a keeps modes and times",
       [&](const std::string& dir, const std::string& disk) {
         return inOrder({run("cp -a '" + src + "' '" + dir + "/cpa'"), " ", sameAsSource(disk + "/cpa"), " ",
                         sameAsSource(dir + "/cpa")});
       },
       "exit 0 same same"},
      {"rsync -a twice: the second copies nothing",
       [&](const std::string& dir, const std::string& disk) {
         const std::string to = "'" + dir + "/rs/'";
         std::string first = run("rsync -a '" + src + "/' " + to);
         // --itemize-changes prints a line for each item it would change, so "exit 0" with nothing
         // before it shows the first copy's times and modes were read back as the source has them.
         std::string second = run("rsync -a --itemize-changes '" + src + "/' " + to);
         return first + "; " + second + "; " + sameAsSource(disk + "/rs");
       },
       "exit 0; exit 0; same"},
      {"make rebuilds only what was touched",
       [](const std::string& dir, const std::string&) {
         const std::string mk = dir + "/mk";
         fs::create_directory(mk);
         put(mk + "/Makefile", "all: a.out b.out\n%.out: %.in\n\tcp $< $@\n");
         put(mk + "/a.in", "a");
         put(mk + "/b.in", "b");
         // Inputs far in the past make the outputs built now newer, so the second make has nothing
         // to do.
         age(mk + "/a.in", 1000000000);
         age(mk + "/b.in", 1000000000);
         const std::string make = "cd '" + mk + "' && make 2>/dev/null";
         std::string out = inOrder({run(make), "; ", run(make)});
         // A second after what was built from it, never earlier.
         out += "; " + run("cd '" + mk + "' && touch -d \"@$(( $(stat -c %Y a.out) + 1 ))\" a.in");
         return out + "; " + run(make);
       },
       "cp a.in a.out\ncp b.in b.out\nexit 0; make: Nothing to be done for 'all'.\nexit 0; exit 0; "
       "cp a.in a.out\nexit 0"},
  };
  runBoth(cases);
}

// Set-id and sticky bits are never set on the owner's disk.
TEST_F(LikeLocalTest, SetIdAndStickyBitsAreRefused) {
  const std::string z = mount("rw", "Z:");
  put(ownerDir + "/f", "x");
  fs::create_directory(ownerDir + "/d");
  // A case shaped for a single call through the mount; it runs only there.
  struct Case {
    const char* what;
    std::function<long()> op;
    std::string want;
  };
  const Case cases[] = {
      {"chmod u+s", [&] { return ::chmod((z + "/f").c_str(), 04755); }, "Operation not permitted"},
      {"chmod g+s", [&] { return ::chmod((z + "/d").c_str(), 02755); }, "Operation not permitted"},
      {"chmod +t", [&] { return ::chmod((z + "/d").c_str(), 01777); }, "Operation not permitted"},
      {"mkdir with the sticky bit", [&] { return ::mkdir((z + "/sticky").c_str(), 01777); }, "ok"},
      {"create with set-id bits", [&] { return ::close(::open((z + "/setid").c_str(), O_WRONLY | O_CREAT, 06755)); },
       "ok"},
  };
  // chmod with set-id or sticky bits is refused with EPERM, while mkdir and create succeed with
  // those bits dropped.
  for (const Case& c : cases) EXPECT_EQ(said(c.op()), c.want) << c.what;
  EXPECT_EQ(modeOf(ownerDir + "/f"), "644");
  EXPECT_EQ(modeOf(ownerDir + "/d"), "755");
  // 01777 less the umask 022 and the sticky bit gives 755; 06755 less the set-id bits gives 755
  // too.
  EXPECT_EQ(modeOf(ownerDir + "/sticky"), "755");
  EXPECT_EQ(modeOf(ownerDir + "/setid"), "755");
}

// A read-only friend sees the owner's modes without write bits, and
// changing times or modes is refused as every write is.
TEST_F(LikeLocalTest, AReadOnlyFriendSeesNoWriteBitsAndChangesNothing) {
  put(ownerDir + "/f", "x");
  put(ownerDir + "/run.sh", "#!/bin/sh\necho ran\n");
  ::chmod((ownerDir + "/run.sh").c_str(), 0755);
  fs::create_directory(ownerDir + "/d");
  ::chmod((ownerDir + "/d").c_str(), 0750);
  age(ownerDir + "/f", 1000000000);
  const std::string z = mount("ro", "Y:");
  // The owner's 644, 755 and 750 are shown with their write bits cleared: 444, 555 and 550.
  EXPECT_EQ(inOrder({modeOf(z + "/f"), " ", modeOf(z + "/run.sh"), " ", modeOf(z + "/d")}), "444 555 550");
  struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  // Refused with EACCES, not EROFS, as every write by a read-only friend is.
  EXPECT_EQ(said(::chmod((z + "/f").c_str(), 0666)), "Permission denied");
  EXPECT_EQ(said(::utimensat(AT_FDCWD, (z + "/f").c_str(), now, 0)), "Permission denied");
  EXPECT_EQ(run("touch '" + z + "/f' 2>/dev/null"), "exit 1");
  // Reading and running are still allowed: the script runs and prints "ran".
  EXPECT_EQ(exec(z + "/run.sh"), "ran\n");
  EXPECT_EQ(modeOf(ownerDir + "/f"), "644");
  // The owner's file keeps its mode and both aged times.
  EXPECT_EQ(timesOf(ownerDir + "/f"), "a=1000000000.000000000 m=1000000000.000000000");
}

}  // namespace
}  // namespace kelpa::mount
