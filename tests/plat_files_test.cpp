// The data, Downloads and per-user folders, files and part files, free space and drive roots.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plat/plat.h"
#include "support/plat_helpers.h"
#include "support/temp_dir.h"

namespace qlm::plat {
namespace {

namespace fs = std::filesystem;
using qlm::testing::DataDirTest;
using qlm::testing::TempDir;
using ::testing::HasSubstr;

// The data folder, HOME and XDG_CONFIG_HOME are temporary.
class PlatDataDir : public DataDirTest {};

// The path is printed without a newline, so the parent test can compare the whole output with the
// folder it expects.
QLM_CHILD_MODE(print_data_dir) {
  std::printf("%s", DataDir().c_str());
  return 0;
}

// Checks the platform layer on a data folder that sits on a read-only mount, in a mount namespace
// of its own so that nothing outside this process sees the mount. Prints one line per check.
QLM_CHILD_MODE(read_only_data) {
  // The parent test has to set QLM_TEST_DIR to a folder that exists, because it becomes the mount
  // point below.
  std::string dir = std::getenv("QLM_TEST_DIR");
  // The order matters: the process gets its own mount namespace, marks every mount from / down as
  // private so that nothing propagates back out, and only then mounts the tmpfs. The chain stops
  // at the first step that fails, so errno still belongs to that step when it is printed.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
      ::mount("qlm-test", dir.c_str(), "tmpfs", 0, "size=1m") != 0) {
    std::printf("skip: %s\n", std::strerror(errno));
    // The parent test turns exit code 77 into a skipped test; other codes except 0 make it fail.
    return 77;
  }
  // A lock file left by an earlier run, then the folder made read-only.
  { auto f = File::open(dir + "/qlm.lock", OpenMode::WriteTruncate, 0600); }
  // The lock file has to exist before this remount, since no file can be created in the folder
  // afterwards.
  if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    std::printf("skip: remount: %s\n", std::strerror(errno));
    return 77;
  }
  // Both results stay alive at the same time, so the second attempt meets a lock that is still
  // held: the parent expects first=1 and second=0.
  auto first = AcquireSingleInstance(dir);
  auto second = AcquireSingleInstance(dir);
  std::printf("lock first=%d second=%d\n", first.first, second.first);
  first.release();
  auto mk = MakeDirs(dir + "/sub", 0700);
  std::printf("mkdir %s\n", mk ? "ok" : mk.error().msg.c_str());
  // The open asks for a file that does not exist yet, so it has to fail on the read-only mount.
  // The error text is printed whole because the parent matches the path and the reason in it.
  auto w = File::open(dir + "/config.json", OpenMode::WriteTruncate, 0600);
  std::printf("write %s\n", w ? "ok" : w.error().msg.c_str());
  // Keys are kept below XDG_CONFIG_HOME. With that on the read-only mount no key can be stored,
  // and Protect has to answer with an empty string.
  SetEnv("XDG_CONFIG_HOME", dir);
  std::printf("protect [%s]\n", Protect("secret").c_str());
  return 0;
}

// Runs a copy of the test program and returns its standard output. If the run itself fails, the
// test is marked as failed, the result is empty and *code keeps the value the caller gave it, so
// callers should set it to something recognisable first.
std::string run_child(const std::string& exe, const std::vector<std::string>& env,
                      int* code = nullptr) {
  Command cmd;
  cmd.program = exe;
  cmd.env = env;
  util::Context ctx;
  auto out = Run(ctx.with_timeout(std::chrono::seconds(30)), cmd);
  EXPECT_TRUE(out) << (out ? "" : out.error().msg);
  if (!out) return {};
  if (code) *code = out->status.code;
  return out->out;
}

// A copy of the test program in a folder of its own, so that "beside the executable" is a
// folder this test owns.
std::string copy_of_self(const std::string& dir) {
  fs::create_directories(dir);
  std::string target = dir + "/plat_files_test";
  std::error_code ec;
  // A hard link avoids copying the program but works only within one file system. On an error the
  // file is copied instead and ec takes the copy's result, so the check below fails only if both
  // ways failed.
  fs::create_hard_link(qlm::testing::self_exe(), target, ec);
  if (ec) fs::copy_file(qlm::testing::self_exe(), target, ec);
  EXPECT_FALSE(ec) << ec.message();
  return target;
}

TEST_F(PlatDataDir, DataDirTakesTheVariableTrimmedAndUnchanged) {
  struct Case {
    std::string value;
    std::string want;  // empty: the per-user folder
  };
  const Case cases[] = {
      {"  /srv/qlm data \t", "/srv/qlm data"},  // trimmed, inner blank kept
      {"/does/not/exist", "/does/not/exist"},   // used unchanged; the shell creates it
      {"relative/dir", "relative/dir"},
      {"   \t ", ""},  // blanks only: ignored
      {"", ""},
  };
  for (const auto& c : cases) {
    env_.set("QLM_DATA_DIR", c.value);
    // An empty want stands for the per-user folder, whose path is known only at run time because
    // configHome() is temporary.
    std::string want = c.want.empty() ? configHome() + "/Quillmere" : c.want;
    EXPECT_EQ(DataDir(), want) << "QLM_DATA_DIR=" << c.value;
  }
}

TEST_F(PlatDataDir, DataFolderBesideTheExecutableComesBeforeThePerUserFolder) {
  // The question depends on where the running executable lies, so it is asked in child processes
  // started from copies. The empty QLM_DATA_DIR counts as not set and lets the search go on to the
  // executable's folder.
  std::vector<std::string> env = qlm::testing::child_env("print_data_dir", {{"QLM_DATA_DIR", ""}});

  std::string with_folder = tmp_.file("portable");
  std::string exe = copy_of_self(with_folder);
  fs::create_directories(with_folder + "/data");
  EXPECT_EQ(run_child(exe, env), with_folder + "/data");

  // Here "data" exists beside the executable but is a plain file. Existence alone must not be
  // enough, so the per-user folder is expected.
  std::string with_file = tmp_.file("not-portable");
  exe = copy_of_self(with_file);
  qlm::testing::write_file(with_file + "/data", "a file, not a folder");
  EXPECT_EQ(run_child(exe, env), configHome() + "/Quillmere");
}

TEST_F(PlatDataDir, DefaultDataDirFollowsTheXdgRules) {
  env_.set("QLM_DATA_DIR", "/elsewhere");
  EXPECT_EQ(DefaultDataDir(), configHome() + "/Quillmere");  // whatever QLM_DATA_DIR says
  env_.set("XDG_CONFIG_HOME", "relative/config");            // invalid by the rules: ignored
  EXPECT_EQ(DefaultDataDir(), home() + "/.config/Quillmere");
  // A variable that is not set has to give the same folder as the relative one above: .config
  // below HOME.
  env_.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(DefaultDataDir(), home() + "/.config/Quillmere");
}

TEST_F(PlatDataDir, DownloadsDirFromUserDirsThenHome) {
  struct Case {
    std::string userDirs;  // content of user-dirs.dirs; empty: no file
    std::string want;      // relative to home
  };
  const Case cases[] = {
      {"", "/Downloads"},
      {"# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Tải về\"\n", "/Tải về"},
      {"XDG_DOWNLOAD_DIR=\"/abs/dl\"\n", "ABS:/abs/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/Downloads"},  // switched off: the default applies
      {"XDG_DOWNLOAD_DIR=relative\n", "/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOMEx/dl\"\n", "/Downloads"},
  };
  for (const auto& c : cases) {
    // The rows share one config folder, so the file of the row before is removed first. Without
    // this a row with empty userDirs would read its predecessor's settings.
    fs::remove(configHome() + "/user-dirs.dirs");
    if (!c.userDirs.empty()) qlm::testing::write_file(configHome() + "/user-dirs.dirs", c.userDirs);
    // "ABS:" marks a result that is not below home: "ABS:/abs/dl" loses its first four characters
    // and becomes "/abs/dl", while "/Downloads" gets home() put in front.
    std::string want = c.want.starts_with("ABS:") ? c.want.substr(4) : home() + c.want;
    EXPECT_EQ(DownloadsDir(), want) << c.userDirs;
  }
  env_.set("XDG_DOWNLOAD_DIR", "/from/env");
  EXPECT_EQ(DownloadsDir(), "/from/env");
  env_.unset("XDG_DOWNLOAD_DIR");
  fs::remove(configHome() + "/user-dirs.dirs");
  env_.unset("XDG_CONFIG_HOME");
  env_.set("HOME", "");
  // With HOME empty and neither a variable nor a user-dirs file to go by, the test asks only that
  // some folder is still named.
  EXPECT_FALSE(DownloadsDir().empty());
}

TEST(PlatFiles, PathsWithZeroBytesOrBeyondTheSystemLimitFailClearly) {
  TempDir tmp;
  // The explicit length 3 keeps the zero byte and the "b"; built from the literal alone, the
  // string would end after "a".
  const std::string with_nul = tmp.file(std::string("a\0b", 3));
  // A name of 5000 characters is beyond both Linux limits, 255 bytes for one name and 4096 for a
  // whole path.
  const std::string too_long = tmp.path() + "/" + std::string(5000, 'x');
  for (const std::string& p : {with_nul, too_long}) {
    auto f = File::open(p, OpenMode::WriteTruncate);
    ASSERT_FALSE(f);
    EXPECT_THAT(f.error().msg, HasSubstr("open "));
    EXPECT_FALSE(MakeDirs(p, 0700));
    EXPECT_FALSE(RemoveFile(p));
    EXPECT_FALSE(RenameFile(p, p + ".x"));
    EXPECT_FALSE(ReadFile(p));
    EXPECT_FALSE(PathExists(p));
    EXPECT_FALSE(FreeSpace(p));
  }
  // The path up to the zero byte must not be what was used.
  qlm::testing::write_file(tmp.file("a"), "x");
  EXPECT_FALSE(PathExists(with_nul));
}

TEST(PlatFiles, SparsePartFileOfOneGibibyteTakesAlmostNoBlocks) {
  TempDir tmp;
  auto f = File::open(tmp.file("big.part"), OpenMode::ReadWriteTruncate, 0644);
  ASSERT_TRUE(f) << f.error().msg;
  (void)PrepareSparse(*f);
  constexpr int64_t kSize = int64_t{1} << 30;
  // The length is set first, which leaves one large hole. The two writes then fill four bytes at
  // each end; the tail starts at kSize - 4 and ends exactly at kSize, so it does not make the file
  // longer.
  ASSERT_TRUE(f->set_length(kSize));
  ASSERT_TRUE(f->write_all_at(kSize - 4, "tail"));
  ASSERT_TRUE(f->write_all_at(0, "head"));
  // File systems may assign blocks only when data is written out, so the block count is read after
  // the sync.
  ASSERT_TRUE(f->sync());
  EXPECT_EQ(f->size().value_or(-1), kSize);
  struct stat st {};
  ASSERT_EQ(::stat(tmp.file("big.part").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kSize);
  // st_blocks counts units of 512 bytes. The limit of 1 MiB allows fewer than 2048 of them, where
  // a fully written file would need 2097152.
  EXPECT_LT(static_cast<int64_t>(st.st_blocks) * 512, int64_t{1} << 20);

  char buf[4];
  EXPECT_EQ(f->read_at(kSize - 4, buf, 4).value_or(0), 4u);
  EXPECT_EQ(std::string(buf, 4), "tail");
  // The middle of the file was never written, and a hole reads back as zero bytes.
  EXPECT_EQ(f->read_at(kSize / 2, buf, 4).value_or(0), 4u);
  EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));
  // Reading at the very end is a success with 0 bytes. The fallback of 99 keeps an error from
  // passing as that 0.
  EXPECT_EQ(f->read_at(kSize, buf, 4).value_or(99), 0u);
  EXPECT_FALSE(f->set_length(-1));
  EXPECT_FALSE(f->write_all_at(-1, "x"));
}

TEST(PlatFiles, TruncatingOpenEmptiesAPartFileAndNarrowsItsMode) {
  TempDir tmp;
  std::string p = tmp.file("old.part");
  qlm::testing::write_file(p, "stale content");
  ::chmod(p.c_str(), 0666);
  // The mode given to an open normally matters only when the file is created. This one exists with
  // 0666, so the expected 0644 shows that File::open also sets the mode of an existing file.
  auto f = File::open(p, OpenMode::ReadWriteTruncate, 0644);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size().value_or(-1), 0);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(PlatFiles, FreeSpaceAndDrives) {
  TempDir tmp;
  auto free = FreeSpace(tmp.path());
  ASSERT_TRUE(free) << free.error().msg;
  EXPECT_GT(*free, 0);
  auto missing = FreeSpace(tmp.file("not-there"));
  ASSERT_FALSE(missing);
  // The error has to be recognisable as "does not exist", not just as a failure.
  EXPECT_TRUE(missing.error().missing());
  EXPECT_EQ(Drives(), std::vector<std::string>{"/"});
}

TEST(PlatFiles, ReadOnlyDataFolderGivesClearErrorsAndStillLocks) {
  TempDir tmp;
  fs::create_directories(tmp.file("ro"));
  int code = -1;
  std::string out = run_child(
      qlm::testing::self_exe(),
      qlm::testing::child_env("read_only_data", {{"QLM_TEST_DIR", tmp.file("ro")}}), &code);
  // The skip has to be tested before the assertion on code, or a machine without the right to
  // mount would report a failure.
  if (code == 77) GTEST_SKIP() << "a private read-only mount needs CAP_SYS_ADMIN: " << out;
  ASSERT_EQ(code, 0) << out;
  EXPECT_THAT(out, HasSubstr("lock first=1 second=0\n"));
  // The first "mkdir" is the label the child prints; the second begins the error message itself.
  EXPECT_THAT(out, HasSubstr("mkdir mkdir " + tmp.file("ro") + "/sub: Read-only file system\n"));
  EXPECT_THAT(out,
              HasSubstr("write open " + tmp.file("ro") + "/config.json: Read-only file system\n"));
  EXPECT_THAT(out, HasSubstr("protect []\n"));  // refused protection keeps nothing
}

TEST(PlatFiles, EnvironmentAndProgramSearchPath) {
  TempDir tmp;
  qlm::testing::ScopedEnv env;
  SetEnv("QLM_TEST_VALUE", "a=b c");
  auto all = Environ();
  // Entries have the form NAME=value. The value holds an "=" of its own, which must come through
  // unchanged.
  EXPECT_NE(std::find(all.begin(), all.end(), "QLM_TEST_VALUE=a=b c"), all.end());
  env.unset("QLM_TEST_VALUE");

  std::string tool = qlm::testing::write_script(tmp.file("bin/qlm-tool"), "exit 0");
  qlm::testing::write_file(tmp.file("bin/not-runnable"), "data");
  env.set("PATH", std::string("relative:") + tmp.file("bin") + ":/usr/bin:/bin");
  EXPECT_EQ(LookPath("qlm-tool"), tool);
  EXPECT_EQ(LookPath("not-runnable"), "");
  // A name that is already a full path comes back as it is.
  EXPECT_EQ(LookPath(tool), tool);
  EXPECT_EQ(LookPath(tmp.file("bin")), "");  // a folder is no program
  // The length 10 covers "qlm-tool", the zero byte and "x". The part before the zero byte names a
  // program that is on the PATH, so an empty answer shows that the name was not cut there.
  EXPECT_EQ(LookPath(std::string("qlm-tool\0x", 10)), "");
  EXPECT_EQ(PathListSeparator(), ':');
}

}  // namespace
}  // namespace qlm::plat
