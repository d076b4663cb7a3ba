// Windows implementation of browsers and app windows: the fixed browser table found through App
// Paths and the usual install folders, the default browser from the https (then http) user
// choice, app windows started detached, and the search for an app window by its exact title.
#include <mutex>

#include "plat/plat.h"
#include "plat/plat_internal.h"
#include "plat/plat_windows.h"
#include "util/strings.h"

namespace qlm::plat {

using namespace win;

namespace {

// The signatures in these declarations are written by hand and must agree with the functions of
// user32, since the calls are made through them.
const Proc<BOOL(BOOL (*)(HWND, LPARAM), LPARAM)> EnumWindows{user32, "EnumWindows"};
const Proc<int(HWND, wchar_t*, int)> GetWindowTextW{user32, "GetWindowTextW"};
const Proc<BOOL(HWND)> IsWindowVisible{user32, "IsWindowVisible"};
const Proc<BOOL(HWND)> IsIconic{user32, "IsIconic"};
const Proc<BOOL(HWND, int)> ShowWindow{user32, "ShowWindow"};
const Proc<BOOL(HWND)> SetForegroundWindow{user32, "SetForegroundWindow"};

// The values 0, 1 and 2 index the array bases in Browsers(), so both must keep the same order.
enum Base { PF, PF86, LAD };

// A full path is the folder chosen by base joined with rest, so rest must stay relative.
struct Candidate {
  Base base;
  const char* rest;
};

// Browsers() tries appPath first and the candidates, in order, only when that gives nothing. It
// reads the first character of appPath, so a row without one needs an empty string, not nullptr.
struct Row {
  const char* id;
  const char* name;
  bool chromium;
  const char* extPage;
  const char* appPath;  // the App Paths name; empty when none
  std::vector<Candidate> candidates;
};

const std::vector<Row>& table() {
  // The row order is the order of Browsers(). The Cốc Cốc name is written as UTF-8 escapes in
  // separate literals because "c" is a hex digit and would otherwise be read as part of the escape
  // before it.
  static const std::vector<Row> rows = {
      {"edge",
       "Microsoft Edge",
       true,
       "edge://extensions",
       "msedge.exe",
       {{PF86, "Microsoft\\Edge\\Application\\msedge.exe"},
        {PF, "Microsoft\\Edge\\Application\\msedge.exe"}}},
      {"chrome",
       "Google Chrome",
       true,
       "chrome://extensions",
       "chrome.exe",
       {{PF, "Google\\Chrome\\Application\\chrome.exe"},
        {PF86, "Google\\Chrome\\Application\\chrome.exe"},
        {LAD, "Google\\Chrome\\Application\\chrome.exe"}}},
      {"coccoc",
       "C\xe1\xbb\x91"
       "c C\xe1\xbb\x91"
       "c",
       true,
       "coccoc://extensions",
       "",
       {{PF, "CocCoc\\Browser\\Application\\browser.exe"},
        {PF86, "CocCoc\\Browser\\Application\\browser.exe"},
        {LAD, "CocCoc\\Browser\\Application\\browser.exe"}}},
      {"brave",
       "Brave",
       true,
       "brave://extensions",
       "brave.exe",
       {{PF, "BraveSoftware\\Brave-Browser\\Application\\brave.exe"},
        {PF86, "BraveSoftware\\Brave-Browser\\Application\\brave.exe"},
        {LAD, "BraveSoftware\\Brave-Browser\\Application\\brave.exe"}}},
      {"vivaldi",
       "Vivaldi",
       true,
       "vivaldi://extensions",
       "vivaldi.exe",
       {{LAD, "Vivaldi\\Application\\vivaldi.exe"}, {PF, "Vivaldi\\Application\\vivaldi.exe"}}},
      {"opera",
       "Opera",
       true,
       "opera://extensions",
       "",
       {{LAD, "Programs\\Opera\\opera.exe"},
        {LAD, "Programs\\Opera\\launcher.exe"},
        {PF, "Opera\\opera.exe"},
        {PF, "Opera\\launcher.exe"},
        {LAD, "Programs\\Opera GX\\opera.exe"},
        {LAD, "Programs\\Opera GX\\launcher.exe"}}},
      {"yandex",
       "Yandex",
       true,
       "browser://extensions",
       "",
       {{LAD, "Yandex\\YandexBrowser\\Application\\browser.exe"}}},
      {"firefox",
       "Firefox",
       false,
       "about:debugging#/runtime/this-firefox",
       "firefox.exe",
       {{PF, "Mozilla Firefox\\firefox.exe"}, {PF86, "Mozilla Firefox\\firefox.exe"}}},
  };
  return rows;
}

// The current user's entry is asked before the machine's. An empty result sends Browsers() on to
// the install folders.
std::string appPathOf(const std::string& exe) {
  for (HKEY root : {hkey_current_user(), hkey_local_machine()}) {
    auto v =
        regReadString(root, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + exe, "");
    if (!v) continue;
    // The registered path may be wrapped in quotes, which are not part of the file name and would
    // make the file check fail.
    std::string p = *v;
    while (!p.empty() && p.front() == '"') p.erase(p.begin());
    while (!p.empty() && p.back() == '"') p.pop_back();
    // An entry left behind by a removed browser names no file, so the next root gets its turn.
    if (is_file(p)) return p;
  }
  return {};
}

// Returns a row id of table(), or an empty string when neither choice can be read or the program
// id matches no mark.
std::string defaultBrowserID() {
  constexpr const char* base =
      "Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\";
  // The http choice is read only when this read fails. An https choice that no mark matches does
  // not lead to it.
  auto prog = regReadString(hkey_current_user(), std::string(base) + "https\\UserChoice", "ProgId");
  if (!prog)
    prog = regReadString(hkey_current_user(), std::string(base) + "http\\UserChoice", "ProgId");
  if (!prog) return {};
  // The marks are lower case, so the id is lowered first: "ChromeHTML" becomes "chromehtml",
  // contains "chrome" and gives the id "chrome".
  std::string p = util::to_lower(*prog);
  static constexpr std::pair<const char*, const char*> marks[] = {
      {"msedge", "edge"}, {"chrome", "chrome"},   {"brave", "brave"},   {"coccoc", "coccoc"},
      {"opera", "opera"}, {"vivaldi", "vivaldi"}, {"yandex", "yandex"}, {"firefox", "firefox"}};
  for (auto [mark, id] : marks) {
    if (p.find(mark) != std::string::npos) return id;
  }
  return {};
}

// The search state shared with the enumeration callback; one search at a time.
std::mutex focus_mu;
// FocusWindow() sets the title before the enumeration starts; the callback only reads it.
std::wstring focus_title;    // guarded by focus_mu
HWND focus_found = nullptr;  // guarded by focus_mu

// Returning 1 goes on to the next window, 0 ends the enumeration. The callback runs inside
// EnumWindows on the thread that already holds focus_mu, so it must not lock it again.
BOOL focusEnum(HWND w, LPARAM) {
  if (!IsWindowVisible(w)) return 1;
  wchar_t title[256];
  int n = GetWindowTextW(w, title, 256);
  // The buffer holds 255 characters and the terminator, and a longer window title arrives cut to
  // that length. Untitled windows give 0 and are passed over.
  if (n <= 0 || std::wstring_view(title, static_cast<size_t>(n)) != focus_title) return 1;
  wchar_t cls[128];
  int c = GetClassNameW(w, cls, 128);
  // Chromium-based browsers share this class prefix and add a number to it, hence the prefix test.
  // It keeps out other programs' windows with the same title.
  if (c <= 0 || !std::wstring_view(cls, static_cast<size_t>(c)).starts_with(L"Chrome_WidgetWin")) {
    return 1;
  }
  focus_found = w;
  return 0;
}

}  // namespace

std::vector<Browser> Browsers() {
  // An entry is empty when its variable is not set, as ProgramFiles(x86) on a 32-bit system.
  std::string bases[3] = {win::env("ProgramFiles"), win::env("ProgramFiles(x86)"),
                          win::env("LocalAppData")};
  std::string def = defaultBrowserID();
  std::vector<Browser> out;
  for (const Row& r : table()) {
    std::string path = *r.appPath ? appPathOf(r.appPath) : std::string();
    // The test of path skips the folders when App Paths already gave a file, and otherwise stops
    // at the first candidate that exists.
    for (size_t i = 0; path.empty() && i < r.candidates.size(); ++i) {
      const std::string& base = bases[r.candidates[i].base];
      // Joined to an empty base, the candidate would no longer name a place below a known install
      // folder.
      if (base.empty()) continue;
      std::string cand = join(base, r.candidates[i].rest);
      if (is_file(cand)) path = cand;
    }
    if (path.empty()) continue;
    // With no known default, def is empty and equals no row id, so no browser is marked.
    out.push_back(Browser{r.id, r.name, path, r.chromium, def == r.id, r.extPage});
  }
  return out;
}

// The preferred id is only a wish handed to pickAppBrowser(); the returned id tells which browser
// was really started.
Result<std::string> OpenAppWindow(const std::string& address, int width, int height,
                                  const std::string& preferred) {
  auto b = pickAppBrowser(Browsers(), preferred);
  if (!b) {
    util::Error e = util::plain("no Chromium-based browser was found");
    // Gives the failure a system code as well, so that it can be told apart without reading the
    // text.
    e.sys = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected(e);
  }
  if (auto r = StartDetached(b->path, appWindowArgs(address, width, height)); !r) {
    return std::unexpected(r.error());
  }
  return b->id;
}

// For a Chromium-based browser the page is dropped and the browser starts without arguments; only
// others, such as Firefox, receive it.
Result<> OpenBrowserPage(const std::string& page, const Browser& browser) {
  if (browser.chromium || page.empty()) return StartDetached(browser.path, {});
  return StartDetached(browser.path, {page});
}

bool FocusWindow(const std::string& title) {
  auto w = to_wide(title);
  if (!w || w->empty()) return false;
  // Taken before the shared title is written, since a second search would otherwise replace it
  // while the callback still compares against it.
  std::lock_guard lock(focus_mu);
  focus_title = *w;
  // Clears the result of the previous search; without this, a search that matches nothing would
  // return the old window.
  focus_found = nullptr;
  // Its return value is of no use here: it is also 0 when the callback stops at a match. The
  // answer is in focus_found.
  EnumWindows(focusEnum, 0);
  HWND found = focus_found;
  if (!found) return false;
  // Only a minimized window is restored, because restoring a maximized one would shrink it to its
  // normal size.
  if (IsIconic(found)) ShowWindow(found, 9);  // SW_RESTORE
  // Windows may refuse to change the foreground window, so the true below means that the window
  // was found, not that it now has the focus.
  SetForegroundWindow(found);
  return true;
}

}  // namespace qlm::plat
