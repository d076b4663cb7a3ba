/*
 * Checks the log file and the crash report through real files in a temporary folder. The log tests
 * fill or pre-fill a log, close it and read the file back, so they judge what reached the disk.
 * The crash test forks a child that installs the report and then fails; the parent reads the wait
 * status and crash.log, then calls keepCrashReport in the same folder to play the next start. The
 * report has to be read before that call, which empties crash.log.
 */
#include "qlm/log.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace qlm::shell {
namespace {

namespace fs = std::filesystem;
using qlm::testing::file_exists;
using qlm::testing::read_file;
using qlm::testing::TempDir;
using qlm::testing::write_file;

TEST(Log, LinesCarryTheLocalTimeAndNeverInterleave) {
  TempDir t;
  auto log = openLog(t.path());
  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) log.logf("writer {} line {} {}", w, i, std::string(100, 'x'));
    });
  }
  // Destroying the jthreads joins them, so all 800 lines are in before the last line and the
  // close.
  writers.clear();
  // The text brings its own line break. If the log added a second one, the empty line would fail
  // the pattern below.
  log.logf("ends with its own break\n");
  log.close();
  log.logf("after close: lost");
  std::string text = read_file(t.file("qlm.log"));
  std::regex line(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (writer \d line \d+ x{100}|ends with its own break))");
  size_t n = 0, pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string l = text.substr(pos, end - pos);
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    ++n;
    pos = end + 1;
  }
  // 4 writers times 200 lines, plus the one with its own break, make 801; the line sent after
  // close must not count.
  EXPECT_EQ(n, 801u);
  EXPECT_EQ(fs::status(t.file("qlm.log")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Log, RotatesOnlyPastTwoMebibytes) {
  TempDir t;
  const size_t limit = 2 * 1024 * 1024;
  // Exactly 2097152 bytes is still within the limit, so the older file survives; one byte more,
  // below, replaces it.
  write_file(t.file("qlm.log"), std::string(limit, 'a'));
  write_file(t.file("qlm.log.1"), "older");
  openLog(t.path()).close();
  EXPECT_EQ(read_file(t.file("qlm.log.1")), "older");
  write_file(t.file("qlm.log"), std::string(limit + 1, 'b'));
  openLog(t.path()).close();
  EXPECT_EQ(fs::file_size(t.file("qlm.log.1")), limit + 1);
  EXPECT_EQ(fs::file_size(t.file("qlm.log")), 0u);
}

TEST(Log, AFolderThatCannotHoldTheLogGivesALogThatDropsLines) {
  TempDir t;
  auto log = openLog(t.file("missing/folder"));
  log.logf("nowhere {}", 1);  // no crash, nothing written
  log.close();
  EXPECT_FALSE(file_exists(t.file("missing/folder/qlm.log")));
}

// Runs the crash in a child that installs the report first; gives the child's end.
int crash_child(const std::string& dir, void (*crash)()) {
  pid_t pid = ::fork();
  if (pid == 0) {
    keepCrashReport(dir, util::Logf());
    // A crash function that returns falls through to _exit(0), which ends the child without
    // running the test runner a second time; the caller then sees no signal and fails the case.
    crash();
    ::_exit(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // This is the raw wait status, not an exit code: callers take it apart with WIFSIGNALED and
  // WTERMSIG.
  return st;
}

TEST(CrashReport, AFailureIsReportedAndKeptForTheNextStart) {
  struct Case {
    const char* name;
    void (*crash)();
    const char* says;
    int signal;
    int others;  // threads besides the failing one, each named "qlm-waiter"
  };
  // An exception that leaves a thread's function calls std::terminate, which aborts, hence SIGABRT
  // in the second case.
  const Case cases[] = {
      {"fatal signal", [] { ::raise(SIGSEGV); }, "signal 11 SIGSEGV", SIGSEGV, 0},
      {"unhandled exception",
       [] { std::jthread t([] { throw std::runtime_error("disk on fire"); }); },
       "unhandled exception: disk on fire", SIGABRT, 0},
      {"fatal signal while other threads wait",
       [] {
         std::vector<std::jthread> waiters;
         for (int i = 0; i < 3; ++i) {
           waiters.emplace_back([] {
             ::pthread_setname_np(::pthread_self(), "qlm-waiter");
             std::this_thread::sleep_for(std::chrono::seconds(30));
           });
         }
         // Gives the three threads time to set their names, by which the report is searched; their
         // 30 second sleep keeps them alive well past this.
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
         ::raise(SIGSEGV);
       },
       "signal 11 SIGSEGV", SIGSEGV, 3},
  };
  for (const auto& c : cases) {
    TempDir t;
    int st = crash_child(t.path(), c.crash);
    ASSERT_TRUE(WIFSIGNALED(st)) << c.name;
    // Writing the report must not swallow the failure: the child still ends by the signal that hit
    // it.
    EXPECT_EQ(WTERMSIG(st), c.signal) << c.name;
    std::string report = read_file(t.file("crash.log"));
    EXPECT_NE(report.find(c.says), std::string::npos) << c.name << ": " << report;
    EXPECT_NE(report.find("call stack of the failing thread "), std::string::npos) << c.name;
    EXPECT_GT(std::count(report.begin(), report.end(), '\n'), 3) << c.name;
    // Every thread's stack, each frame as its module and offset.
    size_t waiters = 0;
    for (size_t at = report.find("(qlm-waiter):\n"); at != std::string::npos;
         at = report.find("(qlm-waiter):\n", at + 1)) {
      ++waiters;
      EXPECT_NE(report.find("  #0 ", at), std::string::npos) << c.name;
    }
    EXPECT_EQ(waiters, static_cast<size_t>(c.others)) << c.name << ": " << report;
    EXPECT_NE(report.find("cmd_log_test+0x"), std::string::npos) << c.name << ": " << report;

    // The next start keeps it aside, says so, and starts an empty report.
    std::vector<std::string> lines;
    keepCrashReport(t.path(), util::Logf([&](std::string_view l) { lines.emplace_back(l); }));
    EXPECT_EQ(read_file(t.file("crash-prev.log")), report) << c.name;
    // file_size throws for a missing file, so this also proves that a new crash.log exists.
    EXPECT_EQ(fs::file_size(t.file("crash.log")), 0u) << c.name;
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0],
              "the previous run of QLM ended with a failure of the program; the report is in " +
                  t.file("crash-prev.log"));
    // A clean run leaves the kept report alone.
    keepCrashReport(t.path(), util::Logf());
    // crash.log is empty by now, and an empty report must not replace the kept one.
    EXPECT_EQ(read_file(t.file("crash-prev.log")), report) << c.name;
  }
}

}  // namespace
}  // namespace qlm::shell
