// Folders, files, part files, free space and drive roots of the Windows platform layer.
#include <algorithm>
#include <filesystem>

#include "contract.h"
#include "util/strings.h"

namespace qlm::contract {
namespace {

TEST(WinFolders, DataDirFollowsTheVariableThenTheFolderBesideTheProgramThenAppData) {
  TempDir tmp;
  ScopedEnv env;
  env.set("QLM_DATA_DIR", "  C:\\Some Where\\qlm  ");
  EXPECT_EQ(plat::DataDir(), "C:\\Some Where\\qlm");  // trimmed, not made
  EXPECT_FALSE(plat::PathExists("C:\\Some Where\\qlm"));

  env.set("QLM_DATA_DIR", "   ");
  env.set("APPDATA", tmp.file("roaming"));
  EXPECT_EQ(plat::DataDir(), tmp.file("roaming") + "\\Quillmere");
  EXPECT_EQ(plat::DefaultDataDir(), tmp.file("roaming") + "\\Quillmere");

  env.unset("APPDATA");
  env.set("USERPROFILE", tmp.file("home"));
  EXPECT_EQ(plat::DefaultDataDir(), tmp.file("home") + "\\.config\\Quillmere");

  // A portable installation: a data folder beside the program wins, a file of that name not.
  std::string exe = plat::ExecutablePath();
  std::string beside = exe.substr(0, exe.find_last_of('\\')) + "\\data";
  ASSERT_FALSE(plat::PathExists(beside)) << "left over from an earlier run: " << beside;
  write_file(beside, "not a folder");
  EXPECT_EQ(plat::DataDir(), tmp.file("home") + "\\.config\\Quillmere");
  ASSERT_TRUE(plat::RemoveFile(beside));
  ASSERT_TRUE(plat::MakeDirs(beside, 0755));
  EXPECT_EQ(plat::DataDir(), beside);
  env.set("QLM_DATA_DIR", tmp.path());
  EXPECT_EQ(plat::DataDir(), tmp.path());
  EXPECT_EQ(plat::DefaultDataDir(), tmp.file("home") + "\\.config\\Quillmere");
  ASSERT_TRUE(plat::RemoveFile(beside));
}

TEST(WinFolders, DownloadsHomeAndProgram) {
  EXPECT_FALSE(plat::DownloadsDir().empty());
  EXPECT_TRUE(plat::DownloadsDir().ends_with("Downloads")) << plat::DownloadsDir();
  EXPECT_TRUE(plat::ExecutablePath().ends_with("plat_contract.exe"));
  EXPECT_GT(plat::ProcessID(), 0);
  EXPECT_EQ(plat::PathListSeparator(), ';');
}

TEST(WinFiles, SequentialAndPositionedIoKeepTheirOwnPlaces) {
  TempDir tmp;
  std::string p = tmp.file("part.bin");
  auto f = plat::File::open(p, plat::OpenMode::ReadWriteTruncate, 0644);
  ASSERT_TRUE(f) << f.error().msg;
  ASSERT_TRUE(f->write_all("hello "));
  ASSERT_TRUE(f->write_all_at(100, "far"));
  ASSERT_TRUE(f->write_all("world"));  // right after "hello ": the positioned write left it
  char buf[16] = {};
  auto n = f->read_at(0, buf, 11);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hello world");
  EXPECT_EQ(*f->size(), 103);
  n = f->read_at(103, buf, 4);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);  // the end of the file
  ASSERT_TRUE(f->set_length(5));
  EXPECT_EQ(*f->size(), 5);
  ASSERT_TRUE(f->sync());
  ASSERT_TRUE(f->close());
  EXPECT_EQ(read_file(p), "hello");

  auto a = plat::File::open(p, plat::OpenMode::Append, 0600);
  ASSERT_TRUE(a) << a.error().msg;
  ASSERT_TRUE(a->write_all("+more"));
  ASSERT_TRUE(a->close());
  EXPECT_EQ(read_file(p), "hello+more");

  auto ex = plat::File::open(p, plat::OpenMode::WriteExclusive);
  ASSERT_FALSE(ex);
  EXPECT_EQ(ex.error().sys, std::errc::file_exists) << ex.error().msg;
  EXPECT_TRUE(ex.error().msg.starts_with("open " + p + ": ")) << ex.error().msg;

  auto missing = plat::File::open(tmp.file("none"), plat::OpenMode::Read);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().missing()) << missing.error().msg;
  EXPECT_FALSE(plat::ReadFile(tmp.path()));  // a folder is no file
}

TEST(WinFiles, RenameReplacesAndRemoveTakesFilesAndEmptyFolders) {
  TempDir tmp;
  write_file(tmp.file("a"), "new");
  write_file(tmp.file("b"), "old");
  ASSERT_TRUE(plat::RenameFile(tmp.file("a"), tmp.file("b")));
  EXPECT_EQ(read_file(tmp.file("b")), "new");
  EXPECT_FALSE(plat::PathExists(tmp.file("a")));
  auto r = plat::RenameFile(tmp.file("a"), tmp.file("c"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().missing()) << r.error().msg;

  ASSERT_TRUE(plat::MakeDirs(tmp.file("d\\e\\f"), 0755));
  EXPECT_FALSE(plat::RemoveFile(tmp.file("d")));  // not empty
  ASSERT_TRUE(plat::RemoveFile(tmp.file("d\\e\\f")));
  EXPECT_FALSE(plat::PathExists(tmp.file("d\\e\\f")));
  ASSERT_TRUE(plat::RemoveFile(tmp.file("b")));
  auto gone = plat::RemoveFile(tmp.file("b"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().missing());
  // A file in the way of a folder.
  write_file(tmp.file("file"), "x");
  EXPECT_FALSE(plat::MakeDirs(tmp.file("file\\sub"), 0755));
  EXPECT_FALSE(plat::MakeDirs(tmp.file("file"), 0755));
}

TEST(WinFiles, BadPathsGiveClearErrors) {
  TempDir tmp;
  std::string withZero = tmp.file("a") + std::string(1, '\0') + "b";
  struct Case {
    std::string path;
    bool missing;
  };
  const Case cases[] = {
      {withZero, false},
      {"", false},
      {tmp.file("no\\such\\folder\\f.txt"), true},
      {"Q:\\not-a-drive\\f.txt", true},
      {"\\\\127.0.0.1\\no-such-share\\f.txt", false},
      {tmp.file(std::string(300, 'n')), false},  // one name beyond the system's limit
      {tmp.file("bad<name>?.txt"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.size() > 80 ? c.path.substr(0, 80) + "..." : c.path);
    auto f = plat::File::open(c.path, plat::OpenMode::Read);
    ASSERT_FALSE(f);
    EXPECT_FALSE(f.error().msg.empty());
    // Windows calls a name beyond its limit invalid, wine a file that is not found: only the
    // missing ones are pinned.
    if (c.missing) {
      EXPECT_TRUE(f.error().missing()) << f.error().msg;
    }
    EXPECT_FALSE(plat::File::open(c.path, plat::OpenMode::WriteTruncate) && c.missing);
    EXPECT_FALSE(plat::PathExists(c.path));
    EXPECT_FALSE(plat::RemoveFile(c.path));
    EXPECT_FALSE(plat::RenameFile(c.path, tmp.file("x")));
  }
  EXPECT_FALSE(plat::MakeDirs(withZero, 0755));
  EXPECT_FALSE(plat::FreeSpace(withZero));
  EXPECT_FALSE(plat::FreeSpace("Q:\\not-a-drive"));
  EXPECT_FALSE(plat::MakeDirs("\\\\127.0.0.1\\no-such-share\\dir", 0755));
  // Reserved device names are no files to make folders of.
  EXPECT_FALSE(plat::MakeDirs(tmp.file("nul\\sub"), 0755));
}

TEST(WinFiles, PathsBeyond260UnitsWork) {
  TempDir tmp;
  std::string dir = tmp.path();
  while (dir.size() < 300) dir += "\\" + std::string(40, 'd');
  ASSERT_TRUE(plat::MakeDirs(dir, 0755));
  std::string p = dir + "\\part.bin";
  auto f = plat::File::open(p, plat::OpenMode::WriteTruncate, 0600);
  ASSERT_TRUE(f) << f.error().msg;
  ASSERT_TRUE(f->write_all("deep"));
  ASSERT_TRUE(f->close());
  EXPECT_EQ(read_file(p), "deep");
  // The same file through forward slashes and a . element.
  std::string alt = p;
  std::replace(alt.begin(), alt.end(), '\\', '/');
  alt.insert(alt.find_last_of('/'), "/.");
  EXPECT_EQ(read_file(alt), "deep");
  ASSERT_TRUE(plat::RenameFile(p, p + ".done"));
  EXPECT_TRUE(plat::PathExists(p + ".done"));
  EXPECT_TRUE(plat::FreeSpace(dir));
  ASSERT_TRUE(plat::RemoveFile(p + ".done"));
}

TEST(WinFiles, PartFileIsMadeSparse) {
  // Wine gives the full size through GetCompressedFileSizeW: the run script checks the host
  // file's blocks once this test has left the file where it names.
  auto target = get_env("QLM_CONTRACT_SPARSE_FILE");
  TempDir tmp;
  std::string p = target ? *target : tmp.file("sparse.part");
  auto f = plat::File::open(p, plat::OpenMode::ReadWriteTruncate, 0600);
  ASSERT_TRUE(f) << f.error().msg;
  auto sparse = plat::PrepareSparse(*f);
  EXPECT_TRUE(sparse) << sparse.error().msg;
  ASSERT_TRUE(f->set_length(int64_t{1} << 30));
  ASSERT_TRUE(f->write_all_at((int64_t{1} << 30) - 4, "tail"));
  EXPECT_EQ(*f->size(), int64_t{1} << 30);
  ASSERT_TRUE(f->close());
  plat::File closed;
  auto r = plat::PrepareSparse(closed);
  ASSERT_FALSE(r);
}

TEST(WinFiles, FreeSpaceAndDrives) {
  TempDir tmp;
  auto free = plat::FreeSpace(tmp.path());
  ASSERT_TRUE(free) << free.error().msg;
  EXPECT_GT(*free, 0);
  auto drives = plat::Drives();
  ASSERT_FALSE(drives.empty());
  EXPECT_NE(std::find(drives.begin(), drives.end(), "C:\\"), drives.end());
  EXPECT_TRUE(std::is_sorted(drives.begin(), drives.end()));
  for (const auto& d : drives) {
    EXPECT_EQ(d.size(), 3u);
    EXPECT_EQ(d.substr(1), ":\\");
  }
}

// Windows keeps the protected list as made; wine keeps only what the host file's mode can
// carry (its list is rebuilt from the mode), so there the check is that nobody but the user
// (and the system) is left on it.
TEST(WinFiles, OwnerOnlyModesBecomeAProtectedListForTheUser) {
  TempDir tmp;
  std::string sid = user_sid();
  ASSERT_TRUE(sid.starts_with("S-1-")) << sid;
  const bool wine = plat::win::under_wine();
  auto owner_only = [&](const std::string& path, const char* inherit) {
    std::string list = access_list(path);
    if (wine) {
      return list.find(sid) != std::string::npos && list.find(";;;WD)") == std::string::npos &&
             list.find(";;;BU)") == std::string::npos;
    }
    return list == std::string("D:P(A;") + inherit + ";FA;;;" + sid + ")";
  };

  // A file made owner-only, directly and through its .tmp sibling, keeps only the user.
  auto f = plat::File::open(tmp.file("config.json.tmp"), plat::OpenMode::WriteTruncate, 0600);
  ASSERT_TRUE(f) << f.error().msg;
  ASSERT_TRUE(f->close());
  EXPECT_TRUE(owner_only(tmp.file("config.json.tmp"), ""))
      << access_list(tmp.file("config.json.tmp"));
  ASSERT_TRUE(plat::RenameFile(tmp.file("config.json.tmp"), tmp.file("config.json")));
  EXPECT_TRUE(owner_only(tmp.file("config.json"), "")) << access_list(tmp.file("config.json"));

  // An ordinary mode keeps what the folder gives; emptying that file owner-only narrows it.
  write_file(tmp.file("state.json"), "{}");
  EXPECT_FALSE(owner_only(tmp.file("state.json"), "")) << access_list(tmp.file("state.json"));
  auto again = plat::File::open(tmp.file("state.json"), plat::OpenMode::WriteTruncate, 0600);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->close());
  EXPECT_TRUE(owner_only(tmp.file("state.json"), "")) << access_list(tmp.file("state.json"));

  // A log opened for appending gets it too.
  auto log = plat::File::open(tmp.file("qlm.log"), plat::OpenMode::Append, 0600);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->close());
  EXPECT_TRUE(owner_only(tmp.file("qlm.log"), "")) << access_list(tmp.file("qlm.log"));

  // The data folder: protected, and (on Windows) inherited by what is made inside it.
  ASSERT_TRUE(plat::MakeDirs(tmp.file("data"), 0700));
  EXPECT_TRUE(owner_only(tmp.file("data"), "OICI")) << access_list(tmp.file("data"));
  if (!wine) {
    write_file(tmp.file("data\\stats.json"), "{}");
    std::string inherited = access_list(tmp.file("data\\stats.json"));
    EXPECT_NE(inherited.find(sid), std::string::npos) << inherited;
    EXPECT_EQ(inherited.find(";;;WD)"), std::string::npos) << inherited;
  }
}

TEST(WinEnvironment, VariablesAndProgramSearch) {
  ScopedEnv env;
  env.set("QLM_CONTRACT_VAR", "v\xc3\xa4lue");
  auto all = plat::Environ();
  EXPECT_NE(std::find(all.begin(), all.end(), "QLM_CONTRACT_VAR=v\xc3\xa4lue"), all.end());
  std::string cmd = plat::LookPath("cmd");
  EXPECT_TRUE(util::to_lower(cmd).ends_with("\\system32\\cmd.exe")) << cmd;
  EXPECT_EQ(plat::LookPath("no-such-program-anywhere"), "");
  EXPECT_EQ(plat::LookPath(""), "");
  EXPECT_EQ(plat::LookPath(self()), self());
  TempDir tmp;
  write_file(tmp.file("tool.exe"), "MZ");
  env.set("PATH", "relative\\bin;" + tmp.path());
  EXPECT_EQ(plat::LookPath("tool"), tmp.file("tool.exe"));
}

}  // namespace
}  // namespace qlm::contract
