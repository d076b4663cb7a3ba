// The program's command line, run as a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Ran {
  int code = -1;
  std::string out, err;
};

Ran run_qlm(const std::vector<std::string>& args, const qlm::testing::TempDir& t) {
  std::string exe = std::string(QLM_BINARY_DIR) + "/cmd/qlm/qlm";
  std::string out = t.file("stdout"), err = t.file("stderr");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv{exe.data()};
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
  auto r = run_qlm({"--no-ui", "--port", "28700", "--version"}, tmp_);
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(fs::exists(data()));
}

TEST_F(CommandLine, ParseErrorsPrintTheOptionListAndEndWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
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
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
    for (const char* opt : {"  -data-dir string\n", "  -minimized\n", "  -no-ui\n", "  -port int\n",
                            "  -print-url\n", "  -quit\n", "  -version\n"}) {
      EXPECT_NE(r.err.find(opt), std::string::npos) << opt;
    }
    EXPECT_LT(r.err.find("-data-dir"), r.err.find("-version"));
  }
}

TEST_F(CommandLine, OptionsStopAtTheFirstAddress) {
  // "-version" after an address is address text, not the option.
  auto r = run_qlm({"http://127.0.0.1/x", "-version"}, tmp_);
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(r.out, "");
}

}  // namespace
