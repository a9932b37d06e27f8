// scripts/in-netns: a checkout, build folder or command under /tmp stays
// visible inside its fresh /tmp, and the rest of /tmp stays hidden.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace kelpa::testing {
namespace {

void WriteScript(const std::string& path, const std::string& body) {
  ASSERT_EQ(system(("mkdir -p \"$(dirname '" + path + "')\"").c_str()), 0);
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

// Runs "cd CWD && SCRIPT ARGS..." and gives its exit status and output.
int RunIn(const std::string& cwd, const std::string& script, const std::vector<std::string>& args,
        const std::string& log, std::string* out) {
  std::string cmd = "cd '" + cwd + "' && exec '" + script + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  Process p({"/bin/bash", "-c", cmd}, {}, log);
  int status = p.Wait(30000);
  *out = ReadFile(log);
  return status;
}

TEST(InNetnsTest, FoldersUnderTmpThatTheCommandNeedsStayVisible) {
  TempDir top;  // under /tmp, as a checkout cloned there would be
  const std::string source_script = std::string(KELPA_SOURCE_DIR) + "/scripts/in-netns";
  const std::string checkout = top / "checkout";
  ASSERT_EQ(system(("mkdir -p '" + checkout + "/scripts' && cp '" + source_script + "' '" + checkout + "/scripts/'").c_str()), 0);
  std::ofstream(top / "hidden") << "x";
  // Each probe reads a file by its absolute path and says whether the rest
  // of the outer /tmp shows through.
  const std::string probe_body =
      "cat \"$(dirname \"$0\")/marker\" && if [ -e '" + (top / "hidden") + "' ]; then echo leaked; fi\n";

  struct Row {
    std::string what, cwd, script, marker;
    std::vector<std::string> args;  // a probe script when empty
  };
  const Row rows[] = {
      {"checkout under /tmp, its own test binary", "/", checkout + "/scripts/in-netns",
       checkout + "/build/tests/marker"},
      {"build folder under /tmp, run from there", top / "build", source_script, top / "build/marker",
       {"/bin/cat", top / "build/marker"}},
      {"command under /tmp, run from elsewhere", "/", source_script, top / "bin/marker"},
  };
  int n = 0;
  for (const Row& r : rows) {
    std::string dir = r.marker.substr(0, r.marker.rfind('/'));
    std::vector<std::string> args = r.args;
    if (args.empty()) {
      WriteScript(dir + "/probe", probe_body);
      args = {dir + "/probe"};
    }
    ASSERT_EQ(system(("mkdir -p '" + dir + "' '" + r.cwd + "'").c_str()), 0);
    std::ofstream(r.marker) << "seen " << n;
    std::string out;
    EXPECT_EQ(RunIn(r.cwd, r.script, args, top / ("log" + std::to_string(n)), &out), 0) << r.what << ": " << out;
    EXPECT_EQ(out, "seen " + std::to_string(n)) << r.what;
    ++n;
  }
}

}  // namespace
}  // namespace kelpa::testing
