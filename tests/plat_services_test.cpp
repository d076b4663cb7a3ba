// System services, the single-instance lock, another installed copy, the tray and the error
// values: every outside program is a script in a temporary folder, and HOME and XDG_CONFIG_HOME
// point into it.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plat/plat.h"
#include "support/plat_helpers.h"
#include "support/temp_dir.h"
#include "util/strings.h"

namespace qlm::plat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qlm::testing::DataDirTest;
using qlm::testing::read_file;
using qlm::testing::write_file;
using qlm::testing::write_script;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// The single-instance lock and another installed copy; the data folder, HOME and
// XDG_CONFIG_HOME are temporary.
class PlatInstance : public DataDirTest {};

// The lock test starts this same executable in this mode as a second process. It takes the lock
// for the folder in QLM_TEST_DIR, reports the result and then stays alive, so the lock is held
// until the parent kills it.
QLM_CHILD_MODE(hold_lock) {
  auto lock = AcquireSingleInstance(std::getenv("QLM_TEST_DIR"));
  std::printf("first=%d\n", lock.first);
  // Standard output is a pipe here and therefore fully buffered. Without the flush the line would
  // stay in this process while it pauses, and the parent would wait in read_out for good.
  std::fflush(stdout);
  // pause() returns after a handled signal, hence the loop. The function is never left, so the
  // local lock is not destroyed.
  for (;;) ::pause();
}

// Runs the search from inside the copied executable. The parent compares the whole output, so the
// answer is printed without a newline.
QLM_CHILD_MODE(find_other_copy) {
  auto c = FindOtherCopy();
  std::printf("%s", c ? c->exe.c_str() : "none");
  return 0;
}

QLM_CHILD_MODE(alert) {
  // The explicit length of 11 (4 + 1 + 6 bytes) keeps the zero byte and what follows it; a string
  // built from the bare literal would end at "text".
  Alert(std::getenv("QLM_TEST_TITLE"), std::string("text\0hidden", 11));
  Alert("Quillmere", "Cannot create the data folder /x: denied");
  return 0;
}

// ---- Autostart ---------------------------------------------------------------------------------

class PlatAutostart : public DataDirTest {
 protected:
  // The fixture does not create this folder, so each test starts without it and a test that writes
  // an entry by hand must make it first.
  std::string dir() const { return configHome() + "/autostart"; }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error code the iterator does not throw: a missing folder gives an empty range, and
    // so an empty list of entries.
    for (const auto& e : fs::directory_iterator(dir(), ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }
};

// Walks through on, on again, off and on. Counting the files, and not just asking
// AutostartEnabled, shows that a repeated call replaces the entry and that switching off deletes
// it.
TEST_F(PlatAutostart, OnOffOnLeavesExactlyOneEntry) {
  EXPECT_FALSE(AutostartEnabled());
  EXPECT_TRUE(SetAutostart(false, "", ""));  // never set: nothing to remove
  ASSERT_TRUE(SetAutostart(true, "/opt/qlm/qlm", "--minimized"));
  EXPECT_TRUE(AutostartEnabled());
  ASSERT_TRUE(SetAutostart(true, "/opt/qlm/qlm", "--minimized"));
  EXPECT_EQ(entries(), std::vector<std::string>{"quillmere.desktop"});
  ASSERT_TRUE(SetAutostart(false, "", ""));
  EXPECT_FALSE(AutostartEnabled());
  EXPECT_TRUE(entries().empty());
  ASSERT_TRUE(SetAutostart(true, "/opt/qlm/qlm", "--minimized"));
  EXPECT_EQ(entries(), std::vector<std::string>{"quillmere.desktop"});
  EXPECT_TRUE(AutostartEnabled());
}

// Each row pairs a program path and arguments with the one Exec line they must give. A path is
// free text, so quotes, dollar signs, percent signs and line breaks in it must not change the
// meaning of the line or of the file.
TEST_F(PlatAutostart, ExecLineQuotesThePathAndCannotGrowKeys) {
  struct Case {
    std::string exe;
    std::string args;
    std::string exec;
  };
  // Two layers of escaping add up. Inside the quotes a dollar sign, quote, backquote or backslash
  // gets a backslash, and then the desktop file's string rule doubles each backslash. So $ becomes
  // \\$ and one backslash becomes four. A percent sign is doubled because a single one starts a
  // field code, and a line break becomes the two characters \n.
  const Case cases[] = {
      {"/opt/qlm/qlm", "--minimized", "Exec=\"/opt/qlm/qlm\" --minimized"},
      {"/opt/qlm/qlm", "", "Exec=\"/opt/qlm/qlm\""},
      {"/home/a b/Quill $HOME/q\"l`m", "", R"(Exec="/home/a b/Quill \\$HOME/q\\"l\\`m")"},
      {"/x/100%/back\\slash", "", R"(Exec="/x/100%%/back\\\\slash")"},
      {"/x/line\nHidden=true", "", R"(Exec="/x/line\nHidden=true")"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(SetAutostart(true, c.exe, c.args));
    std::string text = read_file(dir() + "/quillmere.desktop");
    // The line breaks on both sides make this a match of a whole line, so nothing may precede or
    // follow the expected text.
    EXPECT_THAT(text, HasSubstr("\n" + c.exec + "\n")) << c.exe;
    EXPECT_THAT(text, ::testing::StartsWith("[Desktop Entry]\n"));
    // Matters most for the row with "Hidden=true" in its path: had the line break been written
    // raw, that text would be a key of its own and would switch the entry off.
    EXPECT_TRUE(AutostartEnabled()) << c.exe;
  }
  // The 4-byte path holds a zero byte, which no file path can contain, so it is refused instead of
  // being cut to "/x".
  EXPECT_FALSE(SetAutostart(true, std::string("/x\0y", 4), ""));
}

// The file's presence alone is not enough: the entry counts when the [Desktop Entry] group has a
// non-empty Exec and no Hidden=true. An Exec in another group, binary junk and an empty file all
// read as off.
TEST_F(PlatAutostart, EntrySwitchedOffOrEmptyDoesNotCount) {
  fs::create_directories(dir());
  const std::pair<std::string, bool> cases[] = {
      {"[Desktop Entry]\nExec=/x\n", true},      {"[Desktop Entry]\nExec=/x\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=\n", false},       {"[Other]\nExec=/x\n", false},
      {"garbage \x01\xff without lines", false}, {"", false},
  };
  for (const auto& [content, want] : cases) {
    write_file(dir() + "/quillmere.desktop", content);
    EXPECT_EQ(AutostartEnabled(), want) << content;
  }
}

TEST_F(PlatAutostart, FolderThatCannotBeMadeIsAnError) {
  // A regular file takes the folder's name, so creating the folder fails even for root, which a
  // test based on permissions could not ensure.
  write_file(dir(), "a file where the folder should be");
  auto r = SetAutostart(true, "/opt/qlm/qlm", "--minimized");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().msg, HasSubstr(dir()));
  EXPECT_FALSE(AutostartEnabled());
}

// ---- Proxy, language, messages -----------------------------------------------------------------

TEST(PlatServices, SystemProxyIsTheZeroRecord) {
  ProxyInfo p = SystemProxy();
  EXPECT_FALSE(p.enabled);
  EXPECT_TRUE(p.http.empty() && p.https.empty() && p.socks.empty() && p.bypass.empty());
}

// The rows fix the order in which the variables are asked, how a value is read, and the fallback
// to "en".
TEST(PlatServices, LanguageFromTheLocaleVariables) {
  struct Case {
    const char* language;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* want;
  };
  // LC_MESSAGES=vi_VN wins over LANG=en_US.UTF-8, and "fr:vi" in LANGUAGE passes over fr and takes
  // vi although LANG says English. POSIX in LC_ALL does not stop the search, so LANG=vi still
  // counts. Case, encoding, modifier and outer blanks do not matter: "VI_vn.utf8@tet" gives vi.
  const Case cases[] = {
      {"", "", "", "", "en"},
      {"", "", "", "vi_VN.UTF-8", "vi"},
      {"", "", "", "en_US.UTF-8", "en"},
      {"", "", "vi_VN", "en_US.UTF-8", "vi"},
      {"", "VI_vn.utf8@tet", "", "", "vi"},
      {"fr:vi", "", "", "en_US.UTF-8", "vi"},
      {"", "C", "", "", "en"},
      {"", "POSIX", "", "vi", "vi"},
      {"", "", "", "vie", "en"},  // another language that begins with "vi"
      {"", "", "", "vietnam", "en"},
      {"", "", "", "\x01\xffvi", "en"},
      {"::\xff", "\x1b[31mvi", "vi_VN;rm -rf", "vi_VN.UTF-8", "vi"},  // junk ignored
      {"", "", "", "  vi_VN  ", "vi"},
  };
  qlm::testing::ScopedEnv env;
  // Every row sets all four variables, so nothing from the row before or from the tester's own
  // locale reaches SystemLanguage.
  for (const auto& c : cases) {
    env.set("LANGUAGE", c.language);
    env.set("LC_ALL", c.lc_all);
    env.set("LC_MESSAGES", c.lc_messages);
    env.set("LANG", c.lang);
    EXPECT_EQ(SystemLanguage(), c.want)
        << c.language << "|" << c.lc_all << "|" << c.lc_messages << "|" << c.lang;
  }
  EXPECT_FALSE(LanguageChosen());
}

// Alert writes to standard error, so it runs in a child process whose output can be captured
// without mixing with the test's own.
TEST(PlatServices, AlertWritesToTheConsoleAndLeavesOutTextWithAZero) {
  Command cmd;
  cmd.program = qlm::testing::self_exe();
  cmd.env = qlm::testing::child_env("alert", {{"QLM_TEST_TITLE", "Quillmere"}});
  util::Context ctx;
  // The deadline bounds the wait, should the child hang.
  auto out = plat::Run(ctx.with_timeout(30s), cmd);
  ASSERT_TRUE(out);
  // The first Alert still prints its title, followed by nothing: a text with a zero byte is left
  // out whole and not shortened to "text".
  EXPECT_EQ(out->err, "Quillmere: \nQuillmere: Cannot create the data folder /x: denied\n");
  AttachParentConsole();  // nothing to do here; must not disturb the output
}

// ---- Clipboard ---------------------------------------------------------------------------------

class PlatClipboard : public DataDirTest {
 protected:
  // PATH holds just the test's bin folder, so the clipboard tools of this machine are not found.
  // DISPLAY claims an X11 session; no server is needed, because the fake programs do not connect
  // to one.
  PlatClipboard() {
    env_.set("PATH", bin());
    env_.set("DISPLAY", ":99");
    env_.unset("WAYLAND_DISPLAY");
    env_.set("QLM_TEST_CLIP", tmp_.file("clip"));
  }
  std::string bin() const { return tmp_.file("bin"); }
  // A clipboard program that prints the file QLM_TEST_CLIP and records its arguments.
  void fake(const std::string& name, const std::string& extra = "") {
    // The extra text runs first, so an extra that exits leaves neither an argument record nor
    // clipboard output. The format puts a blank after each argument, which is why the expected
    // strings end in one.
    write_script(bin() + "/" + name, extra +
                                         "printf '%s ' \"$@\" > \"$QLM_TEST_CLIP.args\"\n"
                                         "exec /bin/cat \"$QLM_TEST_CLIP\"");
  }
  void copy(const std::string& text) { write_file(tmp_.file("clip"), text); }
};

TEST_F(PlatClipboard, ReadsTextAndNoticesChanges) {
  fake("xclip");
  copy("https://example.com/a.zip");
  // Only equality between two numbers is tested, not their values: reading must leave the number
  // alone, and new text must change it.
  uint32_t seq = ClipboardSeq();
  EXPECT_EQ(ClipboardRead(), "https://example.com/a.zip");
  EXPECT_EQ(read_file(tmp_.file("clip.args")), "-selection clipboard -out -target UTF8_STRING ");
  EXPECT_EQ(ClipboardSeq(), seq);
  copy("https://example.com/b.zip");
  EXPECT_NE(ClipboardSeq(), seq);
  copy("");
  EXPECT_EQ(ClipboardRead(), "");  // empty text is text
}

TEST_F(PlatClipboard, WaylandComesFirstWhenItsSessionIsThere) {
  // This xclip would answer "x11", and DISPLAY is still set, so getting "from wayland" proves that
  // wl-paste was asked first.
  fake("xclip", "echo x11; exit 0\n");
  fake("wl-paste");
  env_.set("WAYLAND_DISPLAY", "wayland-0");
  copy("from wayland");
  EXPECT_EQ(ClipboardRead(), "from wayland");
  EXPECT_EQ(read_file(tmp_.file("clip.args")), "--no-newline --type text ");
}

// The limit counts UTF-16 units, not bytes or characters, and the cut must not split a surrogate
// pair.
TEST_F(PlatClipboard, LongTextIsCutAt8192Utf16Units) {
  fake("xclip");
  struct Case {
    std::string text;
    std::string want;
  };
  std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  std::string emojis;
  for (int i = 0; i < 5000; ++i) emojis += emoji;
  std::string mixed = std::string(8191, 'a') + emoji;  // the pair would pass the limit
  // 5000 emojis are 10000 units, so 4096 of them remain: 8192 units in 16384 bytes. In the mixed
  // text 8191 + 2 would be 8193, so the last emoji is dropped whole. A zero byte ends the text,
  // and each invalid byte becomes U+FFFD, three bytes in UTF-8.
  const Case cases[] = {
      {std::string(20000, 'x'), std::string(8192, 'x')},
      {emojis, emojis.substr(0, 4096 * 4)},
      {mixed, std::string(8191, 'a')},
      {std::string("before\0after", 12), "before"},
      {"bad \xff\xfe utf8", "bad \xEF\xBF\xBD\xEF\xBF\xBD utf8"},
  };
  for (const auto& c : cases) {
    copy(c.text);
    auto got = ClipboardRead();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), c.want.size());
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(PlatClipboard, NoTextOrNoProgramIsNotFoundWithoutDelay) {
  copy("text");
  EXPECT_EQ(ClipboardRead(), std::nullopt);  // no clipboard program at all
  EXPECT_EQ(ClipboardSeq(), 0u);
  fake("xclip", "echo 'Error: target UTF8_STRING not available' >&2; exit 1\n");
  EXPECT_EQ(ClipboardRead(), std::nullopt);  // an image only
  // The next xclip works and the text is still there, so the missing result can only come from
  // having neither DISPLAY nor WAYLAND_DISPLAY.
  env_.unset("DISPLAY");
  fake("xclip");
  EXPECT_EQ(ClipboardRead(), std::nullopt);  // no desktop session
}

TEST_F(PlatClipboard, HangingProgramIsCutShort) {
  // exec puts sleep in the shell's place. It would run for 30 s, so finishing in under 5 s shows
  // that ClipboardRead gave up on it.
  fake("xclip", "exec /bin/sleep 30\n");
  auto t0 = Clock::now();
  EXPECT_EQ(ClipboardRead(), std::nullopt);
  EXPECT_LT(Clock::now() - t0, 5s);
}

// ---- Shutdown ----------------------------------------------------------------------------------

class PlatShutdown : public DataDirTest {
 protected:
  // The script adds one line per call to a file next to itself, so a test can check several calls
  // and their order in one comparison.
  PlatShutdown() {
    // Never the real shutdown program: every test here names a script.
    env_.set("QLM_SHUTDOWN_CMD", write_script(tmp_.file("bin/fake-shutdown"),
                                              "printf '%s ' \"$@\" >> \"$0.calls\"; echo >> "
                                              "\"$0.calls\"; exit ${QLM_TEST_EXIT:-0}"));
  }
  std::string calls() { return read_file(tmp_.file("bin/fake-shutdown.calls")); }
};

TEST_F(PlatShutdown, DelayIsGivenInWholeMinutesRoundedUp) {
  // Stops the test before the first Shutdown if no script is named.
  ASSERT_FALSE(util::trim_view(std::getenv("QLM_SHUTDOWN_CMD")).empty());
  // 61 s does not fit in one minute and gives +2, 1 s gives +1, and zero and negative delays both
  // give +0.
  for (int64_t s : {int64_t{60}, int64_t{61}, int64_t{0}, int64_t{1}, int64_t{-5}, int64_t{3600}}) {
    ASSERT_TRUE(Shutdown(s)) << s;
  }
  ASSERT_TRUE(AbortShutdown());
  EXPECT_EQ(calls(), "-P +1 \n-P +2 \n-P +0 \n-P +1 \n-P +0 \n-P +60 \n-c \n");
}

TEST_F(PlatShutdown, RefusalIsReportedWithTheProgramsWords) {
  // Replaces the script under the same path, so QLM_SHUTDOWN_CMD needs no change.
  write_script(tmp_.file("bin/fake-shutdown"), "echo 'Failed to set wall message' >&2; exit 1");
  auto r = Shutdown(60);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "fake-shutdown failed: exit status 1: Failed to set wall message");
  EXPECT_FALSE(AbortShutdown());
  env_.set("QLM_SHUTDOWN_CMD", tmp_.file("bin/missing"));
  EXPECT_FALSE(Shutdown(60));
}

// ---- Single instance ---------------------------------------------------------------------------

TEST_F(PlatInstance, LockRefusesASecondHolderUntilTheFirstIsKilled) {
  // The folder must exist: where the lock file cannot be made, AcquireSingleInstance answers first
  // = true, and the refusals below would fail.
  fs::create_directories(data());
  Command cmd;
  cmd.program = qlm::testing::self_exe();
  cmd.env = qlm::testing::child_env("hold_lock", {{"QLM_TEST_DIR", data()}});
  cmd.out = Stdio::pipe();
  auto holder = Process::start(cmd);
  ASSERT_TRUE(holder) << holder.error().msg;
  char buf[16] = {};
  // Blocks until the child has printed, so the lock is known to be held before this process tries
  // for it.
  auto n = holder->read_out(buf, sizeof buf - 1);
  ASSERT_TRUE(n);
  ASSERT_EQ(std::string(buf, *n), "first=1\n");

  EXPECT_FALSE(AcquireSingleInstance(data()).first);
  EXPECT_FALSE(AcquireSingleInstance(data() + "/").first);  // the same folder
  EXPECT_FALSE(AcquireSingleInstance(data() + "/./").first);
  EXPECT_TRUE(AcquireSingleInstance(tmp_.file("other")).first);  // another folder, no lock file

  holder->kill();
  // Waiting after the kill makes sure that the child is gone, and its lock with it, before the
  // next attempt.
  ASSERT_TRUE(holder->wait());
  auto lock = AcquireSingleInstance(data());
  EXPECT_TRUE(lock.first);
  EXPECT_FALSE(AcquireSingleInstance(data()).first);  // held by this process now
  lock.release();
  lock.release();  // twice is harmless
  auto again = AcquireSingleInstance(data());
  EXPECT_TRUE(again.first);
  again.release();
}

TEST_F(PlatInstance, LockThatCannotBeMadeLetsTheProgramRun) {
  fs::create_directories(data());
  // An empty name, a zero byte, a missing folder and a name of 5000 characters each prevent the
  // lock file. The program must then start without a lock, and releasing that lock must do no
  // harm.
  for (const std::string& dir : {std::string(), std::string("/x\0y", 4), data() + "/missing",
                                 data() + "/" + std::string(5000, 'd')}) {
    auto lock = AcquireSingleInstance(dir);
    EXPECT_TRUE(lock.first);
    lock.release();
  }
}

// ---- Another installed copy --------------------------------------------------------------------

TEST_F(PlatInstance, OtherCopyIsFoundByItsFolder) {
  std::string inst = tmp_.file("inst");
  fs::create_directories(inst);
  env_.unset("QLM_OTHER_INSTALL");
  EXPECT_FALSE(FindOtherCopy());
  env_.set("QLM_OTHER_INSTALL", "   ");
  EXPECT_FALSE(FindOtherCopy());
  // Blanks around the folder are trimmed, so this gets as far as looking for the program inside
  // it.
  env_.set("QLM_OTHER_INSTALL", "  " + inst + " ");
  EXPECT_FALSE(FindOtherCopy());  // no program there

  fs::create_directories(inst + "/qlm");
  EXPECT_FALSE(FindOtherCopy());  // a folder is no program
  fs::remove(inst + "/qlm");

  write_script(inst + "/qlm", "exit 0");
  auto c = FindOtherCopy();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->dir, inst);
  EXPECT_EQ(c->exe, inst + "/qlm");
  EXPECT_EQ(c->uninstaller, "");
  auto r = c->Remove();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "the other copy has no uninstaller");

  write_script(inst + "/uninstall", "echo removed > \"$0.ran\"");
  // The search is repeated because the earlier result was filled in before the uninstaller
  // existed.
  c = FindOtherCopy();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->uninstaller, inst + "/uninstall");
  ASSERT_TRUE(c->Remove());
  // The uninstaller may still be running when Remove returns, so its trace is waited for.
  EXPECT_TRUE(qlm::testing::wait_until([&] { return fs::exists(inst + "/uninstall.ran"); }));
}

TEST_F(PlatInstance, RunningProgramIsNoOtherCopyOfItself) {
  std::string inst = tmp_.file("inst");
  fs::create_directories(inst);
  // A copy, not a link: a link is the same file as this program, and so no other copy either.
  std::error_code ec;
  fs::copy_file(qlm::testing::self_exe(), inst + "/qlm", ec);
  ASSERT_FALSE(ec);
  Command cmd;
  cmd.program = inst + "/qlm";
  // The child is itself inst/qlm, so the folder named here leads back to the running program and
  // must not count.
  cmd.env = qlm::testing::child_env("find_other_copy", {{"QLM_OTHER_INSTALL", inst}});
  util::Context ctx;
  auto out = plat::Run(ctx.with_timeout(30s), cmd);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "none");
  env_.set("QLM_OTHER_INSTALL", inst);
  EXPECT_TRUE(FindOtherCopy());  // seen from another executable, it is another copy
}

// ---- Tray and error values ---------------------------------------------------------------------

TEST(PlatServices, NoTrayOnThisSystem) {
  bool called = false;
  TrayConfig cfg;
  // Would be called if a tray came up; the flag shows that RunTray fails without announcing one.
  cfg.ready = [&] { called = true; };
  auto t0 = Clock::now();
  auto r = RunTray(cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sys, Errc::NoTray);
  EXPECT_EQ(r.error().msg, "system tray is not available on this platform");
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_FALSE(called);
  // With no tray running, both calls must simply return.
  Notify("Quillmere", "✓ file.zip");
  StopTray();
}

TEST(PlatServices, ErrorValuesCompareByCauseEvenWhenWrapped) {
  EXPECT_EQ(ErrNoFolder().msg, "no folder was chosen");
  EXPECT_EQ(ErrNoFolderDialog().msg, "this system has no folder dialog that QLM can use");
  util::Error wrapped = util::wrap("folder dialog", ErrNoFolder());
  EXPECT_EQ(wrapped.sys, Errc::NoFolder);
  EXPECT_NE(wrapped.sys, Errc::NoFolderDialog);
  // The same words without the cause code do not compare equal, so callers must test sys and not
  // the message; wrapping keeps sys intact.
  EXPECT_NE(util::plain("no folder was chosen").sys, Errc::NoFolder);
  EXPECT_FALSE(ErrNoFolder().missing());
}

}  // namespace
}  // namespace qlm::plat
