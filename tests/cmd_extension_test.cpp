// The embedded browser extension: its digest and manifest, the unpacking into a folder (what is
// written, kept and deleted, and folders that are somebody else's), and the refresh of another
// copy's extension folder on the default data folder.
#include "qlm/extension.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "plat/plat.h"
#include "support/api_client.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace qlm::shell;
using qlm::testing::DataDirTest;
using qlm::testing::file_exists;
using qlm::testing::read_file;
using qlm::testing::TempDir;
using qlm::testing::write_file;

namespace {

// Drives the extension code from its pure parts up to the running program. Manifests come from
// manifestText and trees from smallTree, whose view is handed to Digest, VersionIn and Extract;
// the folder is then compared through file contents, the marker file .qlm-version and inode
// snapshots. The refresh tests use the real embedded tree, because refreshOtherExtension takes no
// tree of its own. The last fixture starts the program itself and reads its folder and log. Folder
// tests work below temporary directories, and those on the default data folder first assert that
// it lies there or rely on the same fixture.
const std::string kKey = "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAtestkey";

// An empty version or key leaves that member out altogether, so the cases can tell a missing
// member from one of the wrong type.
std::string manifestText(const std::string& version, const std::string& key) {
  boost::json::object o;
  o["manifest_version"] = 3;
  o["name"] = "Quillmere";
  if (!version.empty()) o["version"] = version;
  if (!key.empty()) o["key"] = key;
  return boost::json::serialize(o);
}

// A small tree standing in for the embedded one, so that versions and contents can change.
struct Tree {
  // The map keeps the paths sorted, so view lists the same files in the same order however the
  // tree was put together.
  std::map<std::string, std::string> files;
  // The Tree must live until the call that takes the view has returned. A temporary does so too,
  // since it lasts to the end of the full expression.
  ExtTree view() const {
    ExtTree t;
    for (const auto& [p, b] : files) t.push_back({p, b});
    return t;
  }
};

Tree smallTree(const std::string& version = "1.0.3") {
  // The icon has a zero byte inside, so its length of 6 is given: 0x89, P, N, G, 0 and 1. Without
  // it the string would end at the zero and hold four bytes.
  return Tree{{{"manifest.json", manifestText(version, kKey)},
               {"background.js", "// worker\n"},
               {"icons/icon-16.png", std::string("\x89PNG\0\x01", 6)},
               {"popup.html", "<!doctype html>"}}};
}

ino_t inode(const std::string& path) {
  struct stat st {};
  // lstat looks at a link itself and not at its target. A path that cannot be read gives 0.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Every file under the folder with its inode: a file rewritten through a rename gets a new one.
std::map<std::string, ino_t> inodes(const std::string& folder) {
  std::map<std::string, ino_t> out;
  for (auto& e : fs::recursive_directory_iterator(folder)) {
    // Keys are relative paths with forward slashes, so they compare directly with the tree's
    // paths. Folders are left out, and so an empty folder leaves no trace in a snapshot.
    if (!e.is_directory()) out[fs::relative(e.path(), folder).generic_string()] = inode(e.path());
  }
  return out;
}

// Looks only for what the tree holds; files beyond it go unnoticed, which is why the cases check
// deletions themselves. A failed assertion here ends this helper and not the calling test.
void expectMatches(const std::string& folder, const Tree& t) {
  for (const auto& [p, b] : t.files) {
    ASSERT_TRUE(file_exists(folder + "/" + p)) << p;
    EXPECT_EQ(read_file(folder + "/" + p), b) << p;
  }
  // The marker holds the digest of the tree and a line feed. Comparing it after a pass also shows
  // that a stale marker was replaced.
  EXPECT_EQ(read_file(folder + "/.qlm-version"), Digest(t.view()) + "\n");
}

}  // namespace

TEST(ExtensionDigest, StableAndSensitiveToBytesAndPaths) {
  Tree a = smallTree();
  std::string d = Digest(a.view());
  // The digest is 16 lowercase hexadecimal digits, a form the marker file depends on.
  ASSERT_EQ(d.size(), 16u);
  EXPECT_EQ(d.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A tree built anew from the same content must give the same digest, or every start would take
  // the folder for outdated.
  EXPECT_EQ(Digest(smallTree().view()), d);

  Tree bytes = a;
  bytes.files["background.js"] = "// worker!\n";
  EXPECT_NE(Digest(bytes.view()), d);
  Tree path = a;
  // The same bytes under another name: only the path differs from the first tree, so the digest
  // has to cover paths too.
  path.files["background2.js"] = path.files["background.js"];
  path.files.erase("background.js");
  EXPECT_NE(Digest(path.view()), d);
  // The zero byte between path and bytes keeps "ab" + "c" apart from "a" + "bc".
  EXPECT_NE(Digest(Tree{{{"ab", "c"}}}.view()), Digest(Tree{{{"a", "bc"}}}.view()));
}

TEST(ExtensionManifest, ReadsItsHead) {
  struct Case {
    const char* name;
    std::string bytes;
    // A read error wins over the bytes: the second case passes a complete manifest and still
    // expects no result.
    bool readError;
    std::optional<std::string> version;
  } cases[] = {
      {"full head", manifestText("1.0.2", kKey), false, "1.0.2"},
      {"read error", manifestText("1.0.2", kKey), true, std::nullopt},
      {"no version", manifestText("", kKey), false, std::nullopt},
      {"not JSON", "{nope", false, std::nullopt},
      {"not an object", "[1]", false, std::nullopt},
      {"version not a text", R"({"version": 1})", false, std::nullopt},
      {"no key still reads", manifestText("2.0", ""), false, "2.0"},
  };
  for (const auto& c : cases) {
    auto h = readManifest(c.bytes, c.readError);
    EXPECT_EQ(h.has_value(), c.version.has_value()) << c.name;
    // Both sides are tested again because the expectation above does not stop the loop, and either
    // one may be empty.
    if (h && c.version) {
      EXPECT_EQ(h->version, *c.version) << c.name;
    }
  }
  auto h = readManifest(manifestText("1.0.2", kKey), false);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->key, kKey);
  EXPECT_EQ(h->name, "Quillmere");
}

TEST(ExtensionManifest, VersionInNeedsTheSameKey) {
  struct Case {
    const char* name;
    std::optional<std::string> manifest;  // none: no manifest file
    std::optional<std::string> version;
  } cases[] = {
      {"same key", manifestText("1.0.2", kKey), "1.0.2"},
      {"another key", manifestText("1.0.2", kKey + "x"), std::nullopt},
      {"no key", manifestText("1.0.2", ""), std::nullopt},
      {"no version", manifestText("", kKey), std::nullopt},
      {"no manifest", std::nullopt, std::nullopt},
      {"broken manifest", std::string("{"), std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Without a manifest in the case the folder stays empty, which must give no version and not an
    // error.
    if (c.manifest) write_file(dir.file("manifest.json"), *c.manifest);
    // The version counts only if the folder's key equals the key in the tree's manifest. The
    // version in the tree, 1.0.3 here, does not matter, so a folder at 1.0.2 is reported as 1.0.2.
    EXPECT_EQ(VersionIn(dir.path(), smallTree().view()), c.version) << c.name;
  }
  // A tree without a key recognises nothing.
  TempDir dir;
  // Here neither side has a key. Two missing keys must not pass for equal ones, or any extension
  // without a key would be taken for this program's.
  write_file(dir.file("manifest.json"), manifestText("1.0.2", ""));
  Tree keyless = smallTree();
  keyless.files["manifest.json"] = manifestText("1.0.3", "");
  EXPECT_EQ(VersionIn(dir.path(), keyless.view()), std::nullopt);
}

// One table for the passes of Extract: a folder is prepared (often by a first pass), changed,
// and brought up to a tree; what must hold afterwards is checked against the files' inodes.
TEST(ExtensionExtract, BringsTheFolderUpToTheTree) {
  using Inodes = std::map<std::string, ino_t>;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;  // the folder does not exist before
    Tree tree;
    // Checks after the pass; before = the inodes after prepare.
    std::function<void(const std::string&, const Inodes& before)> check;
  };
  const Tree t = smallTree();
  // The assertion sits in a lambda and so leaves only the lambda; the case would go on to its own
  // pass.
  auto firstPass = [t](const std::string& f) { ASSERT_TRUE(Extract(f, t.view())); };
  // Four digits can never equal a 16-digit digest, so this marker fits no tree and the pass cannot
  // take the folder for up to date.
  auto staleMarker = [](const std::string& f) { write_file(f + "/.qlm-version", "0000\n"); };
  auto unchanged = [](const std::string& f, const Inodes& before,
                      std::vector<std::string> except = {}) {
    Inodes now = inodes(f);
    for (const auto& [p, ino] : before) {
      // Names in except are those the case expects to be replaced.
      if (std::find(except.begin(), except.end(), p) != except.end()) continue;
      // A file that has gone is passed over here, so a case that forbids deletion needs a check of
      // its own, such as the count in the second pass.
      if (now.count(p)) {
        EXPECT_EQ(now[p], ino) << p << " was rewritten";
      }
    }
  };
  Case cases[] = {
      {"a missing folder is made with every file", [](const std::string&) {}, t,
       [t](const std::string& f, const Inodes&) { expectMatches(f, t); }},
      {"a second pass writes nothing", firstPass, t,
       [&](const std::string& f, const Inodes& before) {
         unchanged(f, before);
         // The count catches what the comparison of inodes misses: a file that was added or one
         // that disappeared.
         EXPECT_EQ(inodes(f).size(), before.size());
       }},
      {"a missing manifest with a correct marker: only the manifest is written",
       [&](const std::string& f) {
         firstPass(f);
         // The manifest goes before the snapshot is taken, so it is absent from before and its new
         // inode needs no exception. The marker is in the snapshot and has to keep its inode.
         fs::remove(f + "/manifest.json");
       },
       t,
       [&](const std::string& f, const Inodes& before) {
         expectMatches(f, t);
         unchanged(f, before);
       }},
      {"an edited file is put back, the others stay",
       [&](const std::string& f) {
         firstPass(f);
         write_file(f + "/background.js", "// changed by hand\n");
         staleMarker(f);
       },
       t,
       [&](const std::string& f, const Inodes& before) {
         expectMatches(f, t);
         // The edited file and the stale marker are the two that must change. Any other new inode
         // means the pass rewrote a file whose bytes were already right.
         unchanged(f, before, {"background.js", ".qlm-version"});
       }},
      {"added files and stray .tmp files are deleted, an added empty folder stays",
       [&](const std::string& f) {
         firstPass(f);
         write_file(f + "/extra.js", "x");
         write_file(f + "/icons/old.png", "x");
         // A leftover such as an interrupted write would make; it carries a tree file's name plus
         // .tmp and is still no part of the tree.
         write_file(f + "/popup.html.tmp", "half");
         // Only files are cleared away, so this folder survives although the tree knows nothing of
         // it.
         fs::create_directories(f + "/mine/empty");
         staleMarker(f);
       },
       t,
       [&](const std::string& f, const Inodes&) {
         expectMatches(f, t);
         EXPECT_FALSE(file_exists(f + "/extra.js"));
         EXPECT_FALSE(file_exists(f + "/icons/old.png"));
         EXPECT_FALSE(file_exists(f + "/popup.html.tmp"));
         EXPECT_TRUE(fs::is_directory(f + "/mine/empty"));
       }},
      {"a file of an older version is deleted, the marker never",
       [&](const std::string& f) {
         // The older tree is unpacked by Extract itself, so the folder has a valid marker, but one
         // for another digest.
         Tree old = smallTree("1.0.2");
         old.files["legacy.js"] = "old";
         ASSERT_TRUE(Extract(f, old.view()));
       },
       t,
       [&](const std::string& f, const Inodes&) {
         // This reads the marker as well, which shows that clearing files outside the tree spares
         // .qlm-version although the tree does not list it.
         expectMatches(f, t);
         EXPECT_FALSE(file_exists(f + "/legacy.js"));
       }},
      {"an empty folder is written", [](const std::string& f) { fs::create_directories(f); }, t,
       [t](const std::string& f, const Inodes&) { expectMatches(f, t); }},
      {"a folder with only a marker is this program's",
       [](const std::string& f) {
         // No manifest is present, so the marker alone has to prove ownership. Its digest belongs
         // to no tree used here; that the file exists is enough.
         write_file(f + "/.qlm-version", "0123456789abcdef\n");
         write_file(f + "/stale.js", "x");
       },
       t,
       [t](const std::string& f, const Inodes&) {
         expectMatches(f, t);
         EXPECT_FALSE(file_exists(f + "/stale.js"));
       }},
      {"a folder whose manifest has the program's key is this program's",
       [](const std::string& f) {
         // The manifest has the key but no version. VersionIn finds no version in such a folder,
         // yet Extract must still accept it as its own and clear stale.js.
         write_file(f + "/manifest.json", manifestText("", kKey));
         write_file(f + "/stale.js", "x");
       },
       t,
       [t](const std::string& f, const Inodes&) {
         expectMatches(f, t);
         EXPECT_FALSE(file_exists(f + "/stale.js"));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string folder = dir.file("extension");
    c.prepare(folder);
    // Iterating over a folder that does not exist throws, and the first case starts without one,
    // so it gets an empty snapshot.
    Inodes before = fs::exists(folder) ? inodes(folder) : Inodes{};
    auto r = Extract(folder, c.tree.view());
    // Stops before the check, which would otherwise report a string of missing files in place of
    // the real error.
    ASSERT_TRUE(r) << r.error().msg;
    c.check(folder, before);
  }
}

TEST(ExtensionExtract, LeavesSomebodyElsesFolderAlone) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
  } cases[] = {
      {"files of another program", {{"notes.txt", "mine"}, {"photos/a.jpg", "jpg"}}},
      {"another extension", {{"manifest.json", manifestText("1.0.2", kKey + "other")}}},
      {"a manifest without a key", {{"manifest.json", manifestText("1.0.2", "")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string folder = dir.file("extension");
    for (const auto& [p, b] : c.files) write_file(folder + "/" + p, b);
    // The snapshot lets the test compare the whole folder afterwards: equal maps mean that nothing
    // was rewritten, deleted or added, not even a marker.
    auto before = inodes(folder);
    auto r = Extract(folder, smallTree().view());
    // The refusal must come as an error and not as a silent success, since the caller needs the
    // text for its log.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "the folder " + folder + " holds other files; it is left alone");
    EXPECT_EQ(inodes(folder), before);
    for (const auto& [p, b] : c.files) EXPECT_EQ(read_file(folder + "/" + p), b);
  }
}

TEST(ExtensionExtract, NeverFollowsLinks) {
  TempDir dir;
  std::string folder = dir.file("extension");
  std::string outside = dir.file("outside");
  write_file(outside + "/keep.txt", "precious");
  Tree t = smallTree();
  ASSERT_TRUE(Extract(folder, t.view()));
  // A link to a folder elsewhere, and a tree folder replaced by a link: neither leads the pass
  // outside the extension folder.
  fs::create_directory_symlink(outside, folder + "/elsewhere");
  // The real icons folder has to go first, because a link cannot be made under a name that is
  // taken.
  fs::remove_all(folder + "/icons");
  fs::create_directory_symlink(outside, folder + "/icons");
  // Makes the marker differ from the tree's digest, so that the pass has to go through the folder
  // and meet both links.
  write_file(folder + "/.qlm-version", "stale\n");

  auto r = Extract(folder, t.view());
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(read_file(outside + "/keep.txt"), "precious");
  // A pass that wrote through the icons link would leave the icon here.
  EXPECT_FALSE(file_exists(outside + "/icon-16.png"));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(folder + "/elsewhere")));
  // symlink_status looks at the link itself, so this shows that the link is gone and not merely
  // that its target cannot be reached.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder + "/elsewhere")));
  // The contents check below would also succeed when reading through a link, so this line is what
  // proves that icons is a real folder again.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(folder + "/icons")));
  expectMatches(folder, t);
}

TEST(ExtensionExtract, ReportsAFolderThatCannotBeMade) {
  TempDir dir;
  // A regular file stands where the parent folder should be. Creating a folder below it fails for
  // every user, root included, unlike a test that relies on permissions.
  write_file(dir.file("file"), "x");
  auto r = Extract(dir.file("file") + "/extension", smallTree().view());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find("mkdir"), std::string::npos) << r.error().msg;
}

TEST(ExtensionEmbedded, HoldsTheWholePackage) {
  const ExtTree& tree = ExtensionFS();
  std::vector<std::string> paths;
  for (const auto& f : tree) paths.push_back(f.path);
  std::vector<std::string> want = {"background.js",      "content.js",        "i18n.js",
                                   "icons/icon-128.png", "icons/icon-16.png", "icons/icon-32.png",
                                   "icons/icon-48.png",  "icons/off-16.png",  "icons/off-32.png",
                                   "manifest.json",      "popup.css",         "popup.html",
                                   "popup.js",           "update.js"};
  // The comparison covers order as well as names. The order is by bytes, so icon-128.png comes
  // before icon-16.png because 2 sorts before 6.
  EXPECT_EQ(paths, want);
  auto head = readManifest(std::find_if(tree.begin(), tree.end(),
                                        [](const ExtFile& f) { return f.path == "manifest.json"; })
                               ->bytes,
                           false);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->version, "1.0.3");
  EXPECT_EQ(head->name, "Quillmere");
  EXPECT_EQ(head->key.size(), 392u);
}

// refreshOtherExtension looks at the default data folder: HOME and the XDG folders are the
// test's own (DataDirTest), so nothing of the real user's is read or written.
class ExtensionRefresh : public DataDirTest {
 protected:
  // The folder that gets refreshed, found through the default data folder; ownDir stands for the
  // running copy, which keeps its data elsewhere.
  std::string otherDir() const { return qlm::plat::DefaultDataDir() + "/extension"; }
  std::string ownDir() const { return data() + "/extension"; }
  std::vector<std::string> run(const std::string& own) {
    std::vector<std::string> lines;
    std::mutex mu;
    qlm::util::Logf logf([&](std::string_view l) {
      // Guards the list in case a line is logged from another thread. Each call of the logger
      // becomes one entry, so the tests can count lines.
      std::scoped_lock lock(mu);
      lines.emplace_back(l);
    });
    refreshOtherExtension(own, logf);
    return lines;
  }
  // The refresh compares with the embedded manifest, so the cases need its real key; the short
  // kKey of the small trees would be refused as another program's.
  std::string embeddedKey() const {
    for (const auto& f : ExtensionFS()) {
      if (f.path == "manifest.json") return readManifest(f.bytes, false)->key;
    }
    return "";
  }
};

TEST_F(ExtensionRefresh, BringsOnlyAnOlderCopyOfThisProgram) {
  struct Case {
    const char* name;
    std::string manifest;
    bool refreshed;
  } cases[] = {
      {"1.0.2 is brought to 1.0.3", manifestText("1.0.2", embeddedKey()), true},
      {"1.0.3 is left alone", manifestText("1.0.3", embeddedKey()), false},
      {"1.1 is left alone", manifestText("1.1", embeddedKey()), false},
      {"another key is left alone", manifestText("1.0.2", embeddedKey() + "A"), false},
      {"no version is left alone", manifestText("", embeddedKey()), false},
  };
  // Must come before the loop, which deletes that folder: if the default data folder were the
  // user's own, a real extension would be lost.
  ASSERT_NE(otherDir().find(tmp_.path()), std::string::npos) << "the default data folder must be "
                                                                "the test's";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(otherDir());
    // No marker is written, so the key in the manifest is all that identifies the folder.
    write_file(otherDir() + "/manifest.json", c.manifest);
    // Tells a full pass from a mere change of the manifest: a refresh deletes this file, and a
    // folder left alone keeps it.
    write_file(otherDir() + "/old.js", "old");
    auto lines = run(ownDir());
    if (c.refreshed) {
      // Stops the test if there is no line, because the next check reads the first one.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], "the extension folder of another copy of QLM (" + otherDir() +
                              ") was brought from 1.0.2 to 1.0.3");
      EXPECT_EQ(VersionIn(otherDir()), "1.0.3");
      EXPECT_FALSE(file_exists(otherDir() + "/old.js"));
      EXPECT_TRUE(file_exists(otherDir() + "/background.js"));
    } else {
      // Leaving a folder alone is the normal case and must be silent.
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(read_file(otherDir() + "/manifest.json"), c.manifest);
      EXPECT_TRUE(file_exists(otherDir() + "/old.js"));
    }
  }
}

TEST_F(ExtensionRefresh, DoesNothingOnTheDefaultDataFolderItself) {
  // An older version with the right key would be refreshed if the folder were taken for another
  // copy's, so the silence below comes from the comparison of paths.
  write_file(otherDir() + "/manifest.json", manifestText("1.0.2", embeddedKey()));
  // The same folder spelt with a trailing separator or a detour through its parent.
  EXPECT_TRUE(run(otherDir() + "/").empty());
  // A plain comparison of text would see a different folder here; the path has to be resolved
  // before it is compared.
  EXPECT_TRUE(run(otherDir() + "/../extension").empty());
  // The version on disk is still the old one, which rules out a refresh that merely logged
  // nothing.
  EXPECT_EQ(VersionIn(otherDir()), "1.0.2");
}

// The real program writes its extension at start, and leaves a folder of somebody else's alone
// with a line in its log.
class ExtensionAtStart : public DataDirTest {
 protected:
  // The program's data folder is data(), so its extension lands in data()/extension and its log in
  // data()/qlm.log.
  qlm::testing::ProgramSpec spec() const {
    qlm::testing::ProgramSpec s;
    s.dataDir = data();
    return s;
  }
};

TEST_F(ExtensionAtStart, ProgramWritesItsExtensionAndPutsAnEditBack) {
  qlm::testing::Program p;
  p.start(spec());
  const std::string ext = data() + "/extension";
  for (const auto& f : ExtensionFS()) {
    // Checked right after start with no waiting, so the extension has to be on disk by the time
    // start returns.
    ASSERT_TRUE(file_exists(ext + "/" + f.path)) << f.path;
    EXPECT_EQ(read_file(ext + "/" + f.path), std::string(f.bytes)) << f.path;
  }
  // Digest without an argument stands for the embedded tree, the one the program unpacks.
  EXPECT_EQ(read_file(ext + "/.qlm-version"), Digest() + "\n");
  p.stop();

  // An edited file and a lost manifest: the next start brings the folder back.
  write_file(ext + "/background.js", "// edited\n");
  // The marker stays as the first start wrote it and still fits the embedded tree. A fitting
  // marker must therefore not count as a complete folder while the manifest is missing, and the
  // edit in background.js has to be found in the same pass.
  fs::remove(ext + "/manifest.json");
  p.start(spec());
  for (const auto& f : ExtensionFS()) {
    EXPECT_EQ(read_file(ext + "/" + f.path), std::string(f.bytes)) << f.path;
  }
  p.stop();
}

TEST_F(ExtensionAtStart, ProgramLeavesAForeignFolderAloneAndLogsIt) {
  const std::string ext = data() + "/extension";
  // Written before the first start, with neither marker nor manifest, so nothing in the folder
  // points to this program.
  write_file(ext + "/notes.txt", "mine");
  qlm::testing::Program p;
  p.start(spec());
  // The program is stopped before its log is read, so the line does not have to be waited for.
  p.stop();
  EXPECT_EQ(read_file(ext + "/notes.txt"), "mine");
  // The refusal concerns the whole folder: no file of the extension may be put next to the foreign
  // one.
  EXPECT_FALSE(file_exists(ext + "/manifest.json"));
  std::string log = read_file(data() + "/qlm.log");
  EXPECT_NE(log.find("extension: the folder " + ext + " holds other files; it is left alone"),
            std::string::npos)
      << log;
}

// An outdated extension that checks in makes the running program refresh the other copy's
// folder: the control server calls the shell's refresh in the background.
TEST_F(ExtensionAtStart, AnOutdatedExtensionCheckingInRefreshesTheOtherCopy) {
  const std::string other = qlm::plat::DefaultDataDir() + "/extension";
  // Checked before anything is written to that folder, so that a wrong environment cannot touch a
  // real one.
  ASSERT_NE(other.find(tmp_.path()), std::string::npos);
  std::string key;
  for (const auto& f : ExtensionFS()) {
    // The planted manifest needs the embedded key, or the refresh would take the folder for
    // another extension's.
    if (f.path == "manifest.json") key = readManifest(f.bytes, false)->key;
  }
  qlm::testing::Program p;
  p.start(spec());
  // Put an older copy there only now, so that the start's own refresh does not see it.
  write_file(other + "/manifest.json", manifestText("1.0.2", key));
  const std::string origin = "Origin: chrome-extension://bmlhejdhagicmhmiahbabmfcdbkjkefj";
  // The extension's two steps are played by hand: hello hands out a token, and the config request
  // presents it. Both carry the same origin and report version 1.0.2, which is below the embedded
  // 1.0.3.
  auto hello = qlm::testing::http_request("POST", p.base() + "/api/ext/hello",
                                          {origin, "Content-Type: application/json"},
                                          R"({"name":"QLM","browser":"Chrome","version":"1.0.2"})");
  ASSERT_EQ(hello.status, 200) << hello.body;
  // A reply without a token, or with one that is not a string, throws here and fails the test at
  // once.
  std::string token(boost::json::parse(hello.body).at("token").as_string());
  auto cfg = qlm::testing::http_request("GET", p.base() + "/api/ext/config?v=1.0.2",
                                        {origin, "X-QLM-Token: " + token});
  ASSERT_EQ(cfg.status, 200) << cfg.body;
  const std::string want =
      "the extension folder of another copy of QLM (" + other + ") was brought from 1.0.2 to 1.0.3";
  // The refresh runs in the background and may end after the config reply, so the log is polled
  // every 50 ms for up to 10 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string log;
  while (std::chrono::steady_clock::now() < deadline) {
    // The file may not exist yet on the first rounds; an empty text simply means another round.
    log = file_exists(data() + "/qlm.log") ? read_file(data() + "/qlm.log") : "";
    if (log.find(want) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The search is repeated because the loop also ends when time runs out; the whole log is then
  // printed.
  EXPECT_NE(log.find(want), std::string::npos) << log;
  // Read once and without waiting, so this relies on the line being logged after the folder has
  // been written.
  EXPECT_EQ(VersionIn(other), "1.0.3");
  p.stop();
}
