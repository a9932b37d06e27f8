// main() of every GoogleTest binary: runs the cases as gtest_main does, with
// a watchdog. A case that outlives KELPA_CASE_LIMIT seconds (set a little
// under ctest's own limit) is reported with the stacks of every thread, so
// a hang says where it waits, and the process ends at once.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::atomic<int64_t> caseStartMs{0};
std::string caseName;  // written before caseStartMs is set

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class CaseClock : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo& info) override {
    caseName = std::string(info.test_suite_name()) + "." + info.name();
    caseStartMs = NowMs();
  }
  void OnTestEnd(const testing::TestInfo&) override { caseStartMs = 0; }
};

// Prints every thread's stack through gdb when it is installed.
void DumpStacks() {
  std::string cmd = "gdb -p " + std::to_string(getpid()) +
                    " -batch -nx -ex 'thread apply all bt 30' 2>/dev/null | grep -E '^(Thread|#)' >&2";
  (void)!std::system(cmd.c_str());
}

[[noreturn]] void Watch(int64_t limitMs) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int64_t started = caseStartMs;
    if (started == 0 || NowMs() - started < limitMs) continue;
    fprintf(stderr, "[ WATCHDOG ] %s still running after %lld s; where each thread waits:\n", caseName.c_str(),
            static_cast<long long>(limitMs / 1000));
    DumpStacks();
    fprintf(stderr, "[ WATCHDOG ] %s ended by the watchdog\n", caseName.c_str());
    fflush(stderr);
    _exit(3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new CaseClock);
  if (const char* v = getenv("KELPA_CASE_LIMIT"); v && atoi(v) > 0) {
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);  // lets gdb attach where ptrace is restricted
    std::thread(Watch, int64_t{atoi(v)} * 1000).detach();
  }
  return RUN_ALL_TESTS();
}
