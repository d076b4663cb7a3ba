// Linux implementation of the platform contract's system services and other copies: start with
// the session through an XDG autostart entry, no system proxy of its own (the transport's use of
// the proxy variables applies), the clipboard through wl-paste or xclip when present, shutdown
// through the shutdown program, the language from the locale variables, message boxes on the
// console, the single-instance lock as a flock on a file in the data folder, and another installed
// copy named by QLM_OTHER_INSTALL.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "plat/plat.h"
#include "plat/plat_linux.h"
#include "util/encoding.h"
#include "util/random.h"
#include "util/strings.h"

namespace qlm::plat {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- Autostart ---------------------------------------------------------------------------------

namespace {

constexpr std::string_view kAutostartName = "quillmere.desktop";

std::string autostart_path() {
  std::string c = ConfigHome();
  if (c.empty()) return {};
  return (fs::path(c) / "autostart" / kAutostartName).string();
}

// The Exec value of a desktop entry: the executable in double quotes with the quote, backquote,
// dollar and backslash escaped inside, the arguments after a blank, % doubled so that nothing
// reads as a field code, and then the escapes of any string value, so that a line end in a path
// can never start a key of its own.
std::string desktop_exec(const std::string& exe, const std::string& args) {
  std::string line = "\"";
  for (char c : exe) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') line += '\\';
    line += c;
  }
  line += '"';
  if (!args.empty()) line += " " + args;
  std::string out;
  for (char c : line) {
    switch (c) {
      case '%':
        out += "%%";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

Result<> SetAutostart(bool on, const std::string& executable, const std::string& arguments) {
  std::string path = autostart_path();
  if (path.empty()) {
    return std::unexpected(util::plain("no configuration folder for the autostart entry"));
  }
  if (!on) {
    auto r = RemoveFile(path);
    if (!r && !r.error().missing()) return r;
    return {};
  }
  if (executable.empty() || executable.find('\0') != std::string::npos ||
      arguments.find('\0') != std::string::npos) {
    return std::unexpected(util::plain("cannot write the autostart entry: invalid program path"));
  }
  std::string content = "[Desktop Entry]\nType=Application\nName=Quillmere\nExec=" +
                        desktop_exec(executable, arguments) + "\nTerminal=false\n";
  std::string dir = fs::path(path).parent_path().string();
  if (auto r = MakeDirs(dir, 0700); !r) return r;
  // Written beside and renamed over, so that turning it on again replaces the one entry.
  std::string tmp = path + ".tmp-" + util::randomToken(4);
  auto f = File::open(tmp, OpenMode::WriteExclusive, 0644);
  if (!f) return std::unexpected(f.error());
  auto w = f->write_all(content);
  if (w) w = f->close();
  if (w) w = RenameFile(tmp, path);
  if (!w) {
    (void)RemoveFile(tmp);
    return w;
  }
  SyncDir(dir);
  return {};
}

bool AutostartEnabled() {
  std::string path = autostart_path();
  if (path.empty()) return false;
  auto text = ReadFile(path);
  if (!text || text->size() > (64 << 10)) return false;
  bool in_entry = false;
  bool has_exec = false;
  bool hidden = false;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string_view line = util::trim_view(std::string_view(*text).substr(pos, end - pos));
    pos = end + 1;
    if (line.starts_with("[")) {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = util::trim_view(line.substr(0, eq));
    std::string_view value = util::trim_view(line.substr(eq + 1));
    if (key == "Exec") has_exec = !value.empty();
    // Hidden=true is how an autostart entry is switched off without deleting it.
    if (key == "Hidden") hidden = value == "true";
  }
  return has_exec && !hidden;
}

// ---- Proxy -------------------------------------------------------------------------------------

// Linux has no proxy setting of the user apart from the proxy variables, which the HTTP transport
// reads itself.
ProxyInfo SystemProxy() { return ProxyInfo{}; }

// ---- Clipboard ---------------------------------------------------------------------------------

namespace {

constexpr size_t kClipboardUnits = 8192;

std::optional<Command> clipboard_command() {
  Command cmd;
  if (!env("WAYLAND_DISPLAY").empty()) {
    cmd.program = LookPath("wl-paste");
    cmd.args = {"--no-newline", "--type", "text"};
    if (!cmd.program.empty()) return cmd;
  }
  if (!env("DISPLAY").empty()) {
    cmd.program = LookPath("xclip");
    cmd.args = {"-selection", "clipboard", "-out", "-target", "UTF8_STRING"};
    if (!cmd.program.empty()) return cmd;
  }
  return std::nullopt;
}

// The raw clipboard bytes; nothing when no text is there or no clipboard program is.
std::optional<std::string> clipboard_bytes() {
  auto cmd = clipboard_command();
  if (!cmd) return std::nullopt;
  // 8192 UTF-16 units take at most 24576 bytes of UTF-8.
  auto out = run_tool(*cmd, 2s, kClipboardUnits * 3);
  if (!out) return std::nullopt;
  return std::move(out->out);
}

// The text up to its first zero, as valid UTF-8, cut after 8192 UTF-16 units.
std::string clipboard_text(std::string_view raw) {
  raw = raw.substr(0, raw.find('\0'));
  std::string valid = util::to_valid_utf8(raw);
  std::string_view rest = valid;
  size_t units = 0;
  size_t bytes = 0;
  while (!rest.empty()) {
    auto r = util::decode_rune(rest);
    size_t len = r.len > 0 ? static_cast<size_t>(r.len) : 1;
    size_t u = r.cp > 0xFFFF ? 2 : 1;
    if (units + u > kClipboardUnits) break;
    units += u;
    bytes += len;
    rest.remove_prefix(len);
  }
  valid.resize(bytes);
  return valid;
}

}  // namespace

// The system keeps no change counter for the clipboard here, so the number is taken from its
// content: it changes when the content changes (copying the same text again is no change).
uint32_t ClipboardSeq() {
  auto raw = clipboard_bytes();
  if (!raw) return 0;
  uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : *raw) {
    h ^= c;
    h *= 16777619u;
  }
  return h == 0 ? 1 : h;
}

std::optional<std::string> ClipboardRead() {
  auto raw = clipboard_bytes();
  if (!raw) return std::nullopt;
  return clipboard_text(*raw);
}

// ---- Shutdown ----------------------------------------------------------------------------------

namespace {

// QLM_SHUTDOWN_CMD names another program in place of the system's shutdown program, so that the
// program's own tests never shut the machine down.
Command shutdown_command(std::vector<std::string> args) {
  Command cmd;
  cmd.program = util::trim(env("QLM_SHUTDOWN_CMD"));
  // The program search path of a user often leaves out the system folders that hold it.
  if (cmd.program.empty()) cmd.program = LookPath("shutdown");
  for (const char* p : {"/usr/sbin/shutdown", "/sbin/shutdown"}) {
    if (cmd.program.empty() && !LookPath(p).empty()) cmd.program = p;
  }
  if (cmd.program.empty()) cmd.program = "shutdown";
  cmd.args = std::move(args);
  return cmd;
}

}  // namespace

Result<> Shutdown(int64_t seconds) {
  // shutdown counts in whole minutes; rounding up never shuts down before the notice ran out.
  int64_t minutes = seconds <= 0 ? 0 : (seconds + 59) / 60;
  auto out = run_tool(shutdown_command({"-P", "+" + std::to_string(minutes)}), 60s);
  if (!out) return std::unexpected(out.error());
  return {};
}

Result<> AbortShutdown() {
  auto out = run_tool(shutdown_command({"-c"}), 60s);
  if (!out) return std::unexpected(out.error());
  return {};
}

// ---- Language ----------------------------------------------------------------------------------

namespace {

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool name_char(char c) {
  return alpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

// The language of a locale name of the form language[_territory][.codeset][@modifier] (or a
// language list entry such as "vi" or "pt_BR"), lower-cased; nothing for text of another form.
std::optional<std::string> locale_language(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && alpha(v[i])) ++i;
  if (i < 1 || i > 3) return std::nullopt;
  std::string lang = util::to_lower(v.substr(0, i));
  std::string_view rest = v.substr(i);
  if (!rest.empty() && rest[0] != '_' && rest[0] != '-' && rest[0] != '.' && rest[0] != '@') {
    return std::nullopt;
  }
  for (char c : rest) {
    if (!name_char(c) && c != '@') return std::nullopt;
  }
  return lang;
}

}  // namespace

// Linux keeps no language value for the program itself, so the pages ask the user.
bool LanguageChosen() { return false; }

// Any locale variable that names Vietnamese gives "vi"; values that are no locale name are
// ignored.
std::string SystemLanguage() {
  std::vector<std::string> values;
  std::string list = env("LANGUAGE");
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(':', pos);
    if (end == std::string::npos) end = list.size();
    values.push_back(list.substr(pos, end - pos));
    pos = end + 1;
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) values.push_back(env(name));
  for (const auto& v : values) {
    if (locale_language(util::trim_view(v)) == "vi") return "vi";
  }
  return "en";
}

// ---- Messages ----------------------------------------------------------------------------------

// No window is shown without a desktop session to show it in; the message goes to the console,
// where a program started from a terminal or a service manager has its output.
void Alert(const std::string& title, const std::string& text) {
  bool t = !title.empty() && title.find('\0') == std::string::npos;
  bool x = text.find('\0') == std::string::npos;
  std::string line;
  if (t) line = title + ": ";
  if (x) line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Output already reaches the console (or pipe) the program was started from.
void AttachParentConsole() {}

// ---- Single instance ---------------------------------------------------------------------------

InstanceLock AcquireSingleInstance(const std::string& dataDir) {
  InstanceLock unprotected{[] {}, true};
  if (dataDir.empty() || dataDir.find('\0') != std::string::npos) return unprotected;
  // The folder's path is taken as it is: two spellings of one folder are two locks only where
  // the file system itself tells them apart, and it is the one lock file that counts.
  std::string path = (fs::path(dataDir) / "qlm.lock").string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // A data folder on a read-only mount still has its lock when the file is already there.
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unprotected;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return InstanceLock{[] {}, false};
    return unprotected;
  }
  auto held = std::make_shared<std::atomic<int>>(fd);
  return InstanceLock{[held] {
                        int f = held->exchange(-1);
                        if (f >= 0) ::close(f);
                      },
                      true};
}

// ---- Another installed copy --------------------------------------------------------------------

// Linux has no usual installation place of a per-user copy; QLM_OTHER_INSTALL names the folder of
// one, with the program as "qlm" and its uninstaller as "uninstall".
std::optional<OtherCopy> FindOtherCopy() {
  std::string dir = util::trim(env("QLM_OTHER_INSTALL"));
  if (dir.empty() || dir.find('\0') != std::string::npos) return std::nullopt;
  std::string exe = (fs::path(dir) / "qlm").string();
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  struct stat self {};
  if (::stat("/proc/self/exe", &self) == 0 && self.st_dev == st.st_dev &&
      self.st_ino == st.st_ino) {
    return std::nullopt;
  }
  OtherCopy c;
  c.dir = dir;
  c.exe = exe;
  std::string uninstaller = (fs::path(dir) / "uninstall").string();
  if (is_file(uninstaller)) c.uninstaller = uninstaller;
  return c;
}

}  // namespace qlm::plat
