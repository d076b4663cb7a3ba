// Linux implementation of the platform contract's browsers and app windows: the fixed browser
// table with the executable names of each browser on the program search path, the default browser
// from the XDG MIME-application lists, app windows started detached, and the window search through
// wmctrl where it is installed.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "plat/plat.h"
#include "plat/plat_internal.h"
#include "plat/plat_linux.h"
#include "util/strings.h"

namespace qlm::plat {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The candidates of a row are tried in their order, and the first one LookPath finds is taken, so
// the preferred executable must come first.
struct Candidate {
  const char* exe;
  const char* name;  // shown instead of the row's name; nullptr keeps it
};

// The id ties the parts together: default_browser_id() must return the same spelling for a row to
// be marked as default, and OpenAppWindow() hands it back to the caller.
struct BrowserRow {
  const char* id;
  const char* name;
  bool chromium;
  const char* extPage;
  std::vector<Candidate> candidates;
};

// The table's order is the order of Browsers(). Debian's Chromium stands in for Chrome, the one
// Chromium-based browser Debian carries.
const std::vector<BrowserRow>& table() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid.
  static const std::vector<BrowserRow> rows = {
      {"edge",
       "Microsoft Edge",
       true,
       "edge://extensions",
       {{"microsoft-edge-stable", nullptr}, {"microsoft-edge", nullptr}}},
      {"chrome",
       "Google Chrome",
       true,
       "chrome://extensions",
       {{"google-chrome-stable", nullptr},
        {"google-chrome", nullptr},
        {"chromium", "Chromium"},
        {"chromium-browser", "Chromium"}}},
      {"coccoc", "Cốc Cốc", true, "coccoc://extensions", {{"coccoc", nullptr}}},
      {"brave",
       "Brave",
       true,
       "brave://extensions",
       {{"brave-browser-stable", nullptr}, {"brave-browser", nullptr}, {"brave", nullptr}}},
      {"vivaldi",
       "Vivaldi",
       true,
       "vivaldi://extensions",
       {{"vivaldi-stable", nullptr}, {"vivaldi", nullptr}}},
      {"opera", "Opera", true, "opera://extensions", {{"opera", nullptr}}},
      {"yandex",
       "Yandex",
       true,
       "browser://extensions",
       {{"yandex-browser-stable", nullptr}, {"yandex-browser", nullptr}}},
      {"firefox",
       "Firefox",
       false,
       "about:debugging#/runtime/this-firefox",
       {{"firefox", nullptr}, {"firefox-esr", nullptr}}},
  };
  return rows;
}

// The fallback replaces only a wholly empty list. Pieces that do not start with a slash are
// dropped: "/a::b:/c" gives "/a" and "/c", while "b" alone gives no folder at all, not the
// fallback.
std::vector<std::string> split_dirs(const std::string& list, const char* fallback) {
  std::string v = list.empty() ? fallback : list;
  std::vector<std::string> out;
  size_t pos = 0;
  // The last piece ends at v.size() and then sets pos one past it, which ends the loop. For
  // "/a:/b", of size 5, pos goes 0, 3, 6.
  while (pos <= v.size()) {
    size_t end = v.find(':', pos);
    if (end == std::string::npos) end = v.size();
    std::string d = v.substr(pos, end - pos);
    if (!d.empty() && d[0] == '/') out.push_back(d);
    pos = end + 1;
  }
  return out;
}

// The MIME-application lists in the order of precedence of the XDG rules.
std::vector<std::string> mimeapps_files() {
  std::vector<std::string> files;
  if (std::string c = ConfigHome(); !c.empty()) files.push_back(c + "/mimeapps.list");
  for (const auto& d : split_dirs(env("XDG_CONFIG_DIRS"), "/etc/xdg")) {
    files.push_back(d + "/mimeapps.list");
  }
  std::string data_home = env("XDG_DATA_HOME");
  // A relative path counts as unset here, just as split_dirs() drops relative entries.
  if (data_home.empty() || data_home[0] != '/') {
    std::string home = HomeDir();
    // Without a home folder the result stays empty and this list is left out; otherwise the path
    // would wrongly begin at the root, as "/.local/share".
    data_home = home.empty() ? std::string() : home + "/.local/share";
  }
  if (!data_home.empty()) files.push_back(data_home + "/applications/mimeapps.list");
  for (const auto& d : split_dirs(env("XDG_DATA_DIRS"), "/usr/local/share:/usr/share")) {
    files.push_back(d + "/applications/mimeapps.list");
  }
  return files;
}

// The first desktop entry named for the key in the file's [Default Applications] group.
std::string default_app(const std::string& file, std::string_view key) {
  auto text = ReadFile(file);
  // An unreadable file, or one of more than 1048576 bytes, counts as having no entry, so the
  // caller goes on to the next list.
  if (!text || text->size() > (1 << 20)) return {};
  bool in_group = false;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string_view line = util::trim_view(std::string_view(*text).substr(pos, end - pos));
    pos = end + 1;
    if (line.starts_with("[")) {
      // Any other group header ends the group, so the same key under another heading is not taken
      // for a default.
      in_group = line == "[Default Applications]";
      continue;
    }
    if (!in_group) continue;
    auto eq = line.find('=');
    // Both sides of the equals sign may carry spaces, so the key is trimmed before the comparison,
    // which is exact and case-sensitive.
    if (eq == std::string_view::npos || util::trim_view(line.substr(0, eq)) != key) continue;
    std::string_view value = line.substr(eq + 1);
    // The value is a list separated by semicolons. Empty items are skipped: ";;firefox.desktop;"
    // gives "firefox.desktop". If all items are empty, the search goes on with the following
    // lines.
    while (!value.empty()) {
      auto semi = value.find(';');
      std::string_view entry = util::trim_view(value.substr(0, semi));
      if (!entry.empty()) return std::string(entry);
      if (semi == std::string_view::npos) break;
      value.remove_prefix(semi + 1);
    }
  }
  return {};
}

// Returns a row id of table(), or an empty string when no list names a browser that the rules
// know. The first entry found decides: if no rule matches it, lists of lower precedence are not
// asked.
std::string default_browser_id() {
  std::string app;
  auto files = mimeapps_files();
  // The key is the outer loop, so an https entry in the last file still wins over an http entry in
  // the first.
  for (const char* key : {"x-scheme-handler/https", "x-scheme-handler/http"}) {
    for (const auto& f : files) {
      app = default_app(f, key);
      if (!app.empty()) break;
    }
    if (!app.empty()) break;
  }
  std::string a = util::to_lower(app);
  struct Rule {
    const char* part;
    const char* id;
  };
  // The parts are lower case because they are searched in the lowered name. "chromium" needs its
  // own rule since it does not contain "chrome"; both lead to the one row they share in table().
  static constexpr Rule rules[] = {
      {"msedge", "edge"},     {"microsoft-edge", "edge"}, {"chrome", "chrome"},
      {"chromium", "chrome"}, {"brave", "brave"},         {"coccoc", "coccoc"},
      {"opera", "opera"},     {"vivaldi", "vivaldi"},     {"yandex", "yandex"},
      {"firefox", "firefox"},
  };
  if (a.empty()) return {};
  for (const auto& r : rules) {
    if (a.find(r.part) != std::string::npos) return r.id;
  }
  return {};
}

}  // namespace

// Each row yields at most one browser, and a row with no executable on the search path is left
// out. The search is done afresh on every call.
std::vector<Browser> Browsers() {
  std::string def = default_browser_id();
  std::vector<Browser> out;
  for (const auto& row : table()) {
    for (const auto& c : row.candidates) {
      std::string path = LookPath(c.exe);
      if (path.empty()) continue;
      Browser b;
      b.id = row.id;
      b.name = c.name ? c.name : row.name;
      b.path = path;
      b.chromium = row.chromium;
      // The default is matched by row, not by executable, so whichever candidate was found for the
      // row carries the mark.
      b.isDefault = !def.empty() && def == row.id;
      b.extPage = row.extPage;
      out.push_back(std::move(b));
      // Without this, a browser installed under two names, such as "brave-browser" and "brave",
      // would be listed twice.
      break;
    }
  }
  return out;
}

// Returns the id of the browser that was started, which need not be the preferred one; the choice
// is left to pickAppBrowser().
Result<std::string> OpenAppWindow(const std::string& address, int width, int height,
                                  const std::string& preferred) {
  auto b = pickAppBrowser(Browsers(), preferred);
  if (!b) {
    util::Error e = util::plain("no Chromium-based browser was found");
    // The system code lets a caller recognise the missing browser without comparing the message
    // text.
    e.sys = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected(e);
  }
  // Success means that the start was accepted; nothing here waits for the window to appear.
  if (auto r = StartDetached(b->path, appWindowArgs(address, width, height)); !r) {
    return std::unexpected(r.error());
  }
  return b->id;
}

Result<> OpenBrowserPage(const std::string& page, const Browser& browser) {
  // A Chromium-based browser refuses its own extension page from the command line.
  if (browser.chromium || page.empty()) return StartDetached(browser.path, {});
  return StartDetached(browser.path, {page});
}

namespace {

// One window search at a time, as on systems where the search state is shared.
std::mutex focus_mu;

// Matches parts of the lowered class, so "chrom" covers both Chrome and Chromium. Firefox matches
// none of them.
bool chromium_class(std::string_view wm_class) {
  std::string c = util::to_lower(wm_class);
  for (const char* part : {"chrom", "brave", "vivaldi", "opera", "edge", "yandex", "coccoc"}) {
    if (c.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// wmctrl lists the managed windows as "<id> <desktop> <instance.class> <host> <title>".
bool FocusWindow(const std::string& title) {
  // Held through both runs of wmctrl, so a second caller waits until the first search has ended.
  std::lock_guard lock(focus_mu);
  if (title.empty() || title.find('\0') != std::string::npos) return false;
  std::string wmctrl = LookPath("wmctrl");
  if (wmctrl.empty()) return false;
  Command list;
  list.program = wmctrl;
  // The -x option adds the class column. Without it the third field would be the host, and the
  // class check below would test the wrong text.
  list.args = {"-l", "-x"};
  auto out = run_tool(list, 3s);
  if (!out) return false;
  std::string_view text = out->out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The text must shrink before any continue below, or the loop would not end; a last line
    // without a newline empties it.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::string_view fields[4];
    std::string_view rest = line;
    bool ok = true;
    // Cuts off the four leading columns and leaves the title in rest. "0x03a00007  0 a.Chromium
    // host My App" gives the id, "0", "a.Chromium" and "host", with "My App" left over.
    for (auto& f : fields) {
      // Columns are padded with runs of spaces. When only spaces remain, find_first_not_of gives
      // npos, and the minimum keeps substr from throwing.
      rest = rest.substr(std::min(rest.size(), rest.find_first_not_of(' ')));
      auto sp = rest.find(' ');
      if (sp == std::string_view::npos) {
        ok = false;
        break;
      }
      f = rest.substr(0, sp);
      rest.remove_prefix(sp + 1);
    }
    if (!ok) continue;
    rest = rest.substr(std::min(rest.size(), rest.find_first_not_of(' ')));
    // The class check keeps another program's window, such as an editor showing the same title,
    // from being raised. The first window that passes both tests is taken.
    if (rest != title || !chromium_class(fields[2])) continue;
    Command raise;
    raise.program = wmctrl;
    // With -i the argument of -a is read as a window id, so exactly the window matched above is
    // activated; by title, wmctrl would accept a partial match.
    raise.args = {"-i", "-a", std::string(fields[0])};
    (void)run_tool(raise, 3s);
    // True means that a matching window was found; the outcome of raising it is not reported.
    return true;
  }
  return false;
}

}  // namespace qlm::plat
