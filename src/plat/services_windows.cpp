// Windows implementation of the system services: start with Windows through the Run key, the
// user's proxy settings, data protection of stored secrets, the clipboard, shutdown.exe, the
// interface language, the warning box and the parent's console; the single-instance mutex and
// another installed copy; the owner of a loopback connection; crash output and quit requests.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "plat/plat.h"
#include "plat/plat_internal.h"
#include "plat/plat_windows.h"
#include "util/encoding.h"
#include "util/strings.h"

namespace qlm::plat {

using namespace win;

namespace {

// The byte range that both data protection calls take and give. As input it only points at memory
// of the caller; as output the system allocates pbData, and the code below copies it and gives it
// back with LocalFree.
struct DATA_BLOB {
  DWORD cbData;
  unsigned char* pbData;
};

// The function types here are written by hand, so the compiler cannot check them against the
// system: the order and width of each parameter must match the Windows API.
const Proc<BOOL(DATA_BLOB*, const wchar_t*, DATA_BLOB*, void*, void*, DWORD, DATA_BLOB*)>
    CryptProtectData{crypt32, "CryptProtectData"};
const Proc<BOOL(DATA_BLOB*, wchar_t**, DATA_BLOB*, void*, void*, DWORD, DATA_BLOB*)>
    CryptUnprotectData{crypt32, "CryptUnprotectData"};
const Proc<DWORD()> GetClipboardSequenceNumber{user32, "GetClipboardSequenceNumber"};
const Proc<BOOL(UINT)> IsClipboardFormatAvailable{user32, "IsClipboardFormatAvailable"};
const Proc<BOOL(HWND)> OpenClipboard{user32, "OpenClipboard"};
const Proc<BOOL()> CloseClipboard{user32, "CloseClipboard"};
const Proc<HANDLE(UINT)> GetClipboardData{user32, "GetClipboardData"};
const Proc<void*(HANDLE)> GlobalLock{kernel32, "GlobalLock"};
const Proc<BOOL(HANDLE)> GlobalUnlock{kernel32, "GlobalUnlock"};
const Proc<std::size_t(HANDLE)> GlobalSize{kernel32, "GlobalSize"};
const Proc<int(int, void**)> GetKeyboardLayoutList{user32, "GetKeyboardLayoutList"};
const Proc<int(HWND, const wchar_t*, const wchar_t*, UINT)> MessageBoxW{user32, "MessageBoxW"};
const Proc<WORD()> GetUserDefaultUILanguage{kernel32, "GetUserDefaultUILanguage"};
const Proc<int(wchar_t*, int)> GetUserDefaultLocaleName{kernel32, "GetUserDefaultLocaleName"};
const Proc<LONG(DWORD)> GetUserGeoID{kernel32, "GetUserGeoID"};
const Proc<UINT()> GetACP{kernel32, "GetACP"};
const Proc<HANDLE(DWORD)> GetStdHandle{kernel32, "GetStdHandle", invalid_handle()};
const Proc<BOOL(DWORD)> AttachConsole{kernel32, "AttachConsole"};
const Proc<HANDLE(SECURITY_ATTRIBUTES*, BOOL, const wchar_t*)> CreateMutexW{kernel32,
                                                                            "CreateMutexW"};
const Proc<LONG(void**, const wchar_t*, const wchar_t*, DWORD)> BCryptOpenAlgorithmProvider{
    bcrypt, "BCryptOpenAlgorithmProvider", -1};
const Proc<LONG(void*, void**, unsigned char*, DWORD, unsigned char*, DWORD, DWORD)>
    BCryptCreateHash{bcrypt, "BCryptCreateHash", -1};
const Proc<LONG(void*, const unsigned char*, DWORD, DWORD)> BCryptHashData{bcrypt, "BCryptHashData",
                                                                           -1};
const Proc<LONG(void*, unsigned char*, DWORD, DWORD)> BCryptFinishHash{bcrypt, "BCryptFinishHash",
                                                                       -1};
const Proc<LONG(void*)> BCryptDestroyHash{bcrypt, "BCryptDestroyHash", -1};
const Proc<LONG(void*, DWORD)> BCryptCloseAlgorithmProvider{bcrypt, "BCryptCloseAlgorithmProvider",
                                                            -1};
const Proc<DWORD(void*, DWORD*, BOOL, DWORD, int, DWORD)> GetExtendedTcpTable{
    iphlpapi, "GetExtendedTcpTable", ERROR_PROC_NOT_FOUND};
const Proc<DWORD(void*)> GetLengthSid{advapi32, "GetLengthSid"};
const Proc<BOOL(HANDLE, void*)> GetFileInformationByHandle{kernel32, "GetFileInformationByHandle"};
const Proc<BOOL(HANDLE, const void*, DWORD, DWORD*, void*)> WriteFileRaw{kernel32, "WriteFile"};
using ExceptionFilter = LONG (*)(void* pointers);
const Proc<ExceptionFilter(ExceptionFilter)> SetUnhandledExceptionFilterRaw{
    kernel32, "SetUnhandledExceptionFilter"};
const Proc<void(void*)> RtlCaptureContext{kernel32, "RtlCaptureContext"};
const Proc<void*(uint64_t, uint64_t*, void*)> RtlLookupFunctionEntry{kernel32,
                                                                     "RtlLookupFunctionEntry"};
const Proc<void*(DWORD, uint64_t, uint64_t, void*, void*, void**, uint64_t*, void*)>
    RtlVirtualUnwind{kernel32, "RtlVirtualUnwind"};
const Proc<HANDLE(DWORD, DWORD)> CreateToolhelp32Snapshot{kernel32, "CreateToolhelp32Snapshot",
                                                          invalid_handle()};
// Filled in by the system, so the order and the four-byte width of the fields are fixed: seven of
// them make 28 bytes, the number that goes into size before the first call.
struct ThreadEntry {
  DWORD size, usage, threadId, ownerProcessId;
  LONG basePriority, deltaPriority;
  DWORD flags;
};
const Proc<BOOL(HANDLE, ThreadEntry*)> Thread32First{kernel32, "Thread32First"};
const Proc<BOOL(HANDLE, ThreadEntry*)> Thread32Next{kernel32, "Thread32Next"};
const Proc<HANDLE(DWORD, BOOL, DWORD)> OpenThread{kernel32, "OpenThread"};
const Proc<DWORD(HANDLE)> SuspendThread{kernel32, "SuspendThread", static_cast<DWORD>(-1)};
const Proc<DWORD(HANDLE)> ResumeThread{kernel32, "ResumeThread", static_cast<DWORD>(-1)};
const Proc<BOOL(HANDLE, void*)> GetThreadContext{kernel32, "GetThreadContext"};
const Proc<DWORD()> GetCurrentThreadId{kernel32, "GetCurrentThreadId"};
const Proc<BOOL(DWORD, const wchar_t*, HMODULE*)> GetModuleHandleExW{kernel32,
                                                                     "GetModuleHandleExW"};
const Proc<DWORD(HMODULE, wchar_t*, DWORD)> GetModuleFileNameW{kernel32, "GetModuleFileNameW"};
const Proc<BOOL(BOOL (*)(DWORD), BOOL)> SetConsoleCtrlHandler{kernel32, "SetConsoleCtrlHandler"};

// This key and the other registry keys are opened under the current user's hive, so autostart,
// proxy and language are per user and writing them needs no administrator rights.
constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kRunValue = "Quillmere";
constexpr const char* kOwnKey = "Software\\Quillmere";
constexpr const char* kInternetKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// With this flag data protection fails instead of showing a prompt, so a call from a background
// thread cannot hang on a dialog.
constexpr DWORD kUiForbidden = 1;  // CRYPTPROTECT_UI_FORBIDDEN
constexpr UINT kUnicodeText = 13;  // CF_UNICODETEXT

std::string drop_scheme(std::string v) {
  v = util::trim(v);
  auto p = v.find("://");
  if (p != std::string::npos) v = v.substr(p + 3);
  return v;
}

// Keeps empty pieces: "a;;b" gives "a", "" and "b", and an empty text gives one empty piece.
// Callers therefore have to skip empty entries themselves.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t end = s.find(sep, pos);
    out.push_back(s.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) return out;
    pos = end + 1;
  }
}

}  // namespace

// ---- Autostart -------------------------------------------------------------------------------

Result<> SetAutostart(bool on, const std::string& executable, const std::string& arguments) {
  // Switching off removes just this program's value; the Run key is shared with other programs and
  // stays.
  if (!on) return regDeleteValue(hkey_current_user(), kRunKey, kRunValue);
  // The quotes keep a path with blanks together as one program name: C:\My Apps\qlm.exe with the
  // argument -x is stored as "C:\My Apps\qlm.exe" -x. The arguments stay outside the quotes and
  // are taken as they are.
  std::string line = "\"" + executable + "\"";
  if (!arguments.empty()) line += " " + arguments;
  return regWriteString(hkey_current_user(), kRunKey, kRunValue, line);
}

// Tells only that a non-empty value exists; the path in it is not compared with the running
// program.
bool AutostartEnabled() {
  auto v = regReadString(hkey_current_user(), kRunKey, kRunValue);
  return v && !v->empty();
}

// ---- Proxy -------------------------------------------------------------------------------------

ProxyInfo SystemProxy() {
  // The result is filled in step by step, but each early return gives a default ProxyInfo, so a
  // caller never sees half-read settings.
  ProxyInfo p;
  auto enabled = regReadDWORD(hkey_current_user(), kInternetKey, "ProxyEnable");
  if (!enabled || *enabled == 0) return {};
  auto server = regReadString(hkey_current_user(), kInternetKey, "ProxyServer");
  if (!server || util::trim(*server).empty()) return {};
  // ProxyServer has two forms. Without "=" it is one address for http and https, and socks stays
  // empty; with "=" it is a list such as "http=a:80;https=b:81;socks=c:1080".
  if (server->find('=') == std::string::npos) {
    p.http = p.https = drop_scheme(*server);
  } else {
    for (const auto& entry : split(*server, ';')) {
      std::string e = util::trim(entry);
      auto eq = e.find('=');
      // Pieces without "=" inside a list are skipped, which also covers the empty piece after a
      // trailing semicolon. Names other than the three below, such as ftp, are read but have no
      // effect.
      if (eq == std::string::npos) continue;
      std::string name = util::to_lower(util::trim(e.substr(0, eq)));
      std::string value = drop_scheme(e.substr(eq + 1));
      if (name == "http") p.http = value;
      if (name == "https") p.https = value;
      if (name == "socks") p.socks = value;
    }
  }
  // The bypass entries are passed on as written, wildcards included; only surrounding blanks and
  // empty entries are dropped.
  if (auto over = regReadString(hkey_current_user(), kInternetKey, "ProxyOverride")) {
    for (const auto& entry : split(*over, ';')) {
      std::string e = util::trim(entry);
      if (!e.empty()) p.bypass.push_back(e);
    }
  }
  // The switch in the registry alone is not enough: a list that names only ftp leaves all three
  // addresses empty, and then the bypass list is discarded as well.
  p.enabled = !p.http.empty() || !p.https.empty() || !p.socks.empty();
  if (!p.enabled) return {};
  return p;
}

// ---- Protected secrets ---------------------------------------------------------------------

std::string protect_native(std::string_view secret) {
  // The API declares its input pointer as writable though it only reads from it, hence the
  // const_cast. The secret is not copied and must stay alive during the call.
  DATA_BLOB in{static_cast<DWORD>(secret.size()),
               reinterpret_cast<unsigned char*>(const_cast<char*>(secret.data()))};
  DATA_BLOB out{0, nullptr};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, kUiForbidden, &out)) return {};
  if (!out.pbData || out.cbData == 0) {
    if (out.pbData) LocalFree(out.pbData);
    return {};
  }
  // The bytes are copied before LocalFree, because the buffer belongs to the system's local heap
  // and not to the C++ heap.
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return "dpapi:" + util::base64_encode(bytes, util::B64::Std);
}

// Undoes protect_native. Values with another prefix, bad Base64, empty data and data that this
// user's keys do not open all give nullopt.
std::optional<std::string> unprotect_native(std::string_view stored) {
  if (!stored.starts_with("dpapi:")) return std::nullopt;
  // 6 is the length of "dpapi:"; the two must change together.
  auto bytes = util::base64_decode(stored.substr(6), util::B64::Std);
  if (!bytes || bytes->empty()) return std::nullopt;
  DATA_BLOB in{static_cast<DWORD>(bytes->size()), reinterpret_cast<unsigned char*>(bytes->data())};
  DATA_BLOB out{0, nullptr};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, kUiForbidden, &out)) {
    return std::nullopt;
  }
  // A successful call without a buffer stands for an empty secret, so it gives an empty string and
  // not nullopt, which callers would take for a failure.
  std::string secret = out.pbData
                           ? std::string(reinterpret_cast<const char*>(out.pbData), out.cbData)
                           : std::string();
  if (out.pbData) LocalFree(out.pbData);
  return secret;
}

// ---- Clipboard -------------------------------------------------------------------------------

uint32_t ClipboardSeq() { return static_cast<uint32_t>(GetClipboardSequenceNumber()); }

std::optional<std::string> ClipboardRead() {
  // The clipboard is opened for the calling thread: everything stays on this one.
  if (!IsClipboardFormatAvailable(kUnicodeText)) return std::nullopt;
  bool opened = false;
  // Another program may hold the clipboard for a moment. Five tries with 25 ms before each but the
  // first wait at most about 100 ms in sleeps, and the loop ends at the first success.
  for (int attempt = 0; attempt < 5 && !opened; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    opened = OpenClipboard(nullptr) != 0;
  }
  if (!opened) return std::nullopt;
  std::optional<std::string> out;
  // The handle still belongs to the clipboard, so it is not freed here, and the text must be
  // copied out before CloseClipboard, after which the handle may no longer be valid.
  if (HANDLE data = GetClipboardData(kUnicodeText)) {
    if (auto* p = static_cast<const wchar_t*>(GlobalLock(data))) {
      // GlobalSize counts bytes of the block, which may be larger than the text. With a 12-byte
      // block holding "hi" and a zero, units is 6 and the scan stops at n = 2.
      std::size_t size = GlobalSize(data);
      if (size >= 2) {
        // Bounds the scan twice: by the block, so that text without a final zero is not read past
        // its end, and by 8192 units, so that a huge clipboard is not converted whole.
        size_t units = std::min<size_t>(size / 2, 8192);
        size_t n = 0;
        while (n < units && p[n] != 0) ++n;
        out = from_wide(std::wstring_view(p, n));
      }
      GlobalUnlock(data);
    }
  }
  // Reached on every path after a successful open; an open clipboard would keep other programs
  // from using it.
  CloseClipboard();
  return out;
}

// ---- Shutdown ----------------------------------------------------------------------------------

namespace {

// Names the program by its full path when WINDIR is set, so that the search path has no say in
// which shutdown.exe runs. The bare name is used only when the variable is empty.
std::string shutdown_program() {
  std::string windir = win::env("WINDIR");
  if (windir.empty()) return "shutdown.exe";
  return join(join(windir, "System32"), "shutdown.exe");
}

}  // namespace

Result<> Shutdown(int64_t seconds) {
  // The program takes whole seconds, so nothing is rounded here; a negative notice means at once.
  if (seconds < 0) seconds = 0;
  return run_system_tool(shutdown_program(),
                         {"/s", "/t", std::to_string(seconds), "/c", "Quillmere"},
                         std::chrono::seconds(30));
}

Result<> AbortShutdown() {
  return run_system_tool(shutdown_program(), {"/a"}, std::chrono::seconds(30));
}

// ---- Language ----------------------------------------------------------------------------------

namespace {

// The language stored for this program, or an empty string. " VI " is read as "vi", while "fr"
// counts as no choice at all, so LanguageChosen and SystemLanguage agree on what a valid choice
// is.
std::string own_language() {
  auto v = regReadString(hkey_current_user(), kOwnKey, "Language");
  if (!v) return {};
  std::string l = util::to_lower(util::trim(*v));
  return (l == "vi" || l == "en") ? l : std::string();
}

}  // namespace

bool LanguageChosen() { return !own_language().empty(); }

// A stored choice wins, even "en" on a Vietnamese system. After it the system's settings are asked
// one by one and the first sign of Vietnamese decides; "en" is what remains when none is found.
std::string SystemLanguage() {
  if (std::string own = own_language(); !own.empty()) return own;
  constexpr unsigned kVietnamese = 0x2A;
  // The low ten bits of a language identifier are the primary language and the bits above are the
  // region, so 0x042A & 0x3FF gives 0x2A whatever the region is.
  if ((GetUserDefaultUILanguage() & 0x3FF) == kVietnamese) return "vi";
  wchar_t name[85];
  int n = GetUserDefaultLocaleName(name, 85);
  // The returned length includes the final zero: "vi-VN" gives n = 6 and the view covers 5
  // characters. A result of 0 is a failure and 1 an empty name, so both are passed over.
  if (n > 1 && util::to_lower(from_wide(std::wstring_view(name, n - 1))).starts_with("vi")) {
    return "vi";
  }
  if (GetUserGeoID(16) == 251) return "vi";
  if (auto langs = regReadMulti(hkey_current_user(), "Control Panel\\International\\User Profile",
                                "Languages")) {
    for (const auto& l : *langs) {
      std::string t = util::to_lower(l);
      // The hyphen is part of the test, so that "vi-VN" matches but a longer language code that
      // merely begins with these letters does not.
      if (t == "vi" || t.starts_with("vi-")) return "vi";
    }
  }
  void* layouts[32];
  int count = GetKeyboardLayoutList(32, layouts);
  if (count >= 1 && count <= 32) {
    for (int i = 0; i < count; ++i) {
      // The low part of a layout handle is its input language, so the same mask works as for the
      // interface language. One Vietnamese keyboard among several is enough.
      if ((reinterpret_cast<std::uintptr_t>(layouts[i]) & 0x3FF) == kVietnamese) return "vi";
    }
  }
  if (GetACP() == 1258) return "vi";
  return "en";
}

// ---- Messages and the console --------------------------------------------------------------

void Alert(const std::string& title, const std::string& text) {
  auto t = to_wide(title);
  auto x = to_wide(text);
  constexpr UINT kStyle = 0x0 | 0x30 | 0x10000;  // MB_OK, MB_ICONWARNING, MB_SETFOREGROUND
  // A text that could not be converted is passed as null, so the box still appears, with an empty
  // message or the system's default title. The call returns only after the user has closed the
  // box.
  MessageBoxW(nullptr, x ? x->c_str() : nullptr, t ? t->c_str() : nullptr, kStyle);
}

void AttachParentConsole() {
  HANDLE out = GetStdHandle(static_cast<DWORD>(-11));
  // Output that already has a destination, such as a redirection to a file or a pipe, is left
  // alone; attaching and reopening would send it to the console instead.
  if (valid(out)) return;
  // Must come before the reopening below, since CONOUT$ names the console the process is attached
  // to. Started without a parent console, the program simply goes on without one.
  if (!AttachConsole(static_cast<DWORD>(-1))) return;  // ATTACH_PARENT_PROCESS
  (void)_wfreopen(L"CONOUT$", L"w", stdout);
  (void)_wfreopen(L"CONOUT$", L"w", stderr);
}

// ---- Single instance -------------------------------------------------------------------------

namespace {

// The Windows lexical cleaning of a path: forward slashes become backslashes, repeated
// separators collapse, . goes, .. removes the element before it, no trailing separator except
// after a root.
std::string clean_windows(std::string p) {
  // Done first, so that the rest needs to look for one separator only. As a whole, "C:/a//b/../c/"
  // becomes "C:\a\c".
  std::replace(p.begin(), p.end(), '/', '\\');
  std::string root;
  size_t i = 0;
  if (p.size() >= 2 && p[1] == ':') {
    root = p.substr(0, 2);
    i = 2;
  } else if (p.starts_with("\\\\")) {
    // \\server\share is the root of a network path.
    size_t a = p.find('\\', 2);
    // A network path with no share, such as \\server, has no second separator: b stays npos, the
    // whole text becomes the root and no elements are left to clean.
    size_t b = a == std::string::npos ? std::string::npos : p.find('\\', a + 1);
    root = p.substr(0, b);
    i = b == std::string::npos ? p.size() : b;
  }
  // "C:\x" is rooted, but "C:x" is relative to the drive's current folder. The difference decides
  // below whether a leading .. can be dropped.
  bool rooted = i < p.size() && p[i] == '\\';
  std::vector<std::string> parts;
  while (i < p.size()) {
    size_t j = p.find('\\', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // An element is removed only if it is a real name. In a relative path "..\..\a" both leading
      // .. stay, because they point outside what the text can resolve; under a root they are
      // dropped, so "C:\..\a" is "C:\a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = root;
  if (rooted) out += "\\";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += "\\";
    out += parts[k];
  }
  // A relative path that cancels itself out, such as "a\..", and an empty path both mean the
  // current folder.
  if (out.empty()) out = ".";
  return out;
}

// Gives the 32 raw digest bytes, or nullopt when any step returns a status other than 0. The hash
// object is destroyed before its provider is closed, also when hashing fails.
std::optional<std::string> sha256(std::string_view data) {
  void* alg = nullptr;
  if (BCryptOpenAlgorithmProvider(&alg, L"SHA256", nullptr, 0) != 0) return std::nullopt;
  std::optional<std::string> out;
  void* hash = nullptr;
  if (BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) == 0) {
    std::string digest(32, '\0');
    if (BCryptHashData(hash, reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<DWORD>(data.size()), 0) == 0 &&
        BCryptFinishHash(hash, reinterpret_cast<unsigned char*>(digest.data()), 32, 0) == 0) {
      out = digest;
    }
    BCryptDestroyHash(hash);
  }
  BCryptCloseAlgorithmProvider(alg, 0);
  return out;
}

// The mutex name of a data folder: one name for every spelling that cleaning and case unify.
std::optional<std::string> instance_mutex_name(const std::string& dataDir) {
  // Cleaning comes before hashing because a single differing character changes the whole digest:
  // "C:/Data/" and "c:\data" must be the same text by then. The path is not looked up on disk, so
  // links to a folder count as other folders.
  auto digest = sha256(util::fold_case(clean_windows(dataDir)));
  if (!digest) return std::nullopt;
  // A mutex name may hold no backslash after its prefix, so the path itself cannot be used. Eight
  // digest bytes give 16 hex digits, and "Local\" limits the name to the user's session.
  return "Local\\Quillmere-" + util::hex_encode(digest->substr(0, 8));
}

}  // namespace

// The mutex serves only by existing: nobody waits on it or owns it. If its name or handle cannot
// be made, the caller is told it is first and gets a release that does nothing, so the program
// still starts.
InstanceLock AcquireSingleInstance(const std::string& dataDir) {
  InstanceLock lock{[] {}, true};
  if (dataDir.find('\0') != std::string::npos) return lock;
  auto name = instance_mutex_name(dataDir);
  if (!name) return lock;
  auto w = to_wide(*name);
  HANDLE h = CreateMutexW(nullptr, 0, w->c_str());
  // Read at once, before another call can change it: CreateMutexW also succeeds when the mutex
  // exists, and only this code tells the two cases apart.
  DWORD err = last_error();
  if (!h) return lock;
  if (err == ERROR_ALREADY_EXISTS) {
    // Closing this handle does not free the name, since the first instance still holds its own.
    // Keeping it open would make the name outlive that instance.
    CloseHandle(h);
    lock.first = false;
    return lock;
  }
  auto once = std::make_shared<std::once_flag>();
  // Copies of the function share one flag, so the handle is closed once however often release is
  // called. A second close could hit an unrelated handle that was given the same value. Without
  // any release, Windows closes it when the process ends.
  lock.release = [h, once] { std::call_once(*once, [h] { CloseHandle(h); }); };
  return lock;
}

// ---- Another installed copy ----------------------------------------------------------------

namespace {

// Identifies a file by volume serial number and the two halves of its index on that volume, so two
// paths to one file compare equal whatever their spelling.
struct FileId {
  DWORD volume = 0, high = 0, low = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::string& path) {
  auto w = file_path(path);
  if (!w) return std::nullopt;
  // Access 0 asks for attributes only, and sharing mode 7 allows others to read, write and delete,
  // so that the file of a running program can be opened too. 3 opens only what exists.
  HANDLE h = CreateFileW(w->c_str(), 0, 7, nullptr, 3, 0x02000000 /* backup semantics */, nullptr);
  if (!valid(h)) return std::nullopt;
  DWORD info[13] = {};  // BY_HANDLE_FILE_INFORMATION
  BOOL ok = GetFileInformationByHandle(h, info);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  // Counted in DWORDs: attributes at 0, three times of two each up to 6, volume at 7, size at 8
  // and 9, link count at 10, index at 11 and 12.
  return FileId{info[7], info[11], info[12]};
}

}  // namespace

// The folder comes from the uninstall entry or, failing that, from the usual per-user place. A
// found folder still counts only if the program file is in it and is not the one now running.
std::optional<OtherCopy> FindOtherCopy() {
  std::string dir, exeName = "qlm.exe", uninstallName = "uninstall.exe";
  if (auto loc = regReadString(hkey_current_user(),
                               "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillmere",
                               "InstallLocation");
      loc && !util::trim(*loc).empty()) {
    dir = util::trim(*loc);
  } else if (std::string lad = win::env("LocalAppData"); !lad.empty()) {
    dir = join(join(lad, "Programs"), "Quillmere");
  }
  // Replaces whatever was found above and switches to file names without .exe, the same names that
  // the Linux implementation looks for.
  if (std::string other = util::trim(win::env("QLM_OTHER_INSTALL")); !other.empty()) {
    dir = other;
    exeName = "qlm";
    uninstallName = "uninstall";
  }
  if (dir.empty()) return std::nullopt;
  std::string exe = join(dir, exeName);
  if (!is_file(exe)) return std::nullopt;
  std::string self = ExecutablePath();
  if (!self.empty()) {
    auto a = file_id(self);
    auto b = file_id(exe);
    // Only two identifiers that were both read can rule the copy out; if either is missing, it is
    // reported as another copy.
    if (a && b && *a == *b) return std::nullopt;
  }
  OtherCopy c;
  c.dir = dir;
  c.exe = exe;
  std::string un = join(dir, uninstallName);
  // Left unset when there is no such file, so the caller can tell a copy that has no uninstaller.
  if (is_file(un)) c.uninstaller = un;
  return c;
}

// ---- The owner of a loopback connection ----------------------------------------------------

namespace {

// An IPv4 address as the connection table keeps it: in network order, the first byte lowest in
// memory.
std::optional<uint32_t> ipv4(const std::string& text) {
  auto b = parseIPv4(text);
  if (!b) return std::nullopt;
  return static_cast<uint32_t>((*b)[0]) | static_cast<uint32_t>((*b)[1]) << 8 |
         static_cast<uint32_t>((*b)[2]) << 16 | static_cast<uint32_t>((*b)[3]) << 24;
}

// Swaps the two bytes into network order: port 8080 is 0x1F90 and becomes 0x901F.
DWORD net_port(uint16_t port) { return static_cast<DWORD>(((port & 0xFF) << 8) | (port >> 8)); }

// The user SID of a process's token, copied out; nothing when the token cannot be read.
std::optional<std::string> token_user(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, 0x8 /* TOKEN_QUERY */, &token)) return std::nullopt;
  // Room for the TOKEN_USER structure and the SID that follows it in the same buffer; a SID has at
  // most 68 bytes. The alignment is needed because the buffer starts with a pointer.
  alignas(8) unsigned char buf[256];
  DWORD len = 0;
  BOOL ok = GetTokenInformation(token, 1 /* TokenUser */, buf, sizeof buf, &len);
  CloseHandle(token);
  if (!ok) return std::nullopt;
  void* sid = *reinterpret_cast<void**>(buf);  // TOKEN_USER: the SID's address comes first
  DWORD n = sid ? GetLengthSid(sid) : 0;
  if (n == 0 || n > 68) return std::nullopt;
  // The SID lies inside buf, which ends with this function, so its bytes are copied rather than
  // its address returned.
  return std::string(static_cast<const char*>(sid), n);
}

}  // namespace

namespace win {

// Finds the process at the client's end of an IPv4 connection. Both ends of a loopback connection
// are listed, each with itself as local side, so the client must be matched as local and the
// server as remote; the other way round would name the server's process.
std::optional<DWORD> tcp_owner(const std::string& clientAddr, uint16_t clientPort,
                               const std::string& serverAddr, uint16_t serverPort) {
  auto client = ipv4(clientAddr);
  auto server = ipv4(serverAddr);
  if (!client || !server) return std::nullopt;
  std::vector<DWORD> table(4096);
  DWORD size = 0, rc = 0;
  // The table can grow between two calls. On a short buffer the call stores the needed size, and
  // 1024 extra DWORDs, about 170 rows, are added before the next try; after four tries the search
  // gives up.
  for (int attempt = 0; attempt < 4; ++attempt) {
    size = static_cast<DWORD>(table.size() * sizeof(DWORD));
    rc = GetExtendedTcpTable(table.data(), &size, 0, 2 /* AF_INET */, 4 /* OWNER_PID_CONNECTIONS */,
                             0);
    if (rc != ERROR_INSUFFICIENT_BUFFER) break;
    table.resize(size / sizeof(DWORD) + 1024);
  }
  if (rc != 0 || size < sizeof(DWORD)) return std::nullopt;
  // The first DWORD is the row count and each row takes six. The count is also held to what the
  // buffer contains: 100 bytes are 25 DWORDs, which leave room for (25 - 1) / 6 = 4 rows.
  size_t rows = std::min<size_t>(table[0], (size / sizeof(DWORD) - 1) / 6);
  for (size_t i = 0; i < rows; ++i) {
    // state, local address, local port, remote address, remote port, owning process
    const DWORD* row = table.data() + 1 + 6 * i;
    // Only the low 16 bits of a port field have a meaning, so the upper half is masked off before
    // comparing.
    if (row[1] == *client && (row[2] & 0xFFFF) == net_port(clientPort) && row[3] == *server &&
        (row[4] & 0xFFFF) == net_port(serverPort)) {
      return row[5];
    }
  }
  return std::nullopt;
}

}  // namespace win

namespace {

// Wine's connection table names process 0 for every connection, and the peer may as well be a
// program of the host: there the host's own socket tables, seen through drive Z:, name the
// connecting socket's host user, which is compared with the user wine runs as.
bool peer_is_own_host_user(const std::string& clientAddr, uint16_t clientPort,
                           const std::string& serverAddr, uint16_t serverPort) {
  auto client = parseIPv4(clientAddr);
  auto server = parseIPv4(serverAddr);
  auto status = ReadFile("Z:\\proc\\self\\status");
  if (!client || !server || !status) return false;
  auto own = statusUid(*status);
  if (!own) return false;
  // An IPv4 connection made through an IPv6 socket is listed in tcp6 only, so both tables are
  // searched. The first match decides; no match, or no readable table, gives false.
  for (const char* table : {"Z:\\proc\\net\\tcp", "Z:\\proc\\net\\tcp6"}) {
    auto text = ReadFile(table);
    if (!text) continue;
    if (auto owner = socketTableOwner(*text, *client, clientPort, *server, serverPort)) {
      return *owner == *own;
    }
  }
  return false;
}

}  // namespace

// Answers true only when the client's process was found and its user is the same as this one's.
// Whatever cannot be determined, such as a connection already gone or a token that cannot be read,
// gives false.
bool PeerIsOwnUser(const std::string& clientAddr, uint16_t clientPort,
                   const std::string& serverAddr, uint16_t serverPort) {
  auto pid = tcp_owner(clientAddr, clientPort, serverAddr, serverPort);
  if (pid && *pid == 0 && win::under_wine()) {
    return peer_is_own_host_user(clientAddr, clientPort, serverAddr, serverPort);
  }
  // Process 0 is the system's idle process: no user's, and what a table without owners says.
  if (!pid || *pid == 0) return false;
  // A connection from the program to itself needs no look at any token.
  if (*pid == GetCurrentProcessId()) return true;
  auto own = token_user(GetCurrentProcess());
  if (!own) return false;
  HANDLE other = OpenProcess(0x1000 /* PROCESS_QUERY_LIMITED_INFORMATION */, 0, *pid);
  if (!other) return false;
  auto theirs = token_user(other);
  // The SID has been copied, so the process handle can go before the comparison and is closed on
  // the failing path too.
  CloseHandle(other);
  if (!theirs) return false;
  return EqualSid(own->data(), theirs->data()) != 0;
}

// ---- Crash report ------------------------------------------------------------------------------

namespace {

// Null until SetCrashReport has succeeded. It is atomic because any thread may fail while the file
// is being exchanged.
std::atomic<HANDLE> crash_file{nullptr};
// Set by the first handler that runs and never cleared, so a failure yields one report although an
// exception, terminate and abort can follow from each other.
std::atomic<bool> reporting{false};
std::once_flag install_once;

// Writes straight to the handle, without stream buffers or allocation, because the heap may be
// what is damaged. A handle that is not valid is skipped, so a missing console does not keep the
// text from the file.
void put(HANDLE h, const char* s) {
  if (!valid(h)) return;
  DWORD n = static_cast<DWORD>(std::strlen(s)), put = 0;
  WriteFileRaw(h, s, n, &put, nullptr);
}

void put_both(const char* s) {
  put(GetStdHandle(static_cast<DWORD>(-12)), s);
  put(crash_file.load(), s);
}

// The x64 register record of a thread (CONTEXT), kept as its bytes: only the fields that a walk
// of the stack reads are named, by their fixed offsets.
struct alignas(16) ThreadContext {
  // The full size of the record, since the system writes all of it and the unwinding updates
  // registers that are not named here. The 16-byte alignment of the type is a demand of the
  // system.
  unsigned char bytes[0x4D0];
  DWORD& flags() { return *reinterpret_cast<DWORD*>(bytes + 0x30); }
  uint64_t& rsp() { return *reinterpret_cast<uint64_t*>(bytes + 0x98); }
  uint64_t& rip() { return *reinterpret_cast<uint64_t*>(bytes + 0xF8); }
};
constexpr DWORD kContextFull = 0x10000B;  // CONTEXT_AMD64 | CONTROL | INTEGER | FLOATING_POINT

// The arrays handed to walk must have room for this many addresses; it also bounds the walk over a
// stack whose chain never ends.
constexpr int kMaxFrames = 62;

// The return addresses from the context's frame outwards, by the unwind tables that every x64
// module carries; a function without an entry there is a leaf with its return address on top.
int walk(ThreadContext& ctx, uint64_t* frames) {
  int n = 0;
  while (n < kMaxFrames) {
    uint64_t pc = ctx.rip();
    if (pc == 0) break;
    // The first entry is the instruction where the thread stands; those after it are return
    // addresses. ctx is changed on the way, so the caller cannot use it again as the starting
    // point.
    frames[n++] = pc;
    uint64_t base = 0;
    void* entry = RtlLookupFunctionEntry(pc, &base, nullptr);
    if (entry) {
      void* handler_data = nullptr;
      uint64_t frame = 0;
      // Undoes the effect of one function on the registers: afterwards ctx describes its caller,
      // and the next round reads the caller's rip.
      RtlVirtualUnwind(0, base, pc, entry, &ctx, &handler_data, &frame, nullptr);
    } else {
      uint64_t sp = ctx.rsp();
      // A stack pointer that is null or not a multiple of 8 cannot point at a return address, so
      // it is not followed. Otherwise, with rsp at 0x1000, the address stored there becomes rip
      // and rsp becomes 0x1008, as a return would do.
      if (sp == 0 || sp % 8 != 0) break;
      ctx.rip() = *reinterpret_cast<const uint64_t*>(sp);
      ctx.rsp() = sp + 8;
    }
    if (ctx.rip() == pc && n > 1) break;  // no progress: a damaged stack
  }
  return n;
}

// Writes "  #i module+0xoffset", the form a symbol lookup of the module's file takes.
void put_frames(const uint64_t* frames, int n) {
  for (int i = 0; i < n; ++i) {
    HMODULE mod = nullptr;
    char name[160] = "";
    // FROM_ADDRESS | UNCHANGED_REFCOUNT
    if (GetModuleHandleExW(0x4 | 0x2, reinterpret_cast<const wchar_t*>(frames[i]), &mod) && mod) {
      wchar_t path[300];
      DWORD len = GetModuleFileNameW(mod, path, 300);
      DWORD from = len;
      while (from > 0 && path[from - 1] != L'\\' && path[from - 1] != L'/') --from;
      size_t k = 0;
      // Copies the file name without its folder and keeps one byte for the final zero. Characters
      // outside ASCII become a question mark, which avoids a conversion that would allocate.
      for (DWORD j = from; j < len && k + 1 < sizeof name; ++j) {
        name[k++] = path[j] < 128 ? static_cast<char>(path[j]) : '?';
      }
      name[k] = '\0';
    }
    char line[240];
    if (name[0]) {
      // The offset from the module's base stays the same wherever the module is loaded: base
      // 0x140000000 and address 0x140001234 give +0x1234.
      std::snprintf(line, sizeof line, "  #%d %s+0x%llx\n", i, name,
                    static_cast<unsigned long long>(frames[i] - reinterpret_cast<uintptr_t>(mod)));
    } else {
      std::snprintf(line, sizeof line, "  #%d 0x%016llx\n", i,
                    static_cast<unsigned long long>(frames[i]));
    }
    put_both(line);
  }
}

// The failing thread's stack from its context, then every other thread's: each is held only
// while its registers are read and its stack walked, and its frames are named once it runs again
// (naming takes the loader's lock, which a held thread might own).
void put_stacks(const void* failing_context) {
  ThreadContext ctx{};
  if (failing_context) {
    // Works on a copy, because walk changes the record and the given one belongs to the system.
    std::memcpy(ctx.bytes, failing_context, sizeof ctx.bytes);
  } else {
    // With no exception record the stack starts here, so the frames of the reporting functions
    // come first and the cause further out.
    RtlCaptureContext(&ctx);
  }
  uint64_t frames[kMaxFrames];
  int n = walk(ctx, frames);
  DWORD self = GetCurrentThreadId();
  char line[96];
  std::snprintf(line, sizeof line, "call stack of the failing thread %lu:\n",
                static_cast<unsigned long>(self));
  put_both(line);
  put_frames(frames, n);

  HANDLE snap = CreateToolhelp32Snapshot(0x4 /* TH32CS_SNAPTHREAD */, 0);
  if (!valid(snap)) return;
  ThreadEntry te{};
  te.size = sizeof te;
  DWORD pid = GetCurrentProcessId();
  for (BOOL more = Thread32First(snap, &te); more; more = Thread32Next(snap, &te)) {
    // The snapshot lists the threads of the whole system, so others are filtered out by process.
    // The reporting thread must be skipped: suspending itself would stop the report for good.
    if (te.ownerProcessId != pid || te.threadId == self) continue;
    std::snprintf(line, sizeof line, "call stack of thread %lu:\n",
                  static_cast<unsigned long>(te.threadId));
    // Written before the thread is held, as is everything else that might need a lock the thread
    // could own.
    put_both(line);
    // SUSPEND_RESUME | GET_CONTEXT | QUERY_INFORMATION
    HANDLE t = OpenThread(0x2 | 0x8 | 0x40, 0, te.threadId);
    int count = 0;
    if (t && SuspendThread(t) != static_cast<DWORD>(-1)) {
      ThreadContext other{};
      // The system fills in only the groups of registers asked for here, so this must be set
      // before the call; the walk needs the stack pointer, rip and the saved integer registers.
      other.flags() = kContextFull;
      if (GetThreadContext(t, &other)) count = walk(other, frames);
      // Runs whether or not the context could be read; leaving it out on one path would keep that
      // thread stopped.
      ResumeThread(t);
    }
    if (t) CloseHandle(t);
    // Covers a thread that could not be opened, suspended or read, perhaps because it has ended
    // since the snapshot. The report goes on with the next one.
    if (count == 0) {
      put_both("  (its stack could not be read)\n");
    } else {
      put_frames(frames, count);
    }
    // The size is an input of each call, so it is set again before the loop moves on.
    te.size = sizeof te;
  }
  CloseHandle(snap);
}

// Returns fixed texts, so that naming a failure allocates nothing. Codes not listed, and 0 for a
// missing record, get the general name.
const char* exception_name(DWORD code) {
  switch (code) {
    case 0xC0000005:
      return "access violation";
    case 0xC00000FD:
      return "stack overflow";
    case 0xC0000094:
      return "integer division by zero";
    case 0xC000001D:
      return "illegal instruction";
    case 0x80000003:
      return "breakpoint";
    default:
      return "fatal exception";
  }
}

// Only the leading fields of the system's record are declared. That is enough because it is read
// through a pointer and never created or copied here.
struct ExceptionRecord {
  DWORD code;
  DWORD flags;
  ExceptionRecord* next;
  void* address;
};

struct ExceptionPointers {
  ExceptionRecord* record;
  void* context;
};

// Called by the system on the failing thread for an exception that nothing handled. The line with
// code and address is written before the stacks, so it is already out if walking a damaged stack
// fails in turn.
LONG on_exception(void* pointers) {
  if (!reporting.exchange(true)) {
    auto* ptrs = static_cast<ExceptionPointers*>(pointers);
    auto* rec = ptrs ? ptrs->record : nullptr;
    char line[160];
    std::snprintf(line, sizeof line,
                  "Quillmere ended with a failure of the program: exception 0x%08lX (%s) at "
                  "0x%016llx\n",
                  rec ? rec->code : 0UL, exception_name(rec ? rec->code : 0),
                  static_cast<unsigned long long>(
                      reinterpret_cast<std::uintptr_t>(rec ? rec->address : nullptr)));
    put_both(line);
    put_stacks(ptrs ? ptrs->context : nullptr);
  }
  // EXCEPTION_EXECUTE_HANDLER: the process ends with the exception's code, as the failure
  // would, without waiting in a debugger or an error-report window for someone to click.
  return 1;
}

void on_terminate() {
  if (!reporting.exchange(true)) {
    put_both("Quillmere ended with a failure of the program: ");
    if (auto e = std::current_exception()) {
      try {
        // Throwing the exception again is the way to learn its type; the catch blocks below keep
        // it from leaving this handler.
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        put_both("unhandled exception: ");
        put_both(ex.what());
      } catch (...) {
        put_both("unhandled exception of an unknown type");
      }
    } else {
      put_both("terminate called without an exception");
    }
    put_both("\n");
    put_stacks(nullptr);
  }
  // Without the default action, abort would enter on_abort first. A terminate handler must not
  // return, so the process ends here.
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

// Reached by a direct call of abort, for instance from a failed assertion; after terminate the
// report has already been written.
void on_abort(int) {
  if (!reporting.exchange(true)) {
    put_both("Quillmere ended with a failure of the program: signal 22 SIGABRT (aborted)\n");
    put_stacks(nullptr);
  }
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace

Result<> SetCrashReport(const std::string& path) {
  // Creates or empties the file with its access mode, and if that fails the earlier report file
  // and handlers stay as they were. The second opening below uses 3, which requires that the file
  // exists by then.
  auto f = File::open(path, OpenMode::WriteTruncate, 0600);
  if (!f) return std::unexpected(f.error());
  // The handle outlives the File: it is the crash output's for the rest of the process.
  auto w = file_path(path);
  HANDLE h = CreateFileW(w->c_str(), 0x40000000, 7, nullptr, 3, 0x80, nullptr);
  (void)f->close();
  if (!valid(h)) return std::unexpected(win::sys_error("open", path, last_error()));
  // The new handle is put in place before the old one is closed, so crash_file never names a
  // closed handle.
  HANDLE old = crash_file.exchange(h);
  if (valid(old)) CloseHandle(old);
  // A later call only changes the file; the handlers read crash_file when they run and need not be
  // set again.
  std::call_once(install_once, [] {
    SetUnhandledExceptionFilterRaw(on_exception);
    std::set_terminate(on_terminate);
    std::signal(SIGABRT, on_abort);
  });
  return {};
}

// ---- Quit requests -----------------------------------------------------------------------------

namespace {

// Set from signal handlers and from the system's console thread, and taken back by
// WaitForQuitSignal. Several requests before it is read count as one.
std::atomic<bool> quit_requested{false};
std::once_flag quit_once;

std::mutex session_end_mu;
std::function<void()> session_end;  // guarded by session_end_mu

BOOL on_console_event(DWORD event) { return win::console_event(event); }

void on_quit_signal(int sig) {
  quit_requested = true;
  // The C runtime restores the default action before it calls a handler, so without setting it
  // again a second Ctrl+C would end the process on the spot.
  std::signal(sig, on_quit_signal);
}

}  // namespace

// Returns 1 for an event dealt with here and 0 to let the next handler in the system's chain have
// it.
BOOL win::console_event(DWORD event) {
  constexpr DWORD kLogoff = 5, kShutdown = 6;
  if (event == kLogoff || event == kShutdown) {
    // The session ends and Windows ends the process afterwards: only what must survive is
    // written, the downloads are not stopped and the exit sequence does not run.
    std::function<void()> handler;
    {
      std::lock_guard lock(session_end_mu);
      // Copied under the lock and called after its release, so that a slow handler does not block
      // SetSessionEndHandler and a handler that calls it does not deadlock.
      handler = session_end;
    }
    if (handler) handler();
    return 1;
  }
  // Ctrl+C, Ctrl+Break and the console closing ask the program to end.
  if (event <= 2) {
    quit_requested = true;
    return 1;
  }
  return 0;
}

// Replaces the earlier handler, and an empty one switches the call off. A handler already running
// works on its own copy, so this does not wait for it: what it uses must stay alive beyond this
// call.
void SetSessionEndHandler(std::function<void()> handler) {
  std::lock_guard lock(session_end_mu);
  session_end = std::move(handler);
}

// May be called repeatedly and from several threads. Ctrl+C can arrive through the console handler
// or as SIGINT; both end in the same flag, so it does not matter which is asked first.
void CatchQuitSignals() {
  std::call_once(quit_once, [] {
    SetConsoleCtrlHandler(on_console_event, 1);
    std::signal(SIGINT, on_quit_signal);
    std::signal(SIGTERM, on_quit_signal);
  });
}

// Returns true for a quit request and false when the context was stopped without one. A request
// made before the call is not lost, since the flag stays set until a waiter takes it.
bool WaitForQuitSignal(const util::Context& ctx) {
  CatchQuitSignals();
  while (!ctx.stopped()) {
    // Reading and clearing are one step, so each request is given to one waiter only.
    if (quit_requested.exchange(false)) return true;
    ctx.wait_for(std::chrono::milliseconds(50));
  }
  // Catches a request that came in during the last wait, while the context was being stopped.
  return quit_requested.exchange(false);
}

}  // namespace qlm::plat
