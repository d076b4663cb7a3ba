// Windows implementation of the folder picker: the program that QLM_PICKER_CMD names, else a
// second process of the program itself (--pick-folder) that shows the file-open dialog in folder
// mode in front of the browser window and writes its answer into a temporary file; and that
// folder-dialog process, driving the dialog's COM interfaces through their documented slots.
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "plat/plat.h"
#include "plat/plat_internal.h"
#include "plat/plat_windows.h"
#include "util/flags.h"
#include "util/random.h"
#include "util/strings.h"

extern "C" {
// Folder picking has two roles that meet in one temporary file. The parent creates the file, notes
// the browser window in front, starts the program again and waits; the child checks its arguments,
// runs the dialog and writes the chosen path or the failure text. The child's exit code tells the
// parent how to read that text: 0 for a path, 1 for a cancel, which writes nothing. A modal dialog
// disables its owner window, so the parent checks that window again after the wait, whatever the
// outcome.
__declspec(dllimport) unsigned long GetTempPathW(unsigned long size, wchar_t* buffer);
}

namespace qlm::plat {

using namespace win;

namespace {

const Proc<BOOL(HWND)> IsWindowEnabled{user32, "IsWindowEnabled"};
const Proc<BOOL(HWND, BOOL)> EnableWindow{user32, "EnableWindow"};
const Proc<HRESULT(const GUID*, void*, DWORD, const GUID*, void**)> CoCreateInstance{
    ole32, "CoCreateInstance", kProcNotFoundHr};
const Proc<HRESULT(const wchar_t*, void*, const GUID*, void**)> SHCreateItemFromParsingName{
    shell32, "SHCreateItemFromParsingName", kProcNotFoundHr};

constexpr GUID kFileOpenDialog{
    0xDC1C5A9C, 0xE88A, 0x4DDE, {0xA5, 0xA1, 0x60, 0xF8, 0x2A, 0x20, 0xAE, 0xF7}};
constexpr GUID kIFileOpenDialog{
    0xD57C7288, 0xD4AD, 0x4768, {0xBE, 0x02, 0x9D, 0x96, 0x95, 0x32, 0xD9, 0x60}};
constexpr GUID kIShellItem{
    0x43826D1E, 0xE718, 0x42EE, {0xBC, 0x55, 0xA1, 0xE2, 0x61, 0xC3, 0x7B, 0xFE}};

// Slots of the dialog's and the shell item's method tables, in their documented order.
enum Slot {
  // Every COM table begins with the same three methods, so slot 2 releases the dialog and the
  // shell item alike. The other numbers hold for one interface only.
  kRelease = 2,
  kShow = 3,
  kSetOptions = 9,
  kGetOptions = 10,
  kSetFolder = 12,
  kSetTitle = 17,
  kSetOkButtonLabel = 18,
  kGetResult = 20,
  kGetDisplayName = 5,  // of the shell item
};
constexpr DWORD kPickFolderOptions = 0x868;  // pick folders, file system only, no chdir, exists
constexpr DWORD kFileSysPath = 0x80058000;   // SIGDN_FILESYSPATH
// Win32 error 1223 (0x4C7) as an HRESULT. It is negative like a real failure, so it must be tested
// before the general check for one.
constexpr HRESULT kCancelled = static_cast<HRESULT>(0x800704C7UL);

// A COM object begins with a pointer to its method table; the slot picks the function and the
// object goes in as its first argument. Argument types are deduced from the call, so they must
// match the method's own: a null window is passed as HWND{nullptr}, not as a bare nullptr.
template <class R = HRESULT, class... A>
R com_call(void* object, int slot, A... args) {
  auto table = *reinterpret_cast<void (***)()>(object);
  return reinterpret_cast<R (*)(void*, A...)>(table[slot])(object, args...);
}

// Null is accepted, so an error path can release an item that was never filled in.
void release(void* object) {
  if (object) com_call<DWORD>(object, kRelease);
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string failure(const char* step, HRESULT hr) {
  return fmt::format("{} failed (0x{:08X})", step, static_cast<uint32_t>(hr));
}

// A picker's output beyond this is read and dropped; only its first line is wanted.
constexpr size_t kPickerOutput = 64 << 10;

Result<std::string> pickWithCommand(const util::Context& ctx, const std::string& program,
                                    const std::string& start) {
  Command cmd;
  cmd.program = program;
  cmd.args = {start};
  HideChildWindow(cmd);
  RunOptions opt;
  opt.maxOutput = kPickerOutput;
  auto out = Run(ctx, std::move(cmd), opt);
  // Cancellation is judged first, since a picker killed by the context would otherwise be reported
  // as a failed one.
  if (ctx.stopped()) return std::unexpected(ErrNoFolder());
  if (!out) return std::unexpected(out.error());
  if (!out->status.success()) {
    if (out->status.code == 1) return std::unexpected(ErrNoFolder());
    return std::unexpected(util::plain(out->status.text()));
  }
  auto folder = pickerAnswer(out->out);
  if (!folder) return std::unexpected(ErrNoFolder());
  if (has_nul(*folder)) {
    return std::unexpected(util::plain("the folder picker gave an answer that is no folder"));
  }
  return *folder;
}

// wasEnabled keeps giveWindowBack from enabling a window that was already disabled before the
// dialog came.
struct Owner {
  HWND window = nullptr;
  bool wasEnabled = false;
};

// Must run before the child starts, because the dialog would then be the window in front. A window
// of another class, or none, leaves the handle null and the dialog gets no owner.
Owner browserWindowInFront() {
  Owner o;
  HWND w = GetForegroundWindow();
  if (!w) return o;
  wchar_t cls[128];
  int n = GetClassNameW(w, cls, 128);
  if (n < 1 || n > 128) return o;
  std::wstring_view name(cls, static_cast<size_t>(n));
  if (!name.starts_with(L"Chrome_WidgetWin") && name != L"MozillaWindowClass") return o;
  o.window = w;
  o.wasEnabled = IsWindowEnabled(w) != 0;
  return o;
}

void giveWindowBack(const Owner& o) {
  // A dialog process that was killed cannot enable its owner again itself.
  if (o.window && o.wasEnabled && IsWindow(o.window) && !IsWindowEnabled(o.window)) {
    EnableWindow(o.window, 1);
  }
}

std::string temp_folder() {
  wchar_t buf[300];
  DWORD n = GetTempPathW(300, buf);
  // When the buffer is too small the call returns the size it needs, so 300 or more means that buf
  // holds no path.
  if (n == 0 || n >= 300) return ".";
  return from_wide(std::wstring_view(buf, n));
}

// The temporary answer file, deleted on every way out.
struct AnswerFile {
  // Empty until the file has been created, so a file of the same name that was there before is not
  // deleted.
  std::string path;
  ~AnswerFile() {
    if (!path.empty()) (void)RemoveFile(path);
  }
};

Result<std::string> pickFolder(const util::Context& ctx, const std::string& start,
                               const std::string& title, const std::string& button) {
  std::string exe = ExecutablePath();
  if (exe.empty()) return std::unexpected(util::plain("cannot find the program's own executable"));
  AnswerFile answer;
  std::string bytes = util::random_bytes(8);
  uint64_t number = 0;
  std::memcpy(&number, bytes.data(), sizeof number);
  std::string path = join(temp_folder(), "qlm-pick-" + std::to_string(number) + ".txt");
  // Exclusive creation claims the name. The handle is closed again before the child starts,
  // because the child opens the file by its path.
  auto f = File::open(path, OpenMode::WriteExclusive, 0600);
  if (!f) return std::unexpected(f.error());
  answer.path = path;
  (void)f->close();

  Owner owner = browserWindowInFront();
  Command cmd;
  cmd.program = exe;
  // The window handle travels as decimal text, "0" when there is no owner, which is the form the
  // child parses.
  cmd.args = {
      "--pick-folder", "--dir",   start,
      "--title",       title,     "--button",
      button,          "--owner", std::to_string(reinterpret_cast<std::uintptr_t>(owner.window)),
      "--out",         path};
  auto child = Process::start(cmd);
  if (!child) return std::unexpected(child.error());
  auto st = child->wait(ctx);
  if (!st) {
    if (!ctx.stopped()) {
      giveWindowBack(owner);
      return std::unexpected(st.error());
    }
    // An ended context leaves the child running. It is killed and waited for first, so that its
    // dialog is gone before the owner is enabled and the answer file deleted.
    child->kill();
    (void)child->wait();
    giveWindowBack(owner);
    return std::unexpected(ErrNoFolder());
  }
  giveWindowBack(owner);
  // Read before the exit code is judged, since the text may be a path or a failure. An unreadable
  // file counts as empty: with code 2 the message then ends in "exit code 2".
  std::string text = util::trim(ReadFile(path).value_or(std::string()));
  if (st->code == 1) return std::unexpected(ErrNoFolder());
  if (st->code != 0) {
    return std::unexpected(
        util::plain("the folder dialog of Windows: " +
                    (text.empty() ? "exit code " + std::to_string(st->code) : text)));
  }
  if (text.empty())
    return std::unexpected(util::plain("the folder dialog of Windows gave no answer"));
  return text;
}

struct DialogResult {
  // Starts as failed, so an early return only has to set the text.
  int code = 2;  // 0 chosen, 1 cancelled, 2 failed
  std::string path;
  std::string text;
};

DialogResult showFolderDialog(const std::string& start, const std::string& title,
                              const std::string& button, uint64_t ownerHandle) {
  DialogResult r;
  HRESULT hr = CoInitializeEx(nullptr, 6);
  // A failed initialisation must not be balanced by CoUninitialize; every later way out calls it
  // once.
  if (hr < 0) {
    r.text = failure("CoInitializeEx", hr);
    return r;
  }
  void* dialog = nullptr;
  hr = CoCreateInstance(&kFileOpenDialog, nullptr, 1 /* in-process */, &kIFileOpenDialog, &dialog);
  if (hr < 0 || !dialog) {
    r.text = failure("CoCreateInstance", hr);
    CoUninitialize();
    return r;
  }
  // The steps run in a lambda so that each early return still reaches the release of the dialog
  // and CoUninitialize below, in that order.
  [&] {
    DWORD options = 0;
    if (com_call(dialog, kGetOptions, &options) < 0) options = 0;
    // The flags are added to the dialog's own defaults. Without the folder flag it would pick
    // files, so a failure here ends the attempt.
    if (HRESULT h = com_call(dialog, kSetOptions, options | kPickFolderOptions); h < 0) {
      r.text = failure("SetOptions", h);
      return;
    }
    // Title, button text and start folder are optional: when one cannot be converted or set, the
    // dialog opens with its default.
    if (auto t = to_wide(title); t && !t->empty()) com_call(dialog, kSetTitle, t->c_str());
    if (auto b = to_wide(button); b && !b->empty()) com_call(dialog, kSetOkButtonLabel, b->c_str());
    if (auto s = to_wide(start); s && !s->empty()) {
      void* item = nullptr;
      if (SHCreateItemFromParsingName(s->c_str(), nullptr, &kIShellItem, &item) >= 0 && item) {
        com_call(dialog, kSetFolder, item);
        release(item);
      }
    }
    HWND owner = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(ownerHandle));
    // The handle comes from another process and its window may have closed since.
    if (owner && !IsWindow(owner)) owner = nullptr;
    HRESULT shown = com_call(dialog, kShow, owner);
    // A dialog that fails with an owner is tried once more without one. A cancel is excluded, or
    // the user would have to cancel twice.
    if (shown < 0 && shown != kCancelled && owner) shown = com_call(dialog, kShow, HWND{nullptr});
    if (shown == kCancelled) {
      r.code = 1;
      return;
    }
    if (shown < 0) {
      r.text = failure("Show", shown);
      return;
    }
    void* item = nullptr;
    if (HRESULT h = com_call(dialog, kGetResult, &item); h < 0 || !item) {
      r.text = failure("GetResult", h);
      release(item);
      return;
    }
    wchar_t* name = nullptr;
    HRESULT h = com_call(item, kGetDisplayName, kFileSysPath, &name);
    std::string path = utf16PtrToString(name);
    // The name is allocated by COM for the caller, so it is copied first and then freed, even when
    // the call failed.
    if (name) CoTaskMemFree(name);
    release(item);
    if (h < 0 || path.empty()) {
      r.text = failure("GetDisplayName", h);
      return;
    }
    r.code = 0;
    r.path = path;
  }();
  release(dialog);
  CoUninitialize();
  return r;
}

}  // namespace

Result<std::string> PickFolder(const util::Context& ctx, const std::string& start,
                               const std::string& title, const std::string& button) {
  // A value of spaces only counts as unset. The outside picker gets the start folder but neither
  // title nor button text.
  std::string program = util::trim(win::env("QLM_PICKER_CMD"));
  if (!program.empty()) return pickWithCommand(ctx, program, start);
  return pickFolder(ctx, start, title, button);
}

int PickFolderHelper(const std::vector<std::string>& args) {
  std::string dir, title, button, owner, out;
  util::FlagSet flags;
  flags.add_string("dir", &dir, "start folder");
  flags.add_string("title", &title, "dialog title");
  flags.add_string("button", &button, "text of the OK button");
  flags.add_string("owner", &owner, "owner window handle");
  flags.add_string("out", &out, "answer file");
  if (!flags.parse(args)) return 2;
  uint64_t handle = 0;
  if (!owner.empty()) {
    auto [end, ec] = std::from_chars(owner.data(), owner.data() + owner.size(), handle);
    // The whole text must be a number: "12a" stops at the "a" and is refused before any dialog
    // appears.
    if (ec != std::errc() || end != owner.data() + owner.size()) return 2;
  }
  if (out.empty()) return 2;
  DialogResult r = showFolderDialog(dir, title, button, handle);
  if (r.code == 1) return 1;
  auto f = File::open(out, OpenMode::WriteTruncate, 0600);
  if (!f) return 2;
  // A failed write or close gives 2 even for a chosen folder, since the parent would read an
  // incomplete answer.
  auto w = f->write_all(r.code == 0 ? r.path : r.text);
  if (w) w = f->close();
  if (!w) return 2;
  return r.code;
}

}  // namespace qlm::plat
