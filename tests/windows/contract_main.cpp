// The Windows contract test program: runs the platform contract's cases, and doubles as the
// children those cases start (--child modes, the folder-dialog process, a picker command and a
// browser stand-in), so that no outside program is needed under wine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include "contract.h"
#include "util/flags.h"
#include "util/random.h"
#include "util/strings.h"

namespace qlm::contract {

using namespace plat::win;

namespace {

const Proc<HANDLE(DWORD, BOOL, DWORD)> OpenProcessT{kernel32, "OpenProcess"};
const Proc<BOOL(HANDLE, DWORD*)> GetExitCodeProcessT{kernel32, "GetExitCodeProcess"};
const Proc<BOOL(HANDLE, UINT)> TerminateProcessT{kernel32, "TerminateProcess"};
const Proc<BOOL(const wchar_t*, DWORD, void*, DWORD, DWORD*)> GetFileSecurityW{advapi32,
                                                                               "GetFileSecurityW"};
const Proc<BOOL(void*, DWORD, DWORD, wchar_t**, DWORD*)>
    ConvertSecurityDescriptorToStringSecurityDescriptorW{
        advapi32, "ConvertSecurityDescriptorToStringSecurityDescriptorW"};
const Proc<BOOL(void*, wchar_t**)> ConvertSidToStringSidW{advapi32, "ConvertSidToStringSidW"};

}  // namespace

// An unset variable gives nullopt, not an empty string: wmain chooses the fake dialog by the mere
// presence of QLMTEST_PICK_EXIT.
std::optional<std::string> get_env(const std::string& name) {
  const wchar_t* v = _wgetenv(to_wide(name)->c_str());
  if (!v) return std::nullopt;
  return from_wide(v);
}

std::string self() { return plat::ExecutablePath(); }

// The first element of args becomes the mode: child({"exit", "3"}) runs "--child exit 3", and
// wmain drops --child before child_main reads the rest. Pipes, files and environment are left for
// the caller to set.
plat::Command child(std::vector<std::string> args) {
  plat::Command cmd;
  cmd.program = self();
  cmd.args = {"--child"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  plat::HideChildWindow(cmd);
  return cmd;
}

// Opening is not enough, since an ended process can still be opened while somebody holds a handle
// to it; the exit code decides. STILL_ACTIVE is the ordinary number 259, so no child mode should
// end with that code.
bool process_alive(int64_t pid) {
  HANDLE h = OpenProcessT(0x1000 /* query limited information */, 0, static_cast<DWORD>(pid));
  if (!h) return false;
  DWORD code = 0;
  bool alive = GetExitCodeProcessT(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return alive;
}

// For processes known by a printed ID alone, with no Process object to kill. Zero is ignored
// because atoll gives it for text without a number. The end is requested, not awaited.
void end_process(int64_t pid) {
  if (pid <= 0) return;
  HANDLE h = OpenProcessT(0x1 /* terminate */, 0, static_cast<DWORD>(pid));
  if (!h) return;
  TerminateProcessT(h, 1);
  CloseHandle(h);
}

// The condition is tested before the clock, so it runs at least once even with a zero limit, and
// once more after the last sleep.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The ASSERT macros return from this function alone, so it has to stay void and the calling test
// goes on after a failure.
void write_file(const std::string& path, const std::string& content) {
  auto f = plat::File::open(path, plat::OpenMode::WriteTruncate);
  ASSERT_TRUE(f) << f.error().msg;
  ASSERT_TRUE(f->write_all(content));
  ASSERT_TRUE(f->close());
}

std::string read_file(const std::string& path) { return plat::ReadFile(path).value_or("<none>"); }

// Gives the access list in Windows' text form, where an entry ends with the account, as in
// "(A;;FA;;;WD)"; WD stands for Everyone, which is what callers search for. Failures come back as
// text in angle brackets.
std::string access_list(const std::string& path) {
  auto w = to_wide(path);
  std::string buf(4096, '\0');
  DWORD need = 0;
  constexpr DWORD kDacl = 0x4;
  if (!GetFileSecurityW(w->c_str(), kDacl, buf.data(), static_cast<DWORD>(buf.size()), &need)) {
    return "<unreadable: " + error_text(last_error()) + ">";
  }
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(buf.data(), 1, kDacl, &text, nullptr)) {
    return "<unconvertible>";
  }
  std::string out = from_wide(text);
  // The conversion allocates the string and leaves it to the caller to free, so it is copied
  // first.
  LocalFree(text);
  return out;
}

std::string user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), 0x8, &token)) return "<no token>";
  alignas(8) unsigned char buf[256];
  DWORD len = 0;
  BOOL ok = GetTokenInformation(token, 1, buf, sizeof buf, &len);
  CloseHandle(token);
  if (!ok) return "<no user>";
  wchar_t* text = nullptr;
  // The buffer starts with a pointer to the SID, which lies further on in the same buffer; hence
  // the cast and the alignment of buf.
  if (!ConvertSidToStringSidW(*reinterpret_cast<void**>(buf), &text)) return "<no sid>";
  std::string out = from_wide(text);
  LocalFree(text);
  return out;
}

int child_main(const std::vector<std::string>& args) {
  const std::string mode = args.empty() ? "" : args[0];
  // A missing argument reads as an empty string, which atoi turns into 0.
  auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
  if (mode == "args") {
    // The brackets make empty arguments and blanks at either end visible.
    for (size_t i = 1; i < args.size(); ++i) std::cout << "[" << args[i] << "]\n";
    return 0;
  }
  if (mode == "env") {
    std::cout << get_env(arg(1)).value_or("<unset>") << "\n"
              << std::filesystem::current_path().string() << "\n";
    return 0;
  }
  if (mode == "exit") return std::atoi(arg(1).c_str());
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg(1).c_str())));
    return 0;
  }
  // Runs until its input ends, so a parent that feeds it through a pipe must close that pipe
  // before waiting.
  if (mode == "cat") {
    std::string line;
    while (std::getline(std::cin, line)) std::cout << "got:" << line << "\n";
    return 0;
  }
  if (mode == "stderr") {
    std::cerr << arg(1);
    return 0;
  }
  if (mode == "chatter") {
    std::string block(1000, 'x');
    for (int i = 0; i < std::atoi(arg(1).c_str()); ++i) std::cout << block;
    return 0;
  }
  if (mode == "grandchild") {
    // Starts a long sleeper that inherits this child's output, tells its ID, then sleeps too.
    plat::Command cmd = child({"sleep", "20000"});
    // The sleeper holds the output pipe open even after this child has ended.
    cmd.out = plat::Stdio::inherit();
    auto p = plat::Process::start(cmd);
    if (!p) return 3;
    // endl flushes: the parent waits for this line while the child sleeps.
    std::cout << p->pid() << std::endl;
    // Destroying a Process ends its child; detaching lets the sleeper live on.
    p->detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg(1).c_str())));
    return 0;
  }
  if (mode == "tools") {
    // Starts a tool and a program the user keeps, tells their IDs, and waits to be ended.
    auto tool = plat::Process::start(child({"sleep", "20000"}));
    plat::Command keep = child({"sleep", "20000"});
    keep.keep = true;
    auto kept = plat::Process::start(keep);
    if (!tool || !kept) return 3;
    std::cout << tool->pid() << " " << kept->pid() << std::endl;
    kept->detach();
    std::this_thread::sleep_for(std::chrono::seconds(20));
    return 0;
  }
  if (mode == "hold-lock") {
    auto lock = plat::AcquireSingleInstance(arg(1));
    std::cout << (lock.first ? "first" : "second") << std::endl;
    std::this_thread::sleep_for(std::chrono::seconds(20));
    return 0;
  }
  if (mode == "alert") {
    // The length 12 counts 5 letters, the zero and 6 letters, so the zero stays inside the text.
    plat::Alert(arg(1), std::string("shown\0hidden", 12));
    return 0;
  }
  if (mode == "unprotect") {
    auto secret = plat::Unprotect(arg(1));
    std::cout << (secret ? "[" + *secret + "]" : std::string("<unreadable>"));
    return 0;
  }
  if (mode == "crash-exception") {
    if (!plat::SetCrashReport(arg(1))) return 3;
    // Nothing up to wmain catches this, so it ends the process as an unhandled exception.
    throw std::runtime_error("the contract's own failure");
  }
  if (mode == "crash-fault") {
    if (!plat::SetCrashReport(arg(1))) return 3;
    // Two more threads, whose stacks the report holds as well.
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 2; ++i) {
      waiters.emplace_back([] { std::this_thread::sleep_for(std::chrono::seconds(20)); });
    }
    // Gives both threads time to be running when the fault comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // volatile keeps the compiler from dropping the write through null.
    volatile int* p = nullptr;
    *p = 1;
    return 0;
  }
  std::cerr << "unknown child mode " << mode << "\n";
  return 99;
}

// The answer goes into the file named by --out and the result into the exit code, both dictated by
// the environment; an empty answer writes no file, and 2 means unusable flags.
int fake_pick_folder(const std::vector<std::string>& args) {
  std::string dir, title, button, owner, out;
  util::FlagSet flags;
  flags.add_string("dir", &dir, "");
  flags.add_string("title", &title, "");
  flags.add_string("button", &button, "");
  flags.add_string("owner", &owner, "");
  flags.add_string("out", &out, "");
  if (!flags.parse(args) || out.empty()) return 2;
  if (auto seen = get_env("QLMTEST_PICK_SEEN")) {
    write_file(*seen, dir + "|" + title + "|" + button + "|" + out);
  }
  if (get_env("QLMTEST_PICK_DISABLE_OWNER").value_or("") == "1" && !owner.empty()) {
    // What the dialog does to its owner while it is shown; a killed dialog leaves it so.
    static const Proc<BOOL(HWND, BOOL)> EnableWindow{user32, "EnableWindow"};
    HWND w = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::stoull(owner)));
    // EnableWindow returns 0 when the window was enabled before, so disabled.txt is written just
    // when this call disabled it. It lands beside the "seen" file: C:\t\seen.txt gives
    // C:\t\disabled.txt.
    if (w && EnableWindow(w, 0) == 0) {
      if (auto seen = get_env("QLMTEST_PICK_SEEN")) {
        write_file(seen->substr(0, seen->find_last_of('\\')) + "\\disabled.txt", owner);
      }
    }
  }
  std::string answer = get_env("QLMTEST_PICK_ANSWER").value_or("");
  int code = std::atoi(get_env("QLMTEST_PICK_EXIT").value_or("0").c_str());
  if (!answer.empty()) write_file(out, answer);
  return code;
}

}  // namespace qlm::contract

int wmain(int argc, wchar_t** argv) {
  // Children print their answers byte for byte: no line-end translation.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(qlm::plat::win::from_wide(argv[i]));
  std::string name = qlm::plat::ExecutablePath();
  // Without a separator find_last_of gives npos, and npos + 1 is 0, which keeps the whole name.
  name = name.substr(name.find_last_of("\\/") + 1);
  // A copy of this program under another name stands in for that program (a browser, the
  // shutdown program): it notes its arguments and ends.
  if (qlm::util::to_lower(name) != "plat_contract.exe") {
    if (auto log = qlm::contract::get_env("QLMTEST_BROWSER_LOG")) {
      std::string line = name;
      for (auto& a : args) line += "|" + a;
      auto f = qlm::plat::File::open(*log, qlm::plat::OpenMode::Append);
      if (f) (void)f->write_all(line + "\n");
    }
    // Checked after the log is written, so a refused call is logged too.
    if (auto refuse = qlm::contract::get_env("QLMTEST_STANDIN_REFUSE");
        refuse && !refuse->empty()) {
      std::cerr << *refuse << "\n";
      return 5;
    }
    return 0;
  }
  // Has to come before the argument checks, as the first argument here is a folder. Any mode but
  // "print" is the exit code.
  if (auto mode = qlm::contract::get_env("QLMTEST_PICKER_MODE"); mode && !mode->empty()) {
    // The program QLM_PICKER_CMD names: gets the start folder only.
    if (*mode == "print") {
      std::cout << "  " << (args.empty() ? "" : args[0]) << "\\picked  \nsecond line\n";
      return 0;
    }
    return std::atoi(mode->c_str());
  }
  if (!args.empty() && args[0] == "--pick-folder") {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (qlm::contract::get_env("QLMTEST_PICK_EXIT")) return qlm::contract::fake_pick_folder(rest);
    return qlm::plat::PickFolderHelper(rest);
  }
  if (!args.empty() && args[0] == "--child") {
    return qlm::contract::child_main(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
