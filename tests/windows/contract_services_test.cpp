// System services of the Windows platform layer: the registry places, protected secrets, the
// language, the single-instance mutex, another installed copy, the owner of a loopback
// connection, crash output and quit requests.
#include <csignal>
#include <thread>

#include "contract.h"
#include "plat/plat_internal.h"
#include "util/encoding.h"
#include "util/random.h"
#include "util/strings.h"

namespace qlm::contract {
namespace {

using namespace std::chrono_literals;
using namespace plat::win;

// Puts the system into a known state through the registry helpers or direct Windows calls, asks
// the platform layer for its view, and compares. The state is the current user's real registry,
// clipboard and environment, so the cases must not run side by side and need an account whose
// settings may be overwritten. Where the effect lies in another process, such as a held mutex, a
// crash report, a warning box or the shutdown program, a child or a renamed copy of this
// executable plays that part.
const Proc<LSTATUS(HKEY, const wchar_t*, DWORD, DWORD, HKEY*)> RegOpenKeyExW{advapi32,
                                                                             "RegOpenKeyExW", 1};
const Proc<LSTATUS(HKEY, const wchar_t*, DWORD, DWORD, const unsigned char*, DWORD)> RegSetValueExW{
    advapi32, "RegSetValueExW", 1};
const Proc<LSTATUS(HKEY)> RegCloseKey{advapi32, "RegCloseKey", 1};

constexpr const char* kInternet = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const char* kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Sets a value of any type under HKEY_CURRENT_USER (the key must exist).
void set_value(const std::string& key, const std::string& name, DWORD type,
               const std::string& bytes) {
  HKEY h = nullptr;
  // Writing and deleting a throwaway value settles that the key is there and writable, since
  // RegOpenKeyExW does not create keys.
  ASSERT_TRUE(regWriteString(hkey_current_user(), key, "qlm-contract-probe", "x"));
  ASSERT_TRUE(regDeleteValue(hkey_current_user(), key, "qlm-contract-probe"));
  ASSERT_EQ(RegOpenKeyExW(hkey_current_user(), to_wide(key)->c_str(), 0, 0x2, &h), 0);
  // The size is in bytes and, for text types, has to include the closing zero, which wide_bytes
  // adds.
  ASSERT_EQ(RegSetValueExW(h, to_wide(name)->c_str(), 0, type,
                           reinterpret_cast<const unsigned char*>(bytes.data()),
                           static_cast<DWORD>(bytes.size())),
            0);
  RegCloseKey(h);
}

// The bytes in memory order, which on Windows is the order REG_DWORD uses: 7 becomes 07 00 00 00.
std::string dword(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// UTF-16 bytes with the closing zero: "en-US" gives 6 units, 12 bytes. An empty string gives 2
// zero bytes, the mark that ends a REG_MULTI_SZ list.
std::string wide_bytes(const std::string& s) {
  std::wstring w = *to_wide(s);
  w.push_back(0);
  return std::string(reinterpret_cast<const char*>(w.data()), w.size() * 2);
}

TEST(WinRegistry, ReadsByTypeAndDeletesWhatIsNotThere) {
  const std::string key = "Software\\Quillmere\\ContractTest";
  ASSERT_TRUE(regWriteString(hkey_current_user(), key, "text", "v\xe1\xbb\x87t"));
  EXPECT_EQ(regReadString(hkey_current_user(), key, "text"), "v\xe1\xbb\x87t");
  set_value(key, "number", REG_DWORD, dword(7));
  EXPECT_EQ(regReadDWORD(hkey_current_user(), key, "number"), 7u);
  // The readers check the stored type and return nothing on a mismatch instead of converting.
  EXPECT_FALSE(regReadString(hkey_current_user(), key, "number"));  // a number is no text
  EXPECT_FALSE(regReadDWORD(hkey_current_user(), key, "text"));
  // Two strings of 12 bytes each and the 2-byte end mark; the mark must not come back as a third,
  // empty entry.
  set_value(key, "list", REG_MULTI_SZ, wide_bytes("en-US") + wide_bytes("vi-VN") + wide_bytes(""));
  EXPECT_EQ(regReadMulti(hkey_current_user(), key, "list"),
            (std::vector<std::string>{"en-US", "vi-VN"}));
  EXPECT_FALSE(regReadString(hkey_current_user(), key, "missing"));
  EXPECT_FALSE(regReadString(hkey_current_user(), key + "\\NoSuchKey", "text"));
  // Deleting succeeds when the value or even its key is absent, so callers can clear without
  // looking first.
  EXPECT_TRUE(regDeleteValue(hkey_current_user(), key, "missing"));
  EXPECT_TRUE(regDeleteValue(hkey_current_user(), key + "\\NoSuchKey", "text"));
  for (auto name : {"text", "number", "list"}) {
    EXPECT_TRUE(regDeleteValue(hkey_current_user(), key, name));
  }
  // A zero inside the key name would cut it short and write to another key, so it is refused.
  EXPECT_FALSE(regWriteString(hkey_current_user(), key, std::string("a\0b", 3), "x"));
}

TEST(WinServices, AutostartThroughTheRunKey) {
  // Also clears what an earlier run may have left, which the next check depends on.
  ASSERT_TRUE(plat::SetAutostart(false, "", ""));  // nothing there: still success
  EXPECT_FALSE(plat::AutostartEnabled());
  ASSERT_TRUE(plat::SetAutostart(true, "C:\\Program Files\\Quillmere\\qlm.exe", "--minimized"));
  EXPECT_TRUE(plat::AutostartEnabled());
  // The path is quoted because Windows would otherwise split it at its blanks; with no arguments,
  // as below, no blank follows the closing quote.
  EXPECT_EQ(regReadString(hkey_current_user(), kRun, "Quillmere"),
            "\"C:\\Program Files\\Quillmere\\qlm.exe\" --minimized");
  ASSERT_TRUE(plat::SetAutostart(true, "C:\\q.exe", ""));
  EXPECT_EQ(regReadString(hkey_current_user(), kRun, "Quillmere"), "\"C:\\q.exe\"");
  ASSERT_TRUE(plat::SetAutostart(false, "", ""));
  EXPECT_FALSE(plat::AutostartEnabled());
  ASSERT_TRUE(regWriteString(hkey_current_user(), kRun, "Quillmere", ""));
  EXPECT_FALSE(plat::AutostartEnabled());  // an empty command does not count
  ASSERT_TRUE(plat::SetAutostart(false, "", ""));
}

TEST(WinServices, SystemProxyFromTheInternetSettings) {
  // The first three fields are what the registry holds, the rest what SystemProxy must make of it.
  struct Case {
    uint32_t enable;
    std::string server, override;
    std::string http, https, socks;
    std::vector<std::string> bypass;
  };
  const Case cases[] = {
      {1, "proxy.local:8080", "", "proxy.local:8080", "proxy.local:8080", "", {}},
      {1, " http://proxy.local:3128 ", "", "proxy.local:3128", "proxy.local:3128", "", {}},
      {1, "HTTP=http://h:1;https=s:2;socks=k:3;ftp=f:4", "", "h:1", "s:2", "k:3", {}},
      {1, "http=a:1;http=b:2;junk", "", "b:2", "", "", {}},
      {1, "p:1", "*.local;;<local>; ", "p:1", "p:1", "", {"*.local", "<local>"}},
      {0, "p:1", "*.local", "", "", "", {}},
      {1, "   ", "", "", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    set_value(kInternet, "ProxyEnable", REG_DWORD, dword(c.enable));
    ASSERT_TRUE(regWriteString(hkey_current_user(), kInternet, "ProxyServer", c.server));
    // An empty override stands for a value that is absent, not one that is blank.
    if (c.override.empty()) {
      ASSERT_TRUE(regDeleteValue(hkey_current_user(), kInternet, "ProxyOverride"));
    } else {
      ASSERT_TRUE(regWriteString(hkey_current_user(), kInternet, "ProxyOverride", c.override));
    }
    auto p = plat::SystemProxy();
    EXPECT_EQ(p.http, c.http);
    EXPECT_EQ(p.https, c.https);
    EXPECT_EQ(p.socks, c.socks);
    EXPECT_EQ(p.bypass, c.bypass);
    // enabled follows from the addresses found, not from ProxyEnable alone: the last row has 1 but
    // a blank server, so it is false.
    EXPECT_EQ(p.enabled, !c.http.empty() || !c.https.empty() || !c.socks.empty());
  }
  // Leaves the user's proxy switched off for whatever runs next.
  set_value(kInternet, "ProxyEnable", REG_DWORD, dword(0));
  EXPECT_FALSE(plat::SystemProxy().enabled);
}

TEST(WinServices, ProtectedSecretsRoundTrip) {
  // Covers line ends, a zero byte inside the text and a length well beyond a password's.
  for (std::string secret : {std::string("hunter2"), std::string("Authorization: Bearer x\r\n"),
                             std::string("z\0ro", 4), std::string(5000, 's')}) {
    std::string stored = plat::Protect(secret);
    ASSERT_TRUE(stored.starts_with("dpapi:")) << stored;
    // The start of the secret must not be readable in the stored text.
    EXPECT_EQ(stored.find(secret.substr(0, 4)), std::string::npos);
    EXPECT_EQ(plat::Unprotect(stored), secret);
  }
  // An empty secret stays empty with no prefix, so "nothing stored" needs no special form.
  EXPECT_EQ(plat::Protect(""), "");
  EXPECT_EQ(plat::Unprotect(""), "");
  // The b64: form is mere encoding and is still read; text with neither prefix is refused below.
  EXPECT_EQ(plat::Unprotect("b64:" + util::base64_encode("plain")), "plain");
  EXPECT_FALSE(plat::Unprotect("dpapi:"));
  // Two different failures: this is not base64 at all, while the next line decodes well but is not
  // protected data.
  EXPECT_FALSE(plat::Unprotect("dpapi:!!!"));
  EXPECT_FALSE(plat::Unprotect("dpapi:" + util::base64_encode("not protected bytes")));
  EXPECT_FALSE(plat::Unprotect("secret"));
  std::string stored = plat::Protect("hunter2");
  // 6 is the length of "dpapi:"; the raw bytes are halved below to make a damaged secret that is
  // still valid base64.
  auto raw = util::base64_decode(stored.substr(6));
  ASSERT_TRUE(raw);
  // Another process of the same user reads it back.
  util::Context ctx;
  auto other = plat::Run(ctx.with_timeout(20s), child({"unprotect", stored}));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->out, "[hunter2]");
  // A damaged text cannot be read back.
  EXPECT_FALSE(plat::Unprotect("dpapi:" + util::base64_encode(raw->substr(0, raw->size() / 2))));
}

TEST(WinServices, LanguageFromTheProgramsOwnValueThenTheSystem) {
  const char* key = "Software\\Quillmere";
  ASSERT_TRUE(regDeleteValue(hkey_current_user(), key, "Language"));
  EXPECT_FALSE(plat::LanguageChosen());
  // Taken while no value is set, this is the system's own answer, and serves as the expected
  // result for "fr" below.
  std::string system = plat::SystemLanguage();
  EXPECT_TRUE(system == "en" || system == "vi") << system;
  struct Case {
    std::string value;
    bool chosen;
    std::string language;
  };
  // Blanks and letter case do not matter. A language the program does not have counts as not
  // chosen and falls back to the system's.
  const Case cases[] = {{"EN ", true, "en"}, {" vi", true, "vi"}, {"fr", false, system}};
  for (const auto& c : cases) {
    ASSERT_TRUE(regWriteString(hkey_current_user(), key, "Language", c.value));
    EXPECT_EQ(plat::LanguageChosen(), c.chosen) << c.value;
    EXPECT_EQ(plat::SystemLanguage(), c.language) << c.value;
  }
  ASSERT_TRUE(regDeleteValue(hkey_current_user(), key, "Language"));
}

TEST(WinInstance, TheMutexRefusesASecondHolderOfTheSameFolder) {
  TempDir tmp;
  std::string dir = tmp.file("Data");
  auto first = plat::AcquireSingleInstance(dir);
  ASSERT_TRUE(first.first);
  // Letter case, slashes, a trailing separator and . or .. elements name the same folder.
  std::string upper = util::to_lower(dir);
  // upper holds the lower-case path with forward slashes, so C:\T\Data becomes c:/t/data.
  std::replace(upper.begin(), upper.end(), '\\', '/');
  for (const std::string& same : {upper + "/", dir + "\\.\\", dir + "\\sub\\..", upper + "//"}) {
    // first still holds the mutex here, so a spelling taken for another folder would wrongly
    // succeed.
    auto second = plat::AcquireSingleInstance(same);
    EXPECT_FALSE(second.first) << same;
    second.release();
  }
  // A longer name that merely starts with the same path is another folder.
  auto other = plat::AcquireSingleInstance(dir + "2");
  EXPECT_TRUE(other.first);
  other.release();

  // Another process holding it.
  first.release();
  first.release();  // safe more than once
  plat::Command cmd = child({"hold-lock", dir});
  cmd.out = plat::Stdio::pipe();
  auto p = plat::Process::start(cmd);
  ASSERT_TRUE(p);
  std::string line;
  char c;
  // Waiting for the line makes sure the child has tried for the mutex before this process does.
  while (line.find('\n') == std::string::npos) {
    auto n = p->read_out(&c, 1);
    ASSERT_TRUE(n && *n == 1);
    line += c;
  }
  EXPECT_EQ(util::trim(line), "first");
  auto refused = plat::AcquireSingleInstance(dir);
  EXPECT_FALSE(refused.first);
  p->kill();
  ASSERT_TRUE(p->wait());
  // Windows frees the mutex when its killed holder is gone, which may take a moment. Each attempt
  // notes its result and then releases, so that the next attempt does not meet this one's hold.
  EXPECT_TRUE(eventually([&] {
    auto again = plat::AcquireSingleInstance(dir);
    bool firstAgain = again.first;
    again.release();
    return firstAgain;
  }));

  // A path that cannot be named still lets the program run.
  auto odd = plat::AcquireSingleInstance(std::string("a\0b", 3));
  EXPECT_TRUE(odd.first);
  odd.release();
}

const Proc<BOOL(const wchar_t*, const wchar_t*, void*)> CreateHardLinkW{kernel32,
                                                                        "CreateHardLinkW"};

TEST(WinInstance, OtherCopyInTheUsualPlaces) {
  TempDir tmp;
  ScopedEnv env;
  // The variable names a folder to look in, so it has to be out of the way while the usual places
  // are tested.
  env.unset("QLM_OTHER_INSTALL");
  const std::string uninstallKey =
      "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillmere";
  // A blank record counts as none, and the search moves on to LocalAppData.
  ASSERT_TRUE(regWriteString(hkey_current_user(), uninstallKey, "InstallLocation", "   "));
  env.set("LocalAppData", tmp.file("lad"));
  EXPECT_FALSE(plat::FindOtherCopy());
  std::string place = tmp.file("lad\\Programs\\Quillmere");
  ASSERT_TRUE(plat::MakeDirs(place, 0755));
  // The files are looked for but not run, so two bytes are enough.
  write_file(place + "\\qlm.exe", "MZ");
  auto c = plat::FindOtherCopy();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->dir, place);
  EXPECT_EQ(c->exe, place + "\\qlm.exe");
  EXPECT_EQ(c->uninstaller, "");
  auto r = c->Remove();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "the other copy has no uninstaller");
  write_file(place + "\\uninstall.exe", "MZ");
  EXPECT_EQ(plat::FindOtherCopy()->uninstaller, place + "\\uninstall.exe");

  // The installer's own record comes first.
  std::string recorded = tmp.file("recorded");
  ASSERT_TRUE(plat::MakeDirs(recorded, 0755));
  write_file(recorded + "\\qlm.exe", "MZ");
  ASSERT_TRUE(
      regWriteString(hkey_current_user(), uninstallKey, "InstallLocation", " " + recorded + " "));
  // The copy under LocalAppData is still there, so this shows the order of the places and the
  // trimming of the recorded path.
  EXPECT_EQ(plat::FindOtherCopy()->dir, recorded);

  // QLM_OTHER_INSTALL names a folder with files without extensions. It is beside this program,
  // on the same drive, so that a second name of this program's file can be made there.
  std::string exeDir = self().substr(0, self().find_last_of('\\'));
  // The random part keeps this run clear of folders left by earlier ones.
  std::string given = exeDir + "\\qlm-contract-copy-" + util::randomToken(4);
  ASSERT_TRUE(plat::MakeDirs(given + "\\qlm", 0755));
  env.set("QLM_OTHER_INSTALL", given);
  EXPECT_FALSE(plat::FindOtherCopy());  // a folder named qlm is no program
  // Frees the name qlm for the hard link made further down.
  ASSERT_TRUE(plat::RemoveFile(given + "\\qlm"));
  // The running program itself, reached through another name of the same file, is no other copy.
  ASSERT_TRUE(plat::MakeDirs(given + "\\other", 0755));
  write_file(given + "\\other\\qlm", "MZ");
  write_file(given + "\\other\\uninstall", "MZ");
  env.set("QLM_OTHER_INSTALL", given + "\\other");
  c = plat::FindOtherCopy();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->exe, given + "\\other\\qlm");
  EXPECT_EQ(c->uninstaller, given + "\\other\\uninstall");
  // A link to a running program cannot be removed while it runs: the run script clears these.
  ASSERT_TRUE(CreateHardLinkW(to_wide(given + "\\qlm")->c_str(), to_wide(self())->c_str(), nullptr))
      << error_text(last_error());
  env.set("QLM_OTHER_INSTALL", given);
  // The link has another path but is the same file as the running program, so comparing paths
  // would not be enough to rule it out.
  EXPECT_FALSE(plat::FindOtherCopy());
  ASSERT_TRUE(regDeleteValue(hkey_current_user(), uninstallKey, "InstallLocation"));
}

TEST(WinServices, CrashOutputNamesTheFailure) {
  TempDir tmp;
  struct Case {
    const char* mode;
    const char* text;
  };
  // Each child mode with the words its report must contain.
  const Case cases[] = {{"crash-exception", "unhandled exception: the contract's own failure"},
                        {"crash-fault", "exception 0xC0000005 (access violation)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string report = tmp.file(std::string(c.mode) + ".log");
    plat::Command cmd = child({c.mode, report});
    cmd.err = plat::Stdio::file(tmp.file("stderr.txt"));
    auto p = plat::Process::start(cmd);
    ASSERT_TRUE(p);
    auto st = p->wait();
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->success());
    std::string text = read_file(report);
    EXPECT_NE(text.find("Quillmere ended with a failure of the program: "), std::string::npos)
        << text;
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_NE(text.find("call stack of the failing thread "), std::string::npos) << text;
    // Each frame by its module and offset; the other threads' stacks too.
    EXPECT_NE(text.find(".exe+0x"), std::string::npos) << text;
    // The crash-fault mode alone starts two more threads.
    if (std::string(c.mode) == "crash-fault") {
      size_t others = 0;
      // The failing thread's heading reads "call stack of the failing thread ", which this search
      // does not match, so the count holds the other threads only.
      for (size_t at = text.find("call stack of thread "); at != std::string::npos;
           at = text.find("call stack of thread ", at + 1)) {
        ++others;
      }
      // At least two, since the process may have further threads besides the waiters.
      EXPECT_GE(others, 2u) << text;
    }
    // The failure is told on standard error as well as in the report.
    EXPECT_NE(read_file(tmp.file("stderr.txt")).find(c.text), std::string::npos);
    std::string list = access_list(report);
    EXPECT_EQ(list.find(";;;WD)"), std::string::npos) << list;
  }
  // A report that cannot be created is told at once, not at the crash.
  EXPECT_FALSE(plat::SetCrashReport(tmp.file("no\\such\\crash.log")));
}

const Proc<BOOL(const wchar_t*, const wchar_t*, BOOL)> CopyFileW{kernel32, "CopyFileW"};

// The shutdown program is a stand-in found through WINDIR: nothing is shut down.
TEST(WinServices, ShutdownRunsTheSystemProgramHiddenAndReportsItsRefusal) {
  TempDir tmp;
  ScopedEnv env;
  env.set("WINDIR", tmp.path());
  env.set("QLMTEST_BROWSER_LOG", tmp.file("calls.log"));
  ASSERT_TRUE(plat::MakeDirs(tmp.file("System32"), 0755));
  // The copy's name is not plat_contract.exe, so its wmain logs the arguments and ends without
  // running tests.
  ASSERT_TRUE(
      CopyFileW(to_wide(self())->c_str(), to_wide(tmp.file("System32\\shutdown.exe"))->c_str(), 0));
  ASSERT_TRUE(plat::Shutdown(90));
  ASSERT_TRUE(plat::AbortShutdown());
  // Both calls append to one log, so their order is checked too. The delay of 90 arrives as the
  // argument after /t.
  EXPECT_EQ(read_file(tmp.file("calls.log")),
            "shutdown.exe|/s|/t|90|/c|Quillmere\nshutdown.exe|/a\n");
  env.set("QLMTEST_STANDIN_REFUSE", "A shutdown is already in progress.");
  auto r = plat::AbortShutdown();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg,
            "shutdown.exe failed: exit status 5: A shutdown is already in progress.");
}

const Proc<BOOL()> EmptyClipboard{user32, "EmptyClipboard"};
const Proc<HANDLE(UINT, HANDLE)> SetClipboardData{user32, "SetClipboardData"};
const Proc<BOOL(HWND)> OpenClipboardT{user32, "OpenClipboard"};
const Proc<BOOL()> CloseClipboardT{user32, "CloseClipboard"};
const Proc<HANDLE(UINT, std::size_t)> GlobalAlloc{kernel32, "GlobalAlloc"};
const Proc<void*(HANDLE)> GlobalLockT{kernel32, "GlobalLock"};
const Proc<BOOL(HANDLE)> GlobalUnlockT{kernel32, "GlobalUnlock"};

void set_clipboard(const std::wstring& text) {
  ASSERT_TRUE(OpenClipboardT(nullptr));
  EmptyClipboard();
  if (!text.empty()) {
    // One unit more than the text, for the closing zero; the size is in bytes.
    HANDLE mem = GlobalAlloc(0x2 /* movable */, (text.size() + 1) * sizeof(wchar_t));
    ASSERT_NE(mem, nullptr);
    auto* p = static_cast<wchar_t*>(GlobalLockT(mem));
    std::copy(text.begin(), text.end(), p);
    p[text.size()] = 0;
    GlobalUnlockT(mem);
    // Once this succeeds the system owns the memory, so it is not freed here. 13 is the format for
    // UTF-16 text.
    ASSERT_NE(SetClipboardData(13, mem), nullptr);
  }
  CloseClipboardT();
}

TEST(WinServices, ClipboardTextAndItsChanges) {
  uint32_t before = plat::ClipboardSeq();
  set_clipboard(L"https://127.0.0.1/file.zip");
  EXPECT_NE(plat::ClipboardSeq(), before);
  EXPECT_EQ(plat::ClipboardRead(), "https://127.0.0.1/file.zip");
  // The read is cut at 8192 UTF-16 units, not bytes: each of these letters takes 3 bytes in UTF-8,
  // so 24576 bytes come back.
  set_clipboard(std::wstring(20000, L'\x1ec7'));  // a Vietnamese letter, one unit each
  auto long_text = plat::ClipboardRead();
  ASSERT_TRUE(long_text);
  EXPECT_EQ(*to_wide(*long_text), std::wstring(8192, L'\x1ec7'));
  set_clipboard(L"");
  // A clipboard without text gives no value, not an empty string.
  EXPECT_FALSE(plat::ClipboardRead());
}

const Proc<HWND(const wchar_t*, const wchar_t*)> FindWindowW{user32, "FindWindowW"};

// The warning box blocks until someone closes it: a child shows it and is ended once it is up.
TEST(WinServices, AlertShowsAWarningBoxWithItsTitle) {
  // The random part keeps the search from finding a box of another run.
  const std::string title = "Quillmere contract " + util::randomToken(3);
  auto p = plat::Process::start(child({"alert", title}));
  ASSERT_TRUE(p);
  EXPECT_TRUE(eventually([&] { return FindWindowW(nullptr, to_wide(title)->c_str()) != nullptr; }))
      << "no box titled " << title;
  EXPECT_TRUE(process_alive(p->pid()));  // still waiting for the user
  p->kill();
  EXPECT_TRUE(p->wait());
}

TEST(WinServices, QuitRequestsReachTheWait) {
  // Must come before the first raise, as the default action of SIGINT would end the test program.
  plat::CatchQuitSignals();
  util::Context ctx;
  std::raise(SIGINT);
  EXPECT_TRUE(plat::WaitForQuitSignal(ctx.with_timeout(5s)));
  std::raise(SIGTERM);
  EXPECT_TRUE(plat::WaitForQuitSignal(ctx.with_timeout(5s)));
  auto start = std::chrono::steady_clock::now();
  // Each request is used up by the wait that saw it, so with none pending this wait runs into its
  // time limit.
  EXPECT_FALSE(plat::WaitForQuitSignal(ctx.with_timeout(200ms)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace qlm::contract
