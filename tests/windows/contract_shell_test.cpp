// Browsers, app windows, the folder picker and the tray icon of the Windows platform layer.
// Stand-in browsers are copies of this program (they note their arguments and end); the
// folder-dialog process is this program too, answering from the environment where a person
// would click, except for the one case that shows the real dialog and cancels it.
#include <atomic>
#include <filesystem>
#include <thread>

#include "contract.h"
#include "util/strings.h"

namespace qlm::contract {
namespace {

using namespace std::chrono_literals;
using namespace plat::win;

const Proc<BOOL(const wchar_t*, const wchar_t*, BOOL)> CopyFileW{kernel32, "CopyFileW"};
const Proc<HWND(const wchar_t*, const wchar_t*)> FindWindowW{user32, "FindWindowW"};
const Proc<BOOL(HWND, UINT, WPARAM, LPARAM)> PostMessageW{user32, "PostMessageW"};
const Proc<LRESULT(HWND, UINT, WPARAM, LPARAM)> SendMessageW{user32, "SendMessageW"};

// Copies the running test program to `path`, creating the parent folder first. The path needs a
// backslash, since the folder is what stands before the last one. The final 0 lets the copy
// replace an existing file. A failed ASSERT here leaves this helper, not the test that called it.
void install(const std::string& path) {
  ASSERT_TRUE(plat::MakeDirs(path.substr(0, path.find_last_of('\\')), 0755));
  ASSERT_TRUE(CopyFileW(to_wide(self())->c_str(), to_wide(path)->c_str(), 0))
      << error_text(last_error());
}

constexpr const char* kChoice =
    "Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\";

// The program folders are redirected into a temporary directory through the environment, but the
// registry values belong to the real user account. They are therefore cleared before each test, so
// that the machine's own browsers don't show up, and again afterwards, so that nothing written
// here outlives it.
class WinBrowsers : public ::testing::Test {
 protected:
  WinBrowsers() {
    env_.set("ProgramFiles", tmp_.file("pf"));
    env_.set("ProgramFiles(x86)", tmp_.file("pf86"));
    env_.set("LocalAppData", tmp_.file("lad"));
    env_.set("QLMTEST_BROWSER_LOG", tmp_.file("browsers.log"));
    clear();
  }
  ~WinBrowsers() override { clear(); }
  // Removes single values and leaves their keys in place. Results are ignored because a value that
  // is not there is the normal case.
  void clear() {
    for (auto exe : {"msedge.exe", "chrome.exe", "brave.exe", "vivaldi.exe", "firefox.exe"}) {
      (void)regDeleteValue(
          hkey_current_user(),
          std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + exe, "");
    }
    (void)regDeleteValue(hkey_current_user(), std::string(kChoice) + "https\\UserChoice", "ProgId");
    (void)regDeleteValue(hkey_current_user(), std::string(kChoice) + "http\\UserChoice", "ProgId");
  }
  // Puts order, selection and default into one comparable list: a default browser gets a star, as
  // in "chrome*".
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& b : plat::Browsers()) out.push_back(b.id + (b.isDefault ? "*" : ""));
    return out;
  }
  TempDir tmp_;
  ScopedEnv env_;
};

TEST_F(WinBrowsers, FoundInTableOrderFromTheirFoldersAndAppPaths) {
  EXPECT_TRUE(ids().empty());
  EXPECT_FALSE(plat::OpenAppWindow("http://127.0.0.1:1/", 800, 600, "auto"));
  // Installed as firefox, opera, edge but expected as edge, opera, firefox, so the list cannot
  // simply follow the order of installation.
  install(tmp_.file("pf\\Mozilla Firefox\\firefox.exe"));
  install(tmp_.file("lad\\Programs\\Opera\\launcher.exe"));
  install(tmp_.file("pf\\Microsoft\\Edge\\Application\\msedge.exe"));  // the second candidate
  EXPECT_EQ(ids(), (std::vector<std::string>{"edge", "opera", "firefox"}));

  // App Paths, quoted, under the user's own root comes first.
  std::string chrome = tmp_.file("elsewhere\\chrome.exe");
  // This folder is under none of the redirected program folders; the registry value written next
  // is what leads to it. The value is quoted, while the path checked below must come back without
  // quotes.
  install(chrome);
  ASSERT_TRUE(regWriteString(hkey_current_user(),
                             "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe",
                             "", "\"" + chrome + "\""));
  ASSERT_TRUE(regWriteString(hkey_current_user(), std::string(kChoice) + "http\\UserChoice",
                             "ProgId", "ChromeHTML"));
  // Chrome takes its place between edge and opera, which moves firefox from index 2 to index 3.
  auto all = plat::Browsers();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1].id, "chrome");
  EXPECT_EQ(all[1].path, chrome);
  EXPECT_EQ(all[1].extPage, "chrome://extensions");
  EXPECT_EQ(all[3].extPage, "about:debugging#/runtime/this-firefox");
  EXPECT_EQ(ids(), (std::vector<std::string>{"edge", "chrome*", "opera", "firefox"}));
  // https decides before http.
  ASSERT_TRUE(regWriteString(hkey_current_user(), std::string(kChoice) + "https\\UserChoice",
                             "ProgId", "OperaStable"));
  // The http choice still says ChromeHTML, so the star moving to opera shows that https wins when
  // both are set.
  EXPECT_EQ(ids(), (std::vector<std::string>{"edge", "chrome", "opera*", "firefox"}));
}

TEST_F(WinBrowsers, AppWindowsAndExtensionPagesStartTheBrowserWithItsArguments) {
  install(tmp_.file("pf86\\Microsoft\\Edge\\Application\\msedge.exe"));
  install(tmp_.file("pf\\Mozilla Firefox\\firefox.exe"));
  auto id = plat::OpenAppWindow("http://127.0.0.1:9/app", 900, 700, "chrome");
  ASSERT_TRUE(id) << id.error().msg;
  EXPECT_EQ(*id, "edge");  // chrome is not there: the automatic choice
  // A width of 0 drops both size arguments, even though the height is 700; the second expected
  // line ends right after the address.
  ASSERT_TRUE(plat::OpenAppWindow("http://127.0.0.1:9/small", 0, 700, ""));
  auto browsers = plat::Browsers();
  ASSERT_EQ(browsers.size(), 2u);
  // Edge is started without arguments for its extensions page, hence the bare "msedge.exe" below,
  // while firefox does receive its page as an argument.
  ASSERT_TRUE(plat::OpenBrowserPage("edge://extensions", browsers[0]));
  ASSERT_TRUE(plat::OpenBrowserPage(browsers[1].extPage, browsers[1]));
  std::vector<std::string> expected = {
      "msedge.exe|--app=http://127.0.0.1:9/app|--window-size=900,700|--app-window-size=900,700",
      "msedge.exe|--app=http://127.0.0.1:9/small", "msedge.exe",
      "firefox.exe|about:debugging#/runtime/this-firefox"};
  std::string log;
  // The started copies run on their own and may write in any order, so the test waits for four
  // line ends and then searches for each line instead of comparing the whole log.
  EXPECT_TRUE(eventually([&] {
    log = read_file(tmp_.file("browsers.log"));
    return std::count(log.begin(), log.end(), '\n') == 4;
  })) << log;
  // The added line end makes the match reach the end of the line: without it, "msedge.exe" would
  // also be found in the lines that carry arguments.
  for (const auto& line : expected) EXPECT_NE(log.find(line + "\n"), std::string::npos) << line;
  EXPECT_FALSE(plat::FocusWindow("No window of the contract has this title"));
  EXPECT_FALSE(plat::FocusWindow(""));
}

// Opening through the shell would start wine's own programs: only the refusals are run here.
TEST(WinShell, TargetsThatCannotBeHandedOverAreErrors) {
  // The explicit length 6 keeps the zero byte and the "b" behind it. Built from the literal alone,
  // the string would stop at "C:\a", a valid-looking path to something else.
  const std::string withZero("C:\\a\0b", 6);
  EXPECT_FALSE(plat::OpenPath(withZero));
  EXPECT_FALSE(plat::OpenURL(withZero));
  EXPECT_FALSE(plat::RevealPath(withZero));
  EXPECT_FALSE(plat::RevealPath(""));
}

class WinPicker : public ::testing::Test {
 protected:
  TempDir tmp_;
  ScopedEnv env_;
};

TEST_F(WinPicker, CommandOutputIsReadBack) {
  env_.set("QLM_PICKER_CMD", " " + self() + " ");
  util::Context ctx;
  env_.set("QLMTEST_PICKER_MODE", "print");
  auto r = plat::PickFolder(ctx, "C:\\start", "Title", "OK");
  ASSERT_TRUE(r) << r.error().msg;
  // The start folder is part of the answer, which shows that it reached the command.
  EXPECT_EQ(*r, "C:\\start\\picked");
  env_.set("QLMTEST_PICKER_MODE", "1");
  r = plat::PickFolder(ctx, "C:\\start", "Title", "OK");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sys, plat::Errc::NoFolder);
  env_.set("QLMTEST_PICKER_MODE", "3");
  r = plat::PickFolder(ctx, "C:\\start", "Title", "OK");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "exit status 3");
  // A command that cannot be started must stay distinguishable from a person choosing nothing, so
  // the error may be anything but NoFolder.
  env_.set("QLM_PICKER_CMD", tmp_.file("no-picker.exe"));
  r = plat::PickFolder(ctx, "C:\\start", "Title", "OK");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().sys, plat::Errc::NoFolder);
}

TEST_F(WinPicker, FolderDialogProcessAnswersThroughItsFileAndExitCode) {
  env_.set("QLM_PICKER_CMD", "   ");  // blanks: the dialog process is used
  env_.set("QLMTEST_PICK_SEEN", tmp_.file("seen.txt"));
  struct Case {
    const char* exit;
    std::string answer;
    std::string folder;  // empty: an error
    std::string error;
  };
  // Exit code 0 needs a non-empty answer to count as a choice. With code 2 the answer is the
  // reason for the failure, and the code itself is reported when that text is empty.
  const Case cases[] = {
      {"0", "C:\\Chosen Folder", "C:\\Chosen Folder", ""},
      {"0", "", "", "the folder dialog of Windows gave no answer"},
      {"1", "", "", "no folder was chosen"},
      {"2", "Show failed (0x80004005)", "",
       "the folder dialog of Windows: Show failed (0x80004005)"},
      {"2", "", "", "the folder dialog of Windows: exit code 2"},
  };
  util::Context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.exit) + " " + c.answer);
    env_.set("QLMTEST_PICK_EXIT", c.exit);
    env_.set("QLMTEST_PICK_ANSWER", c.answer);
    auto r = plat::PickFolder(ctx, "C:\\from here", "Choose a folder", "Use it");
    if (c.folder.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().msg, c.error);
    } else {
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_EQ(*r, c.folder);
    }
    std::string seen = read_file(tmp_.file("seen.txt"));
    EXPECT_TRUE(seen.starts_with("C:\\from here|Choose a folder|Use it|")) << seen;
    // The answer file is the last field of what the dialog process noted, after start folder,
    // title and button text. A Windows path cannot contain "|", so the last one is a reliable
    // separator.
    std::string answerFile = seen.substr(seen.find_last_of('|') + 1);
    EXPECT_NE(answerFile.find("qlm-pick-"), std::string::npos) << answerFile;
    EXPECT_FALSE(plat::PathExists(answerFile));  // removed on the way out
  }
}

// Runs the helper inside this process. The three calls lack the output file, give an owner that is
// a number only in part, and use an unknown option; each must end with 2, the code that the parent
// reports as a failure.
TEST_F(WinPicker, HelperRefusesBadArgumentsAndWritesNothing) {
  EXPECT_EQ(plat::PickFolderHelper({"--dir", "C:\\"}), 2);
  EXPECT_EQ(plat::PickFolderHelper({"--out", tmp_.file("a.txt"), "--owner", "12x"}), 2);
  EXPECT_EQ(plat::PickFolderHelper({"--out", tmp_.file("a.txt"), "--bogus", "1"}), 2);
  EXPECT_FALSE(plat::PathExists(tmp_.file("a.txt")));
}

TEST_F(WinPicker, CancelledRequestEndsTheRealDialog) {
  // Without these two variables neither a replacement command nor a prepared answer applies, so
  // the real dialog opens.
  env_.unset("QLM_PICKER_CMD");
  env_.unset("QLMTEST_PICK_EXIT");
  util::Context ctx;
  auto start = std::chrono::steady_clock::now();
  auto r = plat::PickFolder(ctx.with_timeout(2s), tmp_.path(), "Contract", "Pick");
  ASSERT_FALSE(r);
  // The dialog stayed open until the request ended: no failure of its own came first.
  EXPECT_EQ(r.error().sys, plat::Errc::NoFolder) << r.error().msg;
  // The lower bound sits 100 ms under the timeout to allow for timer inaccuracy; the upper one
  // shows that the call doesn't wait for a person to close the dialog.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST(WinTray, StartsHandlesItsMessagesAndStops) {
  plat::Notify("before", "nothing runs");  // dropped
  plat::StopTray();                        // nothing to stop
  // Atomic because the callbacks run while this thread polls the counters.
  std::atomic<int> ready{0}, clicks{0}, ends{0};
  plat::TrayConfig cfg;
  // Longer than the 128 characters Windows reserves for a tray tip; the notification of 400
  // further down likewise exceeds its 256.
  cfg.tooltip = std::string(200, 't');
  cfg.ready = [&] { ++ready; };
  cfg.onClick = [&] { ++clicks; };
  cfg.onEndSession = [&] { ++ends; };
  cfg.items = [] { return std::vector<plat::TrayItem>{{1, "Open", false, false}}; };
  std::optional<util::Result<>> result;
  // RunTray blocks until StopTray is called, so it gets a thread of its own. The optional stays
  // empty until it has returned.
  std::thread tray([&] { result = plat::RunTray(cfg); });
  ASSERT_TRUE(eventually([&] { return ready.load() == 1; })) << "the tray never became ready";
  // A second call must fail at once instead of blocking; the first tray goes on and handles the
  // messages below.
  auto second = plat::RunTray(cfg);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().msg, "tray already running");
  plat::Notify("Download finished", std::string(400, 'n'));

  HWND w = FindWindowW(L"QuillmereTray", L"Quillmere");
  ASSERT_NE(w, nullptr);
  // WM_APP + 1, which has to match the number the tray window expects from its icon.
  constexpr UINT kCallback = 0x8000 + 1;
  PostMessageW(w, kCallback, 1, 514);  // left button up
  PostMessageW(w, kCallback, 1, 515);  // double click: once more
  PostMessageW(w, kCallback, 1, 512);  // a move: nothing
  EXPECT_TRUE(eventually([&] { return clicks.load() == 2; }));
  // SendMessageW returns after the window has handled the message, so `ends` can be checked
  // directly, unlike the posted clicks, which need waiting.
  EXPECT_EQ(SendMessageW(w, 17, 0, 0), 1);  // the session may end
  SendMessageW(w, 22, 0, 0);                // the end was cancelled
  EXPECT_EQ(ends.load(), 0);
  SendMessageW(w, 22, 1, 0);
  EXPECT_EQ(ends.load(), 1);

  // Explorer started again: the icon is added anew and the message is answered here.
  const Proc<UINT(const wchar_t*)> RegisterWindowMessageW{user32, "RegisterWindowMessageW"};
  // Windows gives the same number to each program that registers this name, so the tray window
  // recognises the message.
  UINT created = RegisterWindowMessageW(L"TaskbarCreated");
  ASSERT_NE(created, 0u);
  EXPECT_EQ(SendMessageW(w, created, 0, 0), 0);

  plat::StopTray();
  tray.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error().msg;
  plat::Notify("after", "nothing runs");
  // It can run again after it ended.
  ready = 0;
  std::thread again([&] { result = plat::RunTray(cfg); });
  ASSERT_TRUE(eventually([&] { return ready.load() == 1; }));
  plat::StopTray();
  again.join();
  EXPECT_TRUE(*result);
}

// Log-off and shutdown reach a program with a console as console events: they only run the
// session end (the program writes its files and Windows ends it afterwards), while Ctrl+C,
// Ctrl+Break and the console's closing ask it to quit.
TEST(WinQuitSignals, LogOffAndShutdownOnlyRunTheSessionEnd) {
  std::atomic<int> ends{0};
  plat::SetSessionEndHandler([&] { ++ends; });
  plat::CatchQuitSignals();
  util::Context root;
  (void)plat::WaitForQuitSignal(root.with_timeout(10ms));  // nothing left from before
  // The count is read without waiting, so the session-end handler must have finished by the time
  // console_event returns.
  for (DWORD event : {5u, 6u}) EXPECT_TRUE(console_event(event)) << event;
  EXPECT_EQ(ends.load(), 2);
  EXPECT_FALSE(plat::WaitForQuitSignal(root.with_timeout(300ms)))
      << "a log-off or shutdown asked the program to quit";
  // Each event is followed by its own wait, which uses up the request; the last wait of the test
  // relies on none being left.
  for (DWORD event : {0u, 1u, 2u}) {
    EXPECT_TRUE(console_event(event)) << event;
    EXPECT_TRUE(plat::WaitForQuitSignal(root.with_timeout(5s))) << event << " asked for no quit";
  }
  EXPECT_EQ(ends.load(), 2);
  // The handler refers to the local `ends`, so it must be removed before the test returns. Event 6
  // still counts as handled without it.
  plat::SetSessionEndHandler({});
  EXPECT_TRUE(console_event(6));
  EXPECT_EQ(ends.load(), 2);
  EXPECT_FALSE(plat::WaitForQuitSignal(root.with_timeout(100ms)));
}

}  // namespace
}  // namespace qlm::contract
