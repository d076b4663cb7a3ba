/*
 * Checks that the store's file helpers never leave a torn or lost file when a write, rename or
 * move fails part-way. writeFileAtomic writes through a .tmp file and keeps the previous content
 * as .bak, and readFileWithBackup turns to that backup when the file is missing or empty. The
 * rename, remove and move helpers are tried on missing, blocked and cross-volume paths. On POSIX,
 * child processes play the full disk and the killed writer; on Windows, a thread that holds a file
 * open plays another program.
 */
#include "core/store.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "plat/plat.h"
#include "support/temp_dir.h"
#include "util/strings.h"

namespace qlm::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qlm::testing::file_exists;
using qlm::testing::read_file;
using qlm::testing::TempDir;
using qlm::testing::write_file;

#if !defined(_WIN32)
// Keeps only the permission bits. The struct starts zeroed, so a failed stat gives 0, which
// matches none of the expected modes.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

#endif

TEST(WriteFileAtomic, KeepsOnePreviousGeneration) {
  TempDir t;
  // Neither folder exists yet, so the first write has to create both.
  std::string p = t.file("sub/dir/state.json");
  ASSERT_TRUE(writeFileAtomic(p, "one", 0600));
  EXPECT_EQ(read_file(p), "one");
  EXPECT_FALSE(file_exists(p + ".bak"));
#if !defined(_WIN32)
  EXPECT_EQ(mode_of(p), 0600u);
#endif

  ASSERT_TRUE(writeFileAtomic(p, "two", 0600));
  EXPECT_EQ(read_file(p), "two");
  EXPECT_EQ(read_file(p + ".bak"), "one");

  ASSERT_TRUE(writeFileAtomic(p, "three", 0600));
  EXPECT_EQ(read_file(p), "three");
  // "one" is gone by now: each write moves the backup on by a single generation.
  EXPECT_EQ(read_file(p + ".bak"), "two");
  EXPECT_FALSE(file_exists(p + ".tmp"));
}

#if !defined(_WIN32)
// The mode given to open applies only to a file it creates, so a leftover .tmp with 0666 would
// pass its wide mode on to the target unless it is removed or changed first.
TEST(WriteFileAtomic, AStaleTemporaryFileDoesNotWidenTheMode) {
  TempDir t;
  std::string p = t.file("config.json");
  write_file(p + ".tmp", "stale");
  ::chmod((p + ".tmp").c_str(), 0666);
  ASSERT_TRUE(writeFileAtomic(p, "{}", 0600));
  EXPECT_EQ(mode_of(p), 0600u);
}

#endif

TEST(WriteFileAtomic, AFolderThatCannotBeMadeIsAnError) {
  TempDir t;
  // An ordinary file stands where the folder should be, so creating the folder fails whatever
  // rights the user has.
  write_file(t.file("blocker"), "x");
  auto r = writeFileAtomic(t.file("blocker/state.json"), "x", 0600);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find("blocker"), std::string::npos);
}

#if !defined(_WIN32)
// Runs the function in a child process whose file-size limit is the given bytes, so that
// writes beyond it fail as on a full disk. Gives the child's exit code.
int with_file_size_limit(rlim_t bytes, const std::function<int()>& fn) {
  // The limit cannot be raised again without privileges, so it is set in a child and the test
  // process keeps its own.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit returns an error instead of killing the child,
    // so the code under test can handle it.
    rlimit lim{bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 100 marks a child that did not exit by itself, distinct from the 0 and 1 the callback returns.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(WriteFileAtomic, AFailedWriteLeavesTheFileAndItsBackupWhole) {
  TempDir t;
  std::string p = t.file("state.json");
  ASSERT_TRUE(writeFileAtomic(p, "first", 0600));
  ASSERT_TRUE(writeFileAtomic(p, "second", 0600));
  // 64 KiB against a limit of 1 KiB breaks off in the middle of the write. The child reports by
  // exit code because its test results would not reach the parent.
  int rc = with_file_size_limit(1024, [&] {
    auto r = writeFileAtomic(p, std::string(64 * 1024, 'x'), 0600);
    return r ? 0 : 1;
  });
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(read_file(p), "second");
  // The backup must not be replaced until the new content is completely written; otherwise the
  // failed write would have cost "first".
  EXPECT_EQ(read_file(p + ".bak"), "first");
  EXPECT_FALSE(file_exists(p + ".tmp"));
}

// A writer killed at any moment must leave a state from which readFileWithBackup gives one
// whole generation, never a torn file.
TEST(WriteFileAtomic, AKilledWriterLosesNothing) {
  TempDir t;
  std::string p = t.file("state.json");
  constexpr size_t kSize = 256 * 1024;
  // Each generation is one letter repeated, so a file that mixes two generations contains a second
  // letter.
  auto generation = [&](int n) { return std::string(kSize, static_cast<char>('a' + n % 26)); };
  // Gives the reader a whole file even if the first writer is killed before it finishes anything.
  ASSERT_TRUE(writeFileAtomic(p, generation(0), 0600));
  std::mt19937 rng(12345);
  for (int round = 0; round < 25; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The child never leaves this loop except with code 3 on a failed write, so it cannot run on
      // into the parent's checks.
      for (int n = 1;; ++n) {
        if (!writeFileAtomic(p, generation(n), 0600)) ::_exit(3);
      }
    }
    // Between 200 and 20199 microseconds, so the kills fall at different stages of the write.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 20000));
    // Must come before the kill: a failed fork gives -1, and kill with -1 signals every process
    // the user may signal.
    ASSERT_GT(pid, 0) << "fork failed";
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Exit code 3 is not a signal, so a writer that failed before the kill is reported here.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed on its own in round " << round;

    auto got = readFileWithBackup(p);
    ASSERT_TRUE(got) << got.error().msg;
    ASSERT_EQ(got->size(), kSize) << "round " << round;
    // Looks for any byte that differs from the first one; finding none means a single generation.
    EXPECT_EQ(got->find_first_not_of((*got)[0]), std::string::npos)
        << "torn file in round " << round;
  }
}

#endif

TEST(ReadFileWithBackup, FallsBackOnlyWhenTheFileGivesNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> file, bak;
    std::optional<std::string> want;  // nothing: an error
  };
  const Case cases[] = {
      {"file wins", "new", "old", "new"},
      {"missing file reads backup", std::nullopt, "old", "old"},
      {"empty file reads backup", "", "old", "old"},
      {"missing both is the missing-file error", std::nullopt, std::nullopt, std::nullopt},
      {"empty file without backup is empty", "", std::nullopt, ""},
      {"empty file with empty backup is empty", "", "", ""},
  };
  for (const auto& c : cases) {
    TempDir t;
    std::string p = t.file("f.json");
    // No value leaves the file missing, while an empty string creates it with no bytes; the cases
    // depend on that difference.
    if (c.file) write_file(p, *c.file);
    if (c.bak) write_file(p + ".bak", *c.bak);
    auto got = readFileWithBackup(p);
    if (c.want) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().missing()) << c.name;
    }
  }
}

TEST(RenameRetry, MissingSourceFailsAtOnce) {
  TempDir t;
  auto t0 = std::chrono::steady_clock::now();
  auto r = renameRetry(t.file("nope"), t.file("to"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().missing());
  auto r2 = renameRetryShort(t.file("nope"), t.file("to"));
  ASSERT_FALSE(r2);
  // Covers both calls: a missing source cannot appear by waiting, so neither may go through its
  // retries.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(RenameRetry, GivesUpAfterItsAttempts) {
  // Renaming a folder onto a non-empty folder fails every time without being a missing file.
  TempDir t;
  fs::create_directories(t.file("a"));
  fs::create_directories(t.file("b/inner"));
  auto t0 = std::chrono::steady_clock::now();
  auto r = renameRetryShort(t.file("a"), t.file("b"));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  // Four waits of 40 ms make 160 ms, so the bound leaves 10 ms for the clock.
  EXPECT_GE(took, 150ms);  // four attempts, each followed by a 40 ms wait
  EXPECT_LT(took, 5s);
}

TEST(RemoveRetry, MissingFileIsSuccess) {
  TempDir t;
  // The file being gone is the result wanted, so its absence is no error.
  EXPECT_TRUE(removeRetry(t.file("nope")));
  write_file(t.file("f"), "x");
  EXPECT_TRUE(removeRetry(t.file("f")));
  EXPECT_FALSE(file_exists(t.file("f")));
}

TEST(MoveFile, SamePathDoesNothing) {
  TempDir t;
  write_file(t.file("f"), "data");
  // Going on to copy the file and delete the source would destroy the only copy.
  ASSERT_TRUE(moveFile(t.file("f"), t.file("f")));
  EXPECT_EQ(read_file(t.file("f")), "data");
}

TEST(MoveFile, RenamesIntoNewFoldersAndReplacesOnTheSameVolume) {
  TempDir t;
  write_file(t.file("f"), "new");
  // The target already exists. A rename on the same volume replaces it, unlike the copy in
  // CrossVolume.
  write_file(t.file("x/y/g"), "old");
  ASSERT_TRUE(moveFile(t.file("f"), t.file("x/y/g")));
  EXPECT_EQ(read_file(t.file("x/y/g")), "new");
  EXPECT_FALSE(file_exists(t.file("f")));
}

#if defined(_WIN32)
// Windows refuses to rename over a file that another handle holds open without sharing its
// deletion (what most programs' plain opens do): the retries outlast a reader that lets go.
class OpenElsewhere : public ::testing::Test {
 protected:
  // Holds the file open for reading, as a viewer or a virus scanner would, for the given time.
  void holdFor(const std::string& path, std::chrono::milliseconds d) {
    // The thread's lambda shares ownership of the stream, so the handle stays open after this
    // method returns.
    auto in = std::make_shared<std::ifstream>(util::to_path(path), std::ios::binary);
    ASSERT_TRUE(*in) << path;
    holder_ = std::jthread([in, d] {
      std::this_thread::sleep_for(d);
      in->close();
    });
  }
  TempDir t_;
  // Declared after t_ and so destroyed first: its destructor joins the thread, and the file is
  // closed before the folder is removed.
  std::jthread holder_;
};

TEST_F(OpenElsewhere, ARenameWaitsForTheTargetToBeClosed) {
  write_file(t_.file("from"), "new");
  write_file(t_.file("to"), "old");
  holdFor(t_.file("to"), 400ms);
  // Shows that the hold really blocks a plain rename; without this the retry below might succeed
  // at its first attempt and prove nothing.
  EXPECT_FALSE(plat::RenameFile(t_.file("from"), t_.file("to"))) << "the open target was replaced";
  ASSERT_TRUE(renameRetry(t_.file("from"), t_.file("to")));
  EXPECT_EQ(read_file(t_.file("to")), "new");
  EXPECT_FALSE(file_exists(t_.file("from")));
}

TEST_F(OpenElsewhere, AnAtomicWriteReplacesAFileBeingRead) {
  std::string p = t_.file("state.json");
  ASSERT_TRUE(writeFileAtomic(p, "one", 0600));
  holdFor(p, 300ms);
  ASSERT_TRUE(writeFileAtomic(p, "two", 0600));
  EXPECT_EQ(read_file(p), "two");
  EXPECT_FALSE(file_exists(p + ".tmp"));
}

TEST_F(OpenElsewhere, AShortRetryGivesUpAndLeavesBothFiles) {
  write_file(t_.file("from"), "new");
  write_file(t_.file("to"), "old");
  // Three seconds far outlast the short retry's waits of about 160 ms.
  holdFor(t_.file("to"), 3s);
  EXPECT_FALSE(renameRetryShort(t_.file("from"), t_.file("to")));
  EXPECT_EQ(read_file(t_.file("from")), "new");
  // Assigning an empty jthread joins the old one, so the next read comes after the file is closed.
  holder_ = {};
  EXPECT_EQ(read_file(t_.file("to")), "old");
}

// Names and folders outside the system's code page.
TEST(WriteFileAtomic, UnicodeFoldersAndNames) {
  TempDir t;
  std::string p = t.file("Thư mục tải/tệp tin 😀.json");
  {
    // The folder and the temporary file are first made by direct calls, so a failure names the
    // step and its system code. The .tmp left here must not disturb the writes below.
    auto d = plat::MakeDirs(t.file("Thư mục tải"), 0755);
    ASSERT_TRUE(d) << "mkdir: " << d.error().msg << " code " << d.error().code;
    auto f = plat::File::open(p + ".tmp", plat::OpenMode::WriteTruncate, 0600);
    ASSERT_TRUE(f) << "open: " << f.error().msg << " code " << f.error().code;
  }
  for (const char* text : {"xin chào", "lần hai"}) {
    auto r = writeFileAtomic(p, text, 0600);
    ASSERT_TRUE(r) << r.error().msg;
  }
  EXPECT_EQ(read_file(p), "lần hai");
  EXPECT_EQ(read_file(p + ".bak"), "xin chào");
  bool seen = false;
  // Reading back through the same path would also work if the name were converted wrongly both
  // ways, so the name is taken from the folder listing.
  for (const auto& e : fs::directory_iterator(util::to_path(t.file("Thư mục tải")))) {
    seen = seen || util::path_text(e.path().filename()) == "tệp tin 😀.json";
  }
  EXPECT_TRUE(seen) << "the name on disk is not the UTF-8 name given";
}
#else
// /dev/shm is a tmpfs of its own here, so a move there cannot be a rename.
class CrossVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat a {
    }, b{};
    // Equal device numbers mean one file system, where a move would be a plain rename and the copy
    // would not be tested.
    if (::stat(fs::temp_directory_path().c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 ||
        a.st_dev == b.st_dev) {
      GTEST_SKIP() << "needs /dev/shm on another file system than the temporary folder";
    }
    // The process id keeps runs at the same time apart; anything left under a reused id is removed
    // first.
    other_ = "/dev/shm/qlm-move-" + std::to_string(::getpid());
    fs::remove_all(other_);
  }
  void TearDown() override {
    // A skipped SetUp leaves other_ empty, and then there is nothing to remove.
    if (!other_.empty()) fs::remove_all(other_);
  }
  TempDir t_;
  std::string other_;
};

TEST_F(CrossVolume, CopiesAndDeletesTheSource) {
  // The 17 extra bytes leave a partial block at the end, which a copy made in blocks must not
  // drop.
  std::string big(3 * 1024 * 1024 + 17, 'z');
  write_file(t_.file("f"), big);
  ASSERT_TRUE(moveFile(t_.file("f"), other_ + "/sub/f"));
  EXPECT_EQ(read_file(other_ + "/sub/f"), big);
  EXPECT_FALSE(file_exists(t_.file("f")));
}

TEST_F(CrossVolume, NeverCopiesOverAnExistingFile) {
  write_file(t_.file("f"), "mine");
  write_file(other_ + "/f", "theirs");
  auto r = moveFile(t_.file("f"), other_ + "/f");
  // A rename across volumes fails, and the copy refuses the existing target: both stay.
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(t_.file("f")), "mine");
  EXPECT_EQ(read_file(other_ + "/f"), "theirs");
}
#endif

}  // namespace
}  // namespace qlm::core
