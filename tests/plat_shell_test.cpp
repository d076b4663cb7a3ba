// Shell open and reveal, browsers and app windows, the window search and the folder picker:
// xdg-open, the browsers, wmctrl, zenity and the picker command are scripts in a temporary
// folder that record what they were given, so that no test opens a real window.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "plat/plat.h"
#include "plat/plat_internal.h"
#include "support/plat_helpers.h"
#include "support/temp_dir.h"

namespace qlm::plat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qlm::testing::DataDirTest;
using qlm::testing::read_file;
using qlm::testing::wait_until;
using qlm::testing::write_file;
using qlm::testing::write_script;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// A test whose program search path holds only its own bin folder (the scripts name every other
// program by its path), so that no browser or tool of this machine is found, and whose XDG
// folders are all temporary.
class PlatShell : public DataDirTest {
 protected:
  PlatShell() {
    fs::create_directories(bin());
    env_.set("PATH", bin());
    env_.set("XDG_CONFIG_DIRS", tmp_.file("etc-xdg"));
    env_.set("XDG_DATA_HOME", tmp_.file("data-home"));
    env_.set("XDG_DATA_DIRS", tmp_.file("data-dirs"));
    // Claims a desktop session, without which no folder dialog is offered. The scripts never
    // connect to a display.
    env_.set("DISPLAY", ":99");
    env_.unset("WAYLAND_DISPLAY");
    env_.unset("QLM_PICKER_CMD");
  }
  std::string bin() const { return tmp_.file("bin"); }

  // A program that writes its arguments, one per line, to <its path>.args and then runs extra.
  std::string recorder(const std::string& name, const std::string& extra = "") {
    // The record is written under another name and then moved into place, so args_of, which waits
    // for the file to appear, cannot read half of it. The extra text comes afterwards, so a script
    // that fails or hangs has still left its arguments.
    return write_script(
        bin() + "/" + name,
        "printf '%s\\n' \"$@\" > \"$0.args.tmp\"; /bin/mv \"$0.args.tmp\" \"$0.args\"\n" + extra);
  }
  // The arguments a recorder was given, once it has run.
  std::vector<std::string> args_of(const std::string& name) {
    std::string file = bin() + "/" + name + ".args";
    // Programs may be started without waiting for them, hence the polling. The marker makes a
    // program that never ran look different from one that ran without arguments.
    if (!wait_until([&] { return fs::exists(file); }, 10s)) return {"(not run)"};
    std::vector<std::string> out;
    std::string text = read_file(file);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      // Relies on the newline that the recorder's printf puts after every argument; an argument
      // that contains a newline would come back as two.
      out.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    // Removing the record makes the next call wait for a new run instead of reading the old
    // arguments again.
    fs::remove(file);
    return out;
  }
};

// ---- Shell -------------------------------------------------------------------------------------

TEST_F(PlatShell, OpenAndRevealHandTheTargetToXdgOpen) {
  recorder("xdg-open");
  std::string folder = tmp_.file("folder");
  fs::create_directories(folder);
  write_file(folder + "/file.zip", "x");

  ASSERT_TRUE(OpenPath(folder + "/file.zip"));
  EXPECT_THAT(args_of("xdg-open"), ElementsAre(folder + "/file.zip"));
  // The ampersand and $(x) must arrive unchanged; a shell between the program and xdg-open would
  // act on them.
  ASSERT_TRUE(OpenURL("https://example.com/?a=1&b=$(x)"));
  EXPECT_THAT(args_of("xdg-open"), ElementsAre("https://example.com/?a=1&b=$(x)"));

  ASSERT_TRUE(RevealPath(folder + "/file.zip"));  // a file: its folder
  EXPECT_THAT(args_of("xdg-open"), ElementsAre(folder));
  ASSERT_TRUE(RevealPath(folder));  // a folder: itself
  EXPECT_THAT(args_of("xdg-open"), ElementsAre(folder));
  ASSERT_TRUE(RevealPath(folder + "/deleted.zip"));  // gone: its parent
  EXPECT_THAT(args_of("xdg-open"), ElementsAre(folder));

  // A relative path that looks like an option reaches xdg-open as a path.
  fs::current_path(folder);
  ASSERT_TRUE(OpenPath("-file"));
  // Compares with the current folder as the system reports it, because the temporary path may
  // contain symbolic links that are resolved there.
  EXPECT_THAT(args_of("xdg-open"), ElementsAre(fs::current_path().string() + "/-file"));
  // The working folder belongs to the whole process, so the test steps out of its subfolder again.
  fs::current_path(tmp_.path());
}

TEST_F(PlatShell, OpenFailuresAreErrors) {
  auto none = OpenURL("https://example.com/");
  ASSERT_FALSE(none);  // no xdg-open at all
  EXPECT_THAT(none.error().msg, HasSubstr("xdg-open"));

  recorder("xdg-open", "exit 4");
  auto r = OpenPath(tmp_.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "xdg-open failed (exit status 4)");
  // Called for its side effect: it deletes the record of the failed run, so that the last check of
  // this test sees only later runs.
  args_of("xdg-open");

  // A URL beginning with a dash would be taken for an option and is refused. For OpenPath such a
  // name is valid, as the test above shows, so it gets a path with a zero byte instead (8 bytes:
  // "/tmp/" and three more).
  for (const std::string& bad : {std::string(), std::string("-x"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(OpenURL(bad));
    EXPECT_FALSE(OpenPath(bad.empty() ? bad : std::string("/tmp/a\0b", 8)));
  }
  EXPECT_FALSE(fs::exists(bin() + "/xdg-open.args"));  // none of these ran it
}

// Some handlers stay in the foreground for as long as the document is open. OpenPath must not wait
// for them: it has to return before the 8 s sleep ends, and the still running program counts as
// success.
TEST_F(PlatShell, HandlerThatStaysRunningStillCountsAsOpened) {
  recorder("xdg-open", "exec /bin/sleep 8");
  auto t0 = Clock::now();
  EXPECT_TRUE(OpenPath(tmp_.path()));
  EXPECT_LT(Clock::now() - t0, 8s);
}

// ---- Browsers ----------------------------------------------------------------------------------

Browser browser(const std::string& id, bool chromium, bool isDefault = false) {
  // Sets just what the choice table varies; name, path and extPage keep their defaults.
  Browser b;
  b.id = id;
  b.chromium = chromium;
  b.isDefault = isDefault;
  return b;
}

// Covers the rules for choosing an app window browser: an installed preference wins, "auto" and an
// empty preference mean none, and a browser that is not Chromium is passed over.
TEST(PlatBrowsers, AppWindowBrowserChoice) {
  struct Case {
    std::vector<Browser> installed;
    std::string preferred;
    std::string want;  // empty: none
  };
  // The default browser does not win in every row: brave as the default beats chrome, but opera as
  // the default loses to edge. Firefox is passed over even when it is the default or the preferred
  // one, so with nothing else installed the result is empty.
  const Case cases[] = {
      {{browser("edge", true), browser("opera", true, true)}, "", "edge"},
      {{browser("chrome", true), browser("brave", true, true)}, "auto", "brave"},
      {{browser("edge", true), browser("chrome", true)}, "chrome", "chrome"},
      {{browser("edge", true)}, "chrome", "edge"},  // preferred but not installed
      {{browser("firefox", false, true)}, "", ""},
      {{browser("firefox", false), browser("opera", true)}, "firefox", "opera"},
      {{browser("coccoc", true), browser("yandex", true)}, "", "coccoc"},
      {{browser("coccoc", true), browser("yandex", true)}, "yandex", "yandex"},
      {{browser("vivaldi", true), browser("brave", true)}, "", "brave"},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    auto got = pickAppBrowser(c.installed, c.preferred);
    EXPECT_EQ(got ? got->id : "", c.want) << c.preferred;
  }
  EXPECT_THAT(appWindowArgs("http://127.0.0.1:1/#c=x", 1180, 720),
              ElementsAre("--app=http://127.0.0.1:1/#c=x", "--window-size=1180,720",
                          "--app-window-size=1180,720"));
  // One zero dimension drops both size arguments, so the browser picks its own window size.
  EXPECT_THAT(appWindowArgs("http://a/", 0, 720), ElementsAre("--app=http://a/"));
}

TEST_F(PlatShell, BrowsersInTableOrderWithTheDefaultMarked) {
  // Created in a different order from the one expected below, so the result must follow the
  // program's own table and not the folder.
  for (const char* exe : {"firefox-esr", "chromium", "opera", "microsoft-edge", "brave-browser"}) {
    recorder(exe);
  }
  // Only the [Default Applications] group decides, so the firefox-esr line above it must not
  // count. Of several entries the first one wins, here chromium after a leading blank.
  write_file(configHome() + "/mimeapps.list",
             "[Added Associations]\nx-scheme-handler/https=firefox-esr.desktop;\n"
             "[Default Applications]\nx-scheme-handler/https= chromium.desktop;firefox.desktop\n");
  auto list = Browsers();
  std::vector<std::string> ids;
  for (const auto& b : list) ids.push_back(b.id);
  EXPECT_THAT(ids, ElementsAre("edge", "chrome", "brave", "opera", "firefox"));
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[1].name, "Chromium");
  EXPECT_EQ(list[1].path, bin() + "/chromium");
  EXPECT_EQ(list[1].extPage, "chrome://extensions");
  EXPECT_TRUE(list[1].isDefault);
  EXPECT_EQ(list[4].extPage, "about:debugging#/runtime/this-firefox");
  EXPECT_FALSE(list[4].chromium);
  // Adding up the flags shows that no second browser is marked as well.
  int defaults = 0;
  for (const auto& b : list) defaults += b.isDefault;
  EXPECT_EQ(defaults, 1);

  auto json = boost::json::value_from(list[1]);
  // Compared as text, which also fixes the key order and the key "default" for the field
  // isDefault.
  EXPECT_EQ(boost::json::serialize(json),
            R"({"id":"chrome","name":"Chromium","path":")" + bin() +
                R"(/chromium","chromium":true,"default":true,"extPage":"chrome://extensions"})");
}

TEST_F(PlatShell, DefaultBrowserFromTheSystemListsAndHttpAsFallback) {
  recorder("firefox");
  recorder("google-chrome");
  fs::create_directories(tmp_.file("etc-xdg"));
  // The user has no list yet, so the system-wide one is read. It names a handler for http alone,
  // which stands in for the missing https.
  write_file(tmp_.file("etc-xdg/mimeapps.list"),
             "[Default Applications]\nx-scheme-handler/http=firefox.desktop\n");
  auto list = Browsers();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Google Chrome");
  EXPECT_FALSE(list[0].isDefault);
  EXPECT_TRUE(list[1].isDefault);

  // The group title lacks its closing bracket, so this user list yields nothing and the system
  // list must still make firefox the default.
  write_file(configHome() + "/mimeapps.list", "\x01\xff garbage\n[Default Applications\n=\n");
  EXPECT_TRUE(Browsers()[1].isDefault);  // a damaged list counts as none
}

TEST_F(PlatShell, AppWindowStartsTheChosenBrowserWithItsArguments) {
  recorder("chromium");
  recorder("microsoft-edge");
  // The preference "chrome" is met by the chromium executable, since both programs share that id,
  // although edge comes earlier in the table.
  auto id = OpenAppWindow("http://127.0.0.1:28640/#c=abc&r=main", 1180, 720, "chrome");
  ASSERT_TRUE(id) << id.error().msg;
  EXPECT_EQ(*id, "chrome");
  EXPECT_THAT(args_of("chromium"),
              ElementsAre("--app=http://127.0.0.1:28640/#c=abc&r=main", "--window-size=1180,720",
                          "--app-window-size=1180,720"));
  id = OpenAppWindow("http://127.0.0.1:28640/", 0, 720, "auto");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "edge");
  EXPECT_THAT(args_of("microsoft-edge"), ElementsAre("--app=http://127.0.0.1:28640/"));
}

TEST_F(PlatShell, OnlyFirefoxGivesNoAppWindow) {
  recorder("firefox");
  auto id = OpenAppWindow("http://127.0.0.1:28640/", 100, 100, "");
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().missing());
  // Looks for the file directly, because args_of would wait its full 10 s for a program that must
  // not run.
  EXPECT_FALSE(fs::exists(bin() + "/firefox.args"));
}

TEST_F(PlatShell, BrowserPageIsPassedOnlyWhereTheBrowserTakesIt) {
  recorder("firefox");
  recorder("chromium");
  auto list = Browsers();
  // The indexes below depend on the table order: chromium first, firefox second.
  ASSERT_EQ(list.size(), 2u);
  // Firefox gets its page as an argument; Chromium is started without it, although its record has
  // an extPage too.
  ASSERT_TRUE(OpenBrowserPage(list[1].extPage, list[1]));
  EXPECT_THAT(args_of("firefox"), ElementsAre("about:debugging#/runtime/this-firefox"));
  ASSERT_TRUE(OpenBrowserPage(list[0].extPage, list[0]));
  EXPECT_THAT(args_of("chromium"), ElementsAre(""));  // printf prints one empty line for none
  // The list was made before the removal, so the record now points to a program that is gone, and
  // the start must fail with an error that names it.
  fs::remove(bin() + "/chromium");
  auto r = OpenBrowserPage("", list[0]);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().msg, HasSubstr("chromium"));
}

TEST_F(PlatShell, FocusWindowFindsOnlyAnAppWindowWithExactlyThatTitle) {
  EXPECT_FALSE(FocusWindow("Quillmere"));  // no wmctrl
  // Each row tests one condition. The first has the right title but belongs to a terminal, the
  // second is a browser whose title merely begins the same way, and the third fits although its
  // class starts with an address and its desktop number is -1. The last row has no columns and
  // must be skipped.
  write_file(tmp_.file("windows"),
             "0x01000001  0 xterm.XTerm           host Quillmere\n"
             "0x02000002  0 chromium.Chromium     host Quillmere - Downloads\n"
             "0x03000003 -1 127.0.0.1.Chromium    host Quillmere\n"
             "garbage\n");
  // Prints the window list only when asked with -l and succeeds for every other call. Each run
  // overwrites the record, so afterwards it holds the arguments of the activating call.
  recorder("wmctrl", "[ \"$1\" = -l ] && /bin/cat \"" + tmp_.file("windows") + "\"; exit 0");
  EXPECT_TRUE(FocusWindow("Quillmere"));
  EXPECT_THAT(args_of("wmctrl"), ElementsAre("-i", "-a", "0x03000003"));
  // Case counts, part of a title is not enough, and an empty title matches nothing.
  EXPECT_FALSE(FocusWindow("quillmere"));
  EXPECT_FALSE(FocusWindow("Quillmere - Down"));
  EXPECT_FALSE(FocusWindow(""));
}

// ---- Folder picker -----------------------------------------------------------------------------

class PlatPicker : public PlatShell {
 protected:
  void picker(const std::string& body) {
    // The path contains a blank and has blanks around it: the value is trimmed and then taken as
    // one program, not split into words.
    env_.set("QLM_PICKER_CMD", " " + write_script(tmp_.file("pick dir/picker"), body) + " ");
  }
  Result<std::string> pick(const util::Context& ctx = util::Context()) {
    // The start folder has a blank as well, so the tests notice if it reaches the picker as two
    // arguments.
    return PickFolder(ctx, "/start here", "Choose the folder to save to", "Select this folder");
  }
};

TEST_F(PlatPicker, CommandOutputIsReadBack) {
  struct Case {
    std::string body;
    std::string want;  // the folder, or the error text
    bool noFolder = false;
  };
  // Only the first line counts, without its outer blanks and carriage return, so the first row
  // gives "/start here/chosen". An empty answer and exit status 1 both mean that nothing was
  // chosen, even if a path was printed before the exit. Any other failure is a real error with its
  // own text.
  const Case cases[] = {
      {"printf '  %s/chosen \\r\\nsecond line\\n' \"$1\"", "/start here/chosen"},
      {"printf '/no/line/end'", "/no/line/end"},
      {"echo", "", true},
      {"exit 1", "", true},
      {"echo /x; exit 1", "", true},
      {"exit 3", "exit status 3"},
      {"kill -9 $$", "signal: killed"},
      {"printf '\\377\\001/bin\\000ary\\n'", "the folder picker gave an answer that is no folder"},
  };
  for (const auto& c : cases) {
    picker(c.body);
    auto got = pick();
    // want is compared with whichever came back, the folder or the error text, so a row that
    // succeeds where an error is expected fails too.
    if (c.noFolder) {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().sys, Errc::NoFolder) << c.body;
    } else if (got) {
      EXPECT_EQ(*got, c.want) << c.body;
    } else {
      EXPECT_EQ(got.error().msg, c.want) << c.body;
      EXPECT_NE(got.error().sys, Errc::NoFolder) << c.body;
    }
  }
  env_.set("QLM_PICKER_CMD", tmp_.file("missing-picker"));
  auto missing = pick();
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().msg, HasSubstr("missing-picker"));
}

TEST_F(PlatPicker, CancellationEndsAHangingOrChatteringPickerQuickly) {
  // The cases get harder: a silent program, one that never stops writing, one whose child keeps
  // the output pipe open after the shell is gone, and one that ignores the polite signals, so that
  // only SIGKILL ends it.
  const std::string bodies[] = {
      "exec /bin/sleep 60",
      "while :; do echo garbage-without-end; done",
      "/bin/sleep 60 & wait",  // a grandchild holds the output
      "trap '' TERM INT HUP; /bin/sleep 60 & wait",
  };
  for (const auto& body : bodies) {
    picker(body);
    util::Context ctx;
    // The thread joins at the end of each round, before ctx, which was declared earlier, is
    // destroyed.
    std::jthread canceller([&] {
      // Gives the picker time to start, so the cancellation meets a running program.
      std::this_thread::sleep_for(150ms);
      ctx.cancel();
    });
    auto t0 = Clock::now();
    auto got = pick(ctx);
    auto took = Clock::now() - t0;
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error().sys, Errc::NoFolder) << body;
    // The clock starts before the cancellation, so its 150 ms are part of the limit, 1650 ms in
    // all.
    EXPECT_LT(took, 150ms + 1s + 500ms) << body;
  }
}

TEST_F(PlatPicker, WithoutACommandZenityPicksOrThereIsNoDialog) {
  env_.set("QLM_PICKER_CMD", "   ");  // blanks only: ignored
  // The bin folder has no zenity yet, so neither way of asking is left.
  auto none = pick();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().sys, Errc::NoFolderDialog);

  std::string start = tmp_.file("start");
  fs::create_directories(start);
  recorder("zenity", "echo \"" + start + "/picked\"");
  auto got = PickFolder(util::Context(), start, "Chọn thư mục lưu", "Chọn thư mục này");
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_EQ(*got, start + "/picked");
  // The slash at the end of the file name makes zenity open inside the start folder instead of
  // selecting it in its parent.
  EXPECT_THAT(args_of("zenity"),
              ElementsAre("--file-selection", "--directory", "--title=Chọn thư mục lưu",
                          "--ok-label=Chọn thư mục này", "--filename=" + start + "/"));

  // A start folder that is not there, and texts with a zero byte, are left out.
  ASSERT_TRUE(PickFolder(util::Context(), tmp_.file("gone"), std::string("a\0b", 3), ""));
  EXPECT_THAT(args_of("zenity"), ElementsAre("--file-selection", "--directory"));

  // Status 1 is how zenity reports a cancelled dialog, so it is no failure. Status 5 is one, and
  // so is success without any output, since a dialog that was confirmed must name a folder.
  recorder("zenity", "exit 1");
  EXPECT_EQ(pick().error().sys, Errc::NoFolder);
  recorder("zenity", "exit 5");
  EXPECT_EQ(pick().error().msg, "the folder dialog: zenity failed (exit status 5)");
  recorder("zenity", "exit 0");
  EXPECT_EQ(pick().error().msg, "the folder dialog: the folder dialog gave no answer");

  // zenity is still installed, so the result comes from the missing session alone.
  env_.unset("DISPLAY");  // no desktop session: no dialog
  EXPECT_EQ(pick().error().sys, Errc::NoFolderDialog);
}

TEST_F(PlatPicker, FolderDialogProcessWritesItsAnswerFile) {
  std::string out = tmp_.file("answer.txt");
  // Adds the case's own options to a full set of the others, so that a case differs from a
  // complete call only by --out.
  auto args = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = {"--dir", "/", "--title", "T", "--button", "B", "--owner", "0"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // Wrong arguments give 2 before anything is written: a missing --out, an owner that is not a
  // number, and an unknown option. The output file must not exist after these calls.
  EXPECT_EQ(PickFolderHelper(args({})), 2);  // no --out
  EXPECT_EQ(PickFolderHelper({"--out", out, "--owner", "12x"}), 2);
  EXPECT_EQ(PickFolderHelper({"--out", out, "--nonsense"}), 2);
  EXPECT_FALSE(fs::exists(out));

  // The same code also reports a dialog that failed, but here the reason is written to the file
  // for the calling process to read.
  EXPECT_EQ(PickFolderHelper(args({"--out", out})), 2);  // no dialog on this system
  EXPECT_EQ(read_file(out), "this system has no folder dialog that QLM can use");

  recorder("zenity", "echo /picked/folder");
  EXPECT_EQ(PickFolderHelper(args({"--out", out})), 0);
  EXPECT_EQ(read_file(out), "/picked/folder");
  // The answer is readable and writable by its owner alone; the mask leaves out everything but the
  // permission bits.
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Clears the earlier answer, so that the empty file below shows that a cancelled dialog, code 1,
  // writes no text.
  write_file(out, "");
  recorder("zenity", "exit 1");
  EXPECT_EQ(PickFolderHelper(args({"--out", out})), 1);
  EXPECT_EQ(read_file(out), "");

  recorder("zenity", "echo /x");
  // The folder was picked, but its answer cannot be delivered, because the output file's own
  // folder is missing. That counts as failure, not as success.
  EXPECT_EQ(PickFolderHelper(args({"--out", tmp_.file("missing/answer.txt")})), 2);
}

}  // namespace
}  // namespace qlm::plat
