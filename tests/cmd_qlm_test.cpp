// The program's command line, run as a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/peers.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The code stays -1 when the program could not be started or was ended by a signal.
struct Ran {
  int code = -1;
  std::string out, err;
};

// Blocks until the program ends, then gives its exit code and all it printed. Output goes to files
// rather than pipes, so a long text cannot fill a pipe and stall the child while the parent waits.
Ran run_qlm(const std::vector<std::string>& args, const qlm::testing::TempDir& t) {
  std::string exe = std::string(QLM_BINARY_DIR) + "/cmd/qlm/qlm";
  std::string out = t.file("stdout"), err = t.file("stderr");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child opens these itself before the program starts, as descriptors 1 and 2. O_TRUNC clears
  // what an earlier run in the same test left.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv{exe.data()};
  // argv needs writable char pointers, which the const arguments cannot give. The copy must
  // outlive the spawn and must not grow once pointers into it are taken.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  Ran r;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) return r;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = qlm::testing::read_file(out);
  r.err = qlm::testing::read_file(err);
  return r;
}

class CommandLine : public qlm::testing::DataDirTest {};

TEST_F(CommandLine, VersionPrintsAndLeavesTheDataFolderAlone) {
  for (const char* flag : {"-version", "--version", "-version=true"}) {
    auto r = run_qlm({flag}, tmp_);
    EXPECT_EQ(r.code, 0) << flag;
    EXPECT_EQ(r.out, "Quillmere 1.0.3\n") << flag;
  }
  // The version option wins over options that would otherwise start the program. The folder is
  // looked for after all four runs, so none of them may have made it.
  auto r = run_qlm({"--no-ui", "--port", "28700", "--version"}, tmp_);
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(fs::exists(data()));
}

TEST_F(CommandLine, ParseErrorsPrintTheOptionListAndEndWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // The whole line is parsed before an option takes effect, so an unknown option after -version
  // still gives an error. Names are reported with one dash however they were typed: "--bogus"
  // comes back as "-bogus".
  const Case cases[] = {
      {{"--bogus"}, "qlm: flag provided but not defined: -bogus"},
      {{"-version", "--bogus"}, "qlm: flag provided but not defined: -bogus"},
      {{"-h"}, "qlm: flag: help requested"},
      {{"-help"}, "qlm: flag: help requested"},
      {{"-port", "x"}, "qlm: invalid value \"x\" for flag -port: parse error"},
      {{"-pick-folder"}, "qlm: flag provided but not defined: -pick-folder"},
      {{"--minimized", "--pick-folder"}, "qlm: flag provided but not defined: -pick-folder"},
  };
  for (const auto& c : cases) {
    auto r = run_qlm(c.args, tmp_);
    EXPECT_EQ(r.code, 2) << c.args[0];
    // Without a line break find gives npos, and substr then takes the whole text, so a one-line
    // output still compares properly.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
    // The leading spaces and the closing line break pin the whole entry, including the value type:
    // "  -port int" must not carry anything more.
    for (const char* opt : {"  -data-dir string\n", "  -minimized\n", "  -no-ui\n", "  -port int\n",
                            "  -print-url\n", "  -quit\n", "  -version\n"}) {
      EXPECT_NE(r.err.find(opt), std::string::npos) << opt;
    }
    EXPECT_LT(r.err.find("-data-dir"), r.err.find("-version"));
  }
}

// Unlike in Ran, out and err are the paths of the output files here, as the program is still
// writing to them.
struct Running {
  pid_t pid = -1;
  std::string out, err;
};

// Starts the program and returns while it runs; the caller has to end it and collect it with
// wait_exit. The file names differ from those of run_qlm, so neither helper overwrites the other's
// output.
Running start_qlm(const std::vector<std::string>& args, const qlm::testing::TempDir& t) {
  std::string exe = std::string(QLM_BINARY_DIR) + "/cmd/qlm/qlm";
  Running r;
  r.out = t.file("run.out");
  r.err = t.file("run.err");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, r.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, r.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv{exe.data()};
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The pid has no defined value after a failed spawn, so it is set back to -1, which the callers'
  // checks and wait_exit recognise.
  if (posix_spawn(&r.pid, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) r.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return r;
}

// Gives the exit code, or -1 when a signal ended the process, -2 when it ran out of time and was
// killed, and -3 when there was no process to wait for.
int wait_exit(pid_t pid, std::chrono::seconds within) {
  if (pid <= 0) return -3;  // never signal a process group or every process
  auto deadline = std::chrono::steady_clock::now() + within;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // With WNOHANG waitpid returns 0 while the process still runs, so the loop can keep an eye on
    // the deadline.
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // SIGKILL cannot be caught, so the blocking wait after it ends soon and leaves no zombie behind.
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -2;
}

// Options stop at the first address: "-version" after it is address text, so the program
// starts and prints the window address; a termination signal then ends it in order.
TEST_F(CommandLine, TheProgramStartsServesAndEndsOnATerminationSignal) {
  // A port of its own, so that the test never takes the ports a real copy would use.
  std::string port = std::to_string(qlm::testing::free_port());
  auto r = start_qlm({"--no-ui", "--port", port, "--print-url", "http://127.0.0.1:9/x", "-version"},
                     tmp_);
  ASSERT_GT(r.pid, 0) << "the program did not start";
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = qlm::testing::file_exists(r.out) ? qlm::testing::read_file(r.out) : "";
    // Only a finished line counts: a read in the middle of a write could otherwise give half an
    // address.
    if (out.find('\n') != std::string::npos) {
      line = out.substr(0, out.find('\n'));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // These checks do not return on failure, and an empty line after the deadline fails here too.
  // The test still goes on to signal and collect the program instead of leaving it running.
  EXPECT_TRUE(line.starts_with("http://127.0.0.1:" + port + "/"))
      << line << qlm::testing::read_file(r.err);
  EXPECT_NE(line.find("/#c="), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("&r=main")) << line;
  // instance.json exists only while the program runs: it must be gone after the orderly end below,
  // whereas state.json stays.
  EXPECT_TRUE(fs::exists(data() + "/instance.json"));
  ASSERT_GT(r.pid, 0) << "the program did not start";
  kill(r.pid, SIGTERM);
  // Exit code 0 shows that the program handled SIGTERM itself; dying from the signal would give
  // -1.
  EXPECT_EQ(wait_exit(r.pid, std::chrono::seconds(20)), 0);
  EXPECT_FALSE(fs::exists(data() + "/instance.json"));
  EXPECT_TRUE(fs::exists(data() + "/state.json"));
  std::string log = qlm::testing::read_file(data() + "/qlm.log");
  EXPECT_NE(log.find("starting (pid "), std::string::npos);
  EXPECT_NE(log.find("exiting"), std::string::npos);
}

// With no copy to tell, --quit still makes the data folder but ends without creating a log in it.
TEST_F(CommandLine, QuitWithNoRunningCopyEndsAtOnce) {
  auto r = run_qlm({"--quit"}, tmp_);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(fs::is_directory(data()));
  EXPECT_FALSE(fs::exists(data() + "/qlm.log"));
}

}  // namespace
