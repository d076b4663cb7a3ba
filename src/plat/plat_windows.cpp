// Windows implementation of the platform contract's foundation: the binding of libraries and
// functions by name, UTF-16 text, system error texts, the registry functions, owner-only access
// lists, the data and Downloads folders, files and part files (positioned reads and writes,
// sparse files), free space, drive roots, and opening and revealing through the shell.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "plat/limits.h"
#include "plat/plat.h"
#include "plat/plat_windows.h"
#include "util/strings.h"

extern "C" {
// These functions are imported at link time because the by-name binding below rests on them:
// LoadLibraryExW and GetProcAddress cannot be looked up through themselves.
__declspec(dllimport) void* LoadLibraryExW(const wchar_t* name, void* file, unsigned long flags);
// Reads as a function that takes a module and a name and returns a pointer to a function of no set
// type; the caller must cast it to the real signature before calling.
__declspec(dllimport) void (*GetProcAddress(void* module, const char* name))();
__declspec(dllimport) unsigned long GetLastError();
__declspec(dllimport) void SetLastError(unsigned long code);
__declspec(dllimport) unsigned long FormatMessageW(unsigned long flags, const void* source,
                                                   unsigned long id, unsigned long lang,
                                                   wchar_t* buffer, unsigned long size, void* args);
__declspec(dllimport) unsigned long GetModuleFileNameW(void* module, wchar_t* buffer,
                                                       unsigned long size);
}

namespace qlm::plat::win {

// ---- Binding ---------------------------------------------------------------------------------

Library kernel32{L"kernel32.dll", false};
Library user32{L"user32.dll", true};
Library shell32{L"shell32.dll", true};
Library advapi32{L"advapi32.dll", true};
Library ole32{L"ole32.dll", true};
Library crypt32{L"crypt32.dll", true};
Library bcrypt{L"bcrypt.dll", true};
Library iphlpapi{L"iphlpapi.dll", true};
Library ntdll{L"ntdll.dll", true};

const Proc<UINT(wchar_t*, UINT)> GetSystemDirectoryW{kernel32, "GetSystemDirectoryW"};

// The call returns the length without the terminator, or the size it needs when the buffer is too
// small, so a result of 300 or more is a failure and gives an empty string.
std::string system_folder() {
  wchar_t buf[300];
  UINT n = GetSystemDirectoryW(buf, 300);
  if (n == 0 || n >= 300) return {};
  return from_wide(std::wstring_view(buf, n));
}

// Wine's ntdll exports wine_get_version and the real Windows one does not. The static keeps the
// first answer for the life of the process.
bool under_wine() {
  static const bool wine = resolve(ntdll, "wine_get_version") != nullptr;
  return wine;
}

HMODULE Library::module() {
  // One load per library, even with several threads asking at once. A failed load is kept too:
  // module_ stays null and later calls do not try again.
  std::call_once(once_, [this] {
    std::wstring path = name_;
    if (system_) {
      // A library loaded by bare name could come from the program's own folder or the current
      // one; the system folder's copy is the one meant.
      wchar_t buf[300];
      UINT n = GetSystemDirectoryW(buf, 300);
      // When the system folder cannot be read, the path stays the bare name and the normal search
      // order applies.
      if (n > 0 && n < 300) path = std::wstring(buf, n) + L"\\" + name_;
    }
    module_ = LoadLibraryExW(path.c_str(), nullptr, 0);
  });
  return module_;
}

// Null covers both a library that did not load and an export it lacks, so one check by the caller
// handles old systems and missing DLLs alike.
void (*resolve(Library& lib, const char* name))() {
  HMODULE m = lib.module();
  if (!m) return nullptr;
  return GetProcAddress(m, name);
}

void set_last_error(DWORD code) { ::SetLastError(code); }
DWORD last_error() { return ::GetLastError(); }

const Proc<BOOL(HANDLE)> CloseHandle{kernel32, "CloseHandle"};
// The third argument here and below is a failure in the function's own terms, used where zero
// would mislead. A null handle would not match the INVALID_HANDLE_VALUE by which CreateFileW
// reports failure.
const Proc<HANDLE(const wchar_t*, DWORD, DWORD, SECURITY_ATTRIBUTES*, DWORD, DWORD, HANDLE)>
    CreateFileW{kernel32, "CreateFileW", invalid_handle()};
// Zero would mean that the object was signalled, so the failure value 0xFFFFFFFF (WAIT_FAILED) is
// given.
const Proc<DWORD(HANDLE, DWORD)> WaitForSingleObject{kernel32, "WaitForSingleObject", 0xFFFFFFFF};
const Proc<void*(void*)> LocalFree{kernel32, "LocalFree"};
const Proc<void(void*)> CoTaskMemFree{ole32, "CoTaskMemFree"};
// Zero is S_OK for an HRESULT, so the functions that return one need a failure code of their own
// here.
const Proc<HRESULT(void*, DWORD)> CoInitializeEx{ole32, "CoInitializeEx", kProcNotFoundHr};
const Proc<void()> CoUninitialize{ole32, "CoUninitialize"};
const Proc<HWND()> GetForegroundWindow{user32, "GetForegroundWindow"};
const Proc<BOOL(HWND)> IsWindow{user32, "IsWindow"};
const Proc<int(HWND, wchar_t*, int)> GetClassNameW{user32, "GetClassNameW"};
const Proc<HANDLE(DWORD, BOOL, DWORD)> OpenProcess{kernel32, "OpenProcess"};
const Proc<HANDLE()> GetCurrentProcess{kernel32, "GetCurrentProcess"};
const Proc<DWORD()> GetCurrentProcessId{kernel32, "GetCurrentProcessId"};
const Proc<BOOL(HANDLE, DWORD, HANDLE*)> OpenProcessToken{advapi32, "OpenProcessToken"};
const Proc<BOOL(HANDLE, int, void*, DWORD, DWORD*)> GetTokenInformation{advapi32,
                                                                        "GetTokenInformation"};
const Proc<BOOL(void*, void*)> EqualSid{advapi32, "EqualSid"};

namespace {

const Proc<BOOL(const wchar_t*, uint64_t*, uint64_t*, uint64_t*)> GetDiskFreeSpaceExW{
    kernel32, "GetDiskFreeSpaceExW"};
const Proc<DWORD()> GetLogicalDrives{kernel32, "GetLogicalDrives"};
const Proc<BOOL(HANDLE, DWORD, void*, DWORD, void*, DWORD, DWORD*, OVERLAPPED*)> DeviceIoControl{
    kernel32, "DeviceIoControl"};
const Proc<BOOL(HANDLE, void*, DWORD, DWORD*, OVERLAPPED*)> ReadFileW32{kernel32, "ReadFile"};
const Proc<BOOL(HANDLE, const void*, DWORD, DWORD*, OVERLAPPED*)> WriteFileW32{kernel32,
                                                                               "WriteFile"};
const Proc<BOOL(HANDLE, int64_t*)> GetFileSizeEx{kernel32, "GetFileSizeEx"};
const Proc<BOOL(HANDLE, int64_t, int64_t*, DWORD)> SetFilePointerEx{kernel32, "SetFilePointerEx"};
const Proc<BOOL(HANDLE)> SetEndOfFile{kernel32, "SetEndOfFile"};
const Proc<BOOL(HANDLE)> FlushFileBuffers{kernel32, "FlushFileBuffers"};
const Proc<BOOL(const wchar_t*, const wchar_t*, DWORD)> MoveFileExW{kernel32, "MoveFileExW"};
const Proc<BOOL(const wchar_t*)> DeleteFileW{kernel32, "DeleteFileW"};
const Proc<BOOL(const wchar_t*)> RemoveDirectoryW{kernel32, "RemoveDirectoryW"};
const Proc<BOOL(const wchar_t*, SECURITY_ATTRIBUTES*)> CreateDirectoryW{kernel32,
                                                                        "CreateDirectoryW"};
// Zero attributes would look like an existing plain file; 0xFFFFFFFF is the value that
// kInvalidAttributes is compared with.
const Proc<DWORD(const wchar_t*)> GetFileAttributesW{kernel32, "GetFileAttributesW", 0xFFFFFFFF};
const Proc<BOOL(const wchar_t*, DWORD, void*)> SetFileSecurityW{advapi32, "SetFileSecurityW"};
const Proc<BOOL(void*, wchar_t**)> ConvertSidToStringSidW{advapi32, "ConvertSidToStringSidW"};
const Proc<BOOL(const wchar_t*, DWORD, void**, DWORD*)>
    ConvertStringSecurityDescriptorToSecurityDescriptorW{
        advapi32, "ConvertStringSecurityDescriptorToSecurityDescriptorW"};
const Proc<HRESULT(const GUID*, DWORD, HANDLE, wchar_t**)> SHGetKnownFolderPath{
    shell32, "SHGetKnownFolderPath", kProcNotFoundHr};
const Proc<std::intptr_t(HWND, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, int)>
    ShellExecuteW{shell32, "ShellExecuteW"};
// Registry functions return the error code itself, with 0 for success, and do not report through
// last_error(). ERROR_PROC_NOT_FOUND keeps a missing function from passing for a success.
const Proc<LSTATUS(HKEY, const wchar_t*, DWORD, DWORD, HKEY*)> RegOpenKeyExW{
    advapi32, "RegOpenKeyExW", ERROR_PROC_NOT_FOUND};
const Proc<LSTATUS(HKEY, const wchar_t*, DWORD*, DWORD*, unsigned char*, DWORD*)> RegQueryValueExW{
    advapi32, "RegQueryValueExW", ERROR_PROC_NOT_FOUND};
const Proc<LSTATUS(HKEY)> RegCloseKey{advapi32, "RegCloseKey", ERROR_PROC_NOT_FOUND};
const Proc<LSTATUS(HKEY, const wchar_t*, DWORD, wchar_t*, DWORD, DWORD, SECURITY_ATTRIBUTES*, HKEY*,
                   DWORD*)>
    RegCreateKeyExW{advapi32, "RegCreateKeyExW", ERROR_PROC_NOT_FOUND};
const Proc<LSTATUS(HKEY, const wchar_t*, DWORD, DWORD, const unsigned char*, DWORD)> RegSetValueExW{
    advapi32, "RegSetValueExW", ERROR_PROC_NOT_FOUND};
const Proc<LSTATUS(HKEY, const wchar_t*)> RegDeleteValueW{advapi32, "RegDeleteValueW",
                                                          ERROR_PROC_NOT_FOUND};

constexpr DWORD kGenericRead = 0x80000000;
constexpr DWORD kGenericWrite = 0x40000000;
constexpr DWORD kFileAppendData = 0x4;
constexpr DWORD kFileReadAttributes = 0x80;
constexpr DWORD kSynchronize = 0x100000;
constexpr DWORD kReadControl = 0x20000;
constexpr DWORD kShareAll = 0x7;  // read, write, delete: renames of an open file still work
constexpr DWORD kCreateNew = 1, kCreateAlways = 2, kOpenExisting = 3, kOpenAlways = 4;
constexpr DWORD kAttributeNormal = 0x80;
constexpr DWORD kAttributeDirectory = 0x10;
constexpr DWORD kInvalidAttributes = 0xFFFFFFFF;
constexpr DWORD kFsctlSetSparse = 590020;
constexpr DWORD kMoveReplace = 0x1, kMoveCopyAllowed = 0x2, kMoveWriteThrough = 0x8;
constexpr DWORD kDaclInformation = 0x4;
constexpr DWORD kProtectedDacl = 0x80000000;
constexpr DWORD kKeyRead = 0x20019;
constexpr DWORD kKeySetValue = 0x2;
constexpr DWORD kKeyCreateSubKey = 0x4;
constexpr DWORD kTokenQuery = 0x8;
constexpr int kTokenUser = 1;

// The system's calls read up to the first NUL, so "a\0b" would silently act on "a". to_wide
// refuses such text on the strength of this test.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Writes one code point as one to four bytes: U+20AC becomes E2 82 AC. It checks neither
// surrogates nor the upper limit; from_wide replaces lone surrogates before calling it.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// ---- Text ------------------------------------------------------------------------------------

std::optional<std::wstring> to_wide(std::string_view s) {
  // Embedded NUL is the one input that fails. Malformed UTF-8 still converts, with U+FFFD in place
  // of the bad bytes, so an empty optional means exactly a NUL.
  if (has_nul(s)) return std::nullopt;
  std::wstring out;
  // Enough for any input: one to three bytes make one unit, four bytes make two, and a bad byte
  // makes one.
  out.reserve(s.size());
  size_t i = 0;
  // Appends a code point as one unit, or as a surrogate pair above U+FFFF. U+1F600 less 0x10000 is
  // 0xF600; its top ten bits 0x3D give D83D and its low ten bits 0x200 give DE00.
  auto unit = [&](uint32_t cp) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (cp >> 10));
      out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<wchar_t>(cp);
    }
  };
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // The leading bits of the first byte give the length of the sequence. A stray continuation
    // byte (10xxxxxx) or a byte from F8 up gives 0, which is invalid.
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // This bound check must come before the loop, which reads s[i + k] without one. A sequence cut
    // off by the end of the text is invalid.
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      // Each following byte must have the form 10xxxxxx; its low six bits are shifted in below
      // those already gathered.
      if ((c >> 6) != 2) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are invalid: one replacement
    // character per bad byte, as the system's own conversions do.
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
               (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))) {
      ok = false;
    }
    // Moving on by a single byte lets decoding pick up again at the next valid start. A cut-off E2
    // 82 gives two U+FFFD, one for the lead byte and one for the stray continuation.
    if (!ok) {
      unit(0xFFFD);
      ++i;
      continue;
    }
    unit(cp);
    i += len;
  }
  return out;
}

// The reverse of to_wide, but it cannot fail: zero units pass through as zero bytes, and whatever
// is not a valid pair is replaced.
std::string from_wide(std::wstring_view w) {
  std::string out;
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    uint32_t u = static_cast<uint16_t>(w[i]);
    // A high surrogate counts only with a low one right after it. D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600, and the extra ++i steps over the second half.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < w.size()) {
      uint32_t lo = static_cast<uint16_t>(w[i + 1]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate that reaches this line has no partner. Encoding it as it stands would produce
    // invalid UTF-8.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    append_utf8(out, u);
  }
  return out;
}

// For text the system hands out as a bare pointer. Null gives an empty string, and the scan stops
// at 32768 units, so longer text is cut there.
std::string utf16PtrToString(const wchar_t* p) {
  if (!p) return {};
  size_t n = 0;
  while (n < 32768 && p[n] != 0) ++n;
  return from_wide(std::wstring_view(p, n));
}

// ---- Errors ----------------------------------------------------------------------------------

std::string error_text(DWORD code) {
  // Some system messages hold placeholders such as %1. No arguments are passed here, so the ignore
  // flag must stay or FormatMessageW would look for them.
  constexpr DWORD kFromSystem = 0x1000, kIgnoreInserts = 0x200;
  wchar_t buf[512];
  DWORD n = FormatMessageW(kFromSystem | kIgnoreInserts, nullptr, code, 0, buf, 512, nullptr);
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r' || buf[n - 1] == L' ')) --n;
  // Reached when the code has no text, when the text does not fit the buffer, or when trimming the
  // line end and spaces left nothing.
  if (n == 0) return "winapi error #" + std::to_string(code);
  return from_wide(std::wstring_view(buf, n));
}

// Turns Windows codes into errno values of the generic category, so that code above the platform
// layer can test for a cause such as ENOENT without knowing the system. Several codes fold into
// one value.
std::error_code error_cause(DWORD code) {
  int e = 0;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      e = ENOENT;
      break;
    case ERROR_DIRECTORY:
      e = ENOTDIR;
      break;
    case ERROR_ACCESS_DENIED:
      e = EACCES;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      e = EEXIST;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      e = ENOSPC;
      break;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
      e = EINVAL;
      break;
    case ERROR_FILENAME_EXCED_RANGE:
      e = ENAMETOOLONG;
      break;
    case ERROR_DIR_NOT_EMPTY:
      e = ENOTEMPTY;
      break;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      e = EBUSY;
      break;
    case ERROR_BROKEN_PIPE:
    // ERROR_NO_DATA is what a write to a pipe reports while the other end is closing, so it
    // belongs with the broken pipe.
    case ERROR_NO_DATA:
      e = EPIPE;
      break;
    case ERROR_NOT_ENOUGH_MEMORY:
      e = ENOMEM;
      break;
    case ERROR_NOT_SUPPORTED:
      e = ENOTSUP;
      break;
    default:
      // Codes without an errno partner keep their number in the system category. Code 0 also lands
      // here and gives an error_code that tests as no error.
      return std::error_code(static_cast<int>(code), std::system_category());
  }
  return std::error_code(e, std::generic_category());
}

// Takes the code as an argument because last_error() is overwritten by later calls: callers fetch
// it right after the failure. Code 5 on opening C:\x gives "open C:\x: " plus the system's text,
// with EACCES as the cause.
util::Error sys_error(std::string_view op, std::string_view path, DWORD code) {
  util::Error e;
  e.msg = std::string(op) + " " + std::string(path) + ": " + error_text(code);
  e.sys = error_cause(code);
  return e;
}

// The error for a path or text that to_wide refused; several callers also use it for an empty
// path.
util::Error conversion_error(std::string_view op, std::string_view path) {
  return util::sys_error(op, path, EINVAL);
}

// ---- Paths -----------------------------------------------------------------------------------

std::optional<std::wstring> file_path(std::string_view path) {
  auto w = to_wide(path);
  // Returns both the failed conversion and the short path. The limit is 248 and not 260 because
  // CreateDirectoryW needs room for a 12-character 8.3 name below the folder.
  if (!w || w->size() < 248) return w;
  // Only a full path can take the prefix, and the prefix turns off the system's own cleaning,
  // so a path with . or .. elements or forward slashes is cleaned here first.
  std::wstring p = *w;
  for (auto& c : p) {
    if (c == L'/') c = L'\\';
  }
  // A path that already has the prefix is taken as cleaned and returned with only its slashes
  // changed.
  if (p.starts_with(L"\\\\?\\")) return p;
  // Needs the backslash after the colon: "C:x" is relative to the current folder of that drive and
  // cannot take the prefix.
  bool drive = p.size() >= 3 && p[1] == L':' && p[2] == L'\\';
  bool unc = p.starts_with(L"\\\\") && !p.starts_with(L"\\\\.\\");
  // Relative and device paths (\\.\) go back in their original form, forward slashes included.
  if (!drive && !unc) return w;
  std::vector<std::wstring> parts;
  size_t start = drive ? 3 : 2;
  std::wstring root = p.substr(0, start);
  size_t i = start;
  // The <= lets the last piece through: with no separator left, j becomes the length and i moves
  // one past it, which ends the loop. Empty pieces from doubled or trailing backslashes are
  // dropped.
  while (i <= p.size()) {
    size_t j = p.find(L'\\', i);
    if (j == std::wstring::npos) j = p.size();
    std::wstring part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == L".") continue;
    if (part == L"..") {
      // A UNC path keeps its server and share.
      if (!parts.empty() && (!unc || parts.size() > 2)) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  // A long \\srv\share\a\..\b comes out as \\?\UNC\srv\share\b, and a long C:/a/./b as \\?\C:\a\b.
  // The UNC form replaces the two leading backslashes, so root is used for drives only.
  std::wstring out = drive ? L"\\\\?\\" + root : L"\\\\?\\UNC\\";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += L'\\';
    out += parts[k];
  }
  return out;
}

// Reads the C runtime's copy, the one SetEnv changes. An unset variable, an empty one and a name
// with a NUL all give an empty string; the name pointer itself must not be null.
std::string env(const char* name) {
  auto w = to_wide(name);
  if (!w) return {};
  const wchar_t* v = _wgetenv(w->c_str());
  return v ? from_wide(v) : std::string();
}

namespace {

// An empty path, a NUL, a missing file and a refused lookup all give the same invalid value.
// is_dir, is_file and PathExists therefore answer false for each of them and cannot tell why.
DWORD attributes(const std::string& path) {
  if (path.empty()) return kInvalidAttributes;
  auto w = file_path(path);
  if (!w) return kInvalidAttributes;
  return GetFileAttributesW(w->c_str());
}

}  // namespace

bool is_dir(const std::string& path) {
  DWORD a = attributes(path);
  return a != kInvalidAttributes && (a & kAttributeDirectory) != 0;
}

bool is_file(const std::string& path) {
  DWORD a = attributes(path);
  // The invalid value has the folder bit set among its ones, but the explicit test keeps the rule
  // plain: a path that cannot be looked up is neither a file nor a folder.
  return a != kInvalidAttributes && (a & kAttributeDirectory) == 0;
}

std::string join(const std::string& dir, const std::string& name) {
  // An empty folder gives the bare name, not "\name", which would point at the root of the current
  // drive. A separator of either kind at the end is not doubled.
  if (dir.empty()) return name;
  if (dir.back() == '\\' || dir.back() == '/') return dir + name;
  return dir + "\\" + name;
}

// ---- Owner-only access -----------------------------------------------------------------------

void* owner_only_descriptor(bool folder) {
  // Returns a descriptor that the caller must release with LocalFree, or null when any step fails.
  // In File::open and MakeDirs null leaves the default inherited list in force.
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), kTokenQuery, &token)) return nullptr;
  // Holds TOKEN_USER and, behind it, the SID its pointer refers to, so buf must live until the SID
  // has been turned into text. The alignment is for that leading pointer.
  alignas(8) unsigned char buf[256];
  DWORD len = 0;
  BOOL ok = GetTokenInformation(token, kTokenUser, buf, sizeof buf, &len);
  // Closed before the result is looked at, so that the failure path releases the token too.
  CloseHandle(token);
  if (!ok) return nullptr;
  void* sid = *reinterpret_cast<void**>(buf);  // TOKEN_USER: the user's SID comes first
  wchar_t* sidText = nullptr;
  if (!ConvertSidToStringSidW(sid, &sidText) || !sidText) return nullptr;
  // A protected list (P) with one entry: full access (FA) for the user, inherited by files and
  // folders made inside (OICI) when it is a folder's.
  std::wstring sddl =
      std::wstring(L"D:P(A;") + (folder ? L"OICI" : L"") + L";FA;;;" + sidText + L")";
  // The SID text is already copied into sddl. For a folder the string reads
  // D:P(A;OICI;FA;;;S-1-...), for a file D:P(A;;FA;;;S-1-...).
  LocalFree(sidText);
  void* sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), 1, &sd, nullptr)) {
    return nullptr;
  }
  return sd;
}

namespace {

// Gives an existing file or folder the owner-only list; a failure leaves it as it was.
void restrict_existing(const std::wstring& path, bool folder) {
  void* sd = owner_only_descriptor(folder);
  if (!sd) return;
  // The protected flag keeps the parent folder's inheritable entries from being added to the new
  // list.
  SetFileSecurityW(path.c_str(), kDaclInformation | kProtectedDacl, sd);
  LocalFree(sd);
}

}  // namespace

// ---- Registry --------------------------------------------------------------------------------

std::optional<RegValue> regReadRaw(HKEY root, const std::string& key, const std::string& name) {
  // The typed readers below build on this one. It returns the stored bytes with their type and
  // leaves it to them to check both.
  auto k = to_wide(key);
  auto n = to_wide(name);
  if (!k || !n) return std::nullopt;
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, k->c_str(), 0, kKeyRead, &h) != 0) return std::nullopt;
  // A null name addresses the key's default value.
  const wchar_t* valueName = n->empty() ? nullptr : n->c_str();
  DWORD type = 0, size = 0;
  std::optional<RegValue> out;
  // The first query has no buffer and asks for the size alone. A value of zero bytes is reported
  // like a missing one.
  if (RegQueryValueExW(h, valueName, nullptr, &type, nullptr, &size) == 0 && size > 0) {
    // The two spare zero bytes leave room for a terminator that the stored data may lack, and let
    // the value grow by one unit between the two queries. Growth beyond that fails the second
    // query and gives no value.
    std::string buf(size + 2, '\0');
    DWORD got = size + 2;
    if (RegQueryValueExW(h, valueName, nullptr, &type, reinterpret_cast<unsigned char*>(buf.data()),
                         &got) == 0) {
      // Cuts the spare bytes off again, so that the result has exactly the stored length.
      buf.resize(std::min<size_t>(got, buf.size()));
      out = RegValue{type, std::move(buf)};
    }
  }
  RegCloseKey(h);
  return out;
}

namespace {

// Joins byte pairs, low byte first: 41 00 gives 0x0041. Going through unsigned char prevents sign
// extension from spoiling the high byte, and an odd last byte is dropped.
std::wstring units_of(const std::string& bytes) {
  std::wstring w(bytes.size() / 2, L'\0');
  for (size_t i = 0; i < w.size(); ++i) {
    w[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  return w;
}

}  // namespace

std::optional<std::string> regReadString(HKEY root, const std::string& key,
                                         const std::string& name) {
  auto v = regReadRaw(root, key, name);
  // An expandable string is accepted but not expanded: %NAME% parts reach the caller as stored.
  if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ) || v->bytes.size() < 2) {
    return std::nullopt;
  }
  std::wstring w = units_of(v->bytes);
  // The stored text may end with a terminator, without one, or hold data behind it; all three
  // forms give the text before the first NUL. A lone terminator gives an empty string, not a
  // missing value.
  auto z = w.find(L'\0');
  if (z != std::wstring::npos) w.resize(z);
  return from_wide(w);
}

std::optional<uint32_t> regReadDWORD(HKEY root, const std::string& key, const std::string& name) {
  auto v = regReadRaw(root, key, name);
  if (!v || v->type != REG_DWORD || v->bytes.size() < 4) return std::nullopt;
  // Put together byte by byte, lowest first, without relying on the buffer's alignment: 01 02 00
  // 00 gives 0x201, or 513.
  const auto* b = reinterpret_cast<const unsigned char*>(v->bytes.data());
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

std::optional<std::vector<std::string>> regReadMulti(HKEY root, const std::string& key,
                                                     const std::string& name) {
  // The units a, NUL, b, NUL, NUL give the two strings "a" and "b". A lone NUL gives an empty
  // list, which differs from the empty optional for a missing value or another type.
  auto v = regReadRaw(root, key, name);
  if (!v || v->type != REG_MULTI_SZ) return std::nullopt;
  std::wstring w = units_of(v->bytes);
  std::vector<std::string> out;
  size_t i = 0;
  while (i < w.size()) {
    size_t z = w.find(L'\0', i);
    // Accepts a last string without its terminator by ending it where the data ends.
    if (z == std::wstring::npos) z = w.size();
    if (z == i) break;  // the empty entry ends the list
    out.push_back(from_wide(std::wstring_view(w).substr(i, z - i)));
    i = z + 1;
  }
  return out;
}

Result<> regWriteString(HKEY root, const std::string& key, const std::string& name,
                        const std::string& value) {
  auto k = to_wide(key);
  auto n = to_wide(name);
  auto v = to_wide(value);
  if (!k || !n || !v) return std::unexpected(conversion_error("registry", key));
  HKEY h = nullptr;
  // Opens the key, or creates it with any missing parents. Only the rights to set values and
  // create subkeys are asked for, as nothing is read.
  LSTATUS rc = RegCreateKeyExW(root, k->c_str(), 0, nullptr, 0, kKeySetValue | kKeyCreateSubKey,
                               nullptr, &h, nullptr);
  if (rc != 0) return std::unexpected(util::plain(error_text(static_cast<DWORD>(rc))));
  // The size is in bytes and includes the terminator: "ab" is stored as (2 + 1) * 2 = 6 bytes.
  rc = RegSetValueExW(h, n->empty() ? nullptr : n->c_str(), 0, REG_SZ,
                      reinterpret_cast<const unsigned char*>(v->c_str()),
                      static_cast<DWORD>((v->size() + 1) * sizeof(wchar_t)));
  RegCloseKey(h);
  if (rc != 0) return std::unexpected(util::plain(error_text(static_cast<DWORD>(rc))));
  return {};
}

Result<> regDeleteValue(HKEY root, const std::string& key, const std::string& name) {
  auto k = to_wide(key);
  auto n = to_wide(name);
  if (!k || !n) return std::unexpected(conversion_error("registry", key));
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, k->c_str(), 0, kKeySetValue, &h) != 0) return {};
  LSTATUS rc = RegDeleteValueW(h, n->empty() ? nullptr : n->c_str());
  RegCloseKey(h);
  // A value that is already gone counts as deleted, so the call can be repeated.
  if (rc != 0 && rc != static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) {
    return std::unexpected(util::plain(error_text(static_cast<DWORD>(rc))));
  }
  return {};
}

}  // namespace qlm::plat::win

// ---- Folders ---------------------------------------------------------------------------------

namespace qlm::plat {

using namespace win;

namespace {

// FOLDERID_Downloads {374DE290-123F-4565-9164-39C4925E467B}.
constexpr GUID kFolderDownloads{
    0x374DE290, 0x123F, 0x4565, {0x91, 0x64, 0x39, 0xC4, 0x92, 0x5E, 0x46, 0x7B}};

}  // namespace

std::string HomeDir() { return win::env("USERPROFILE"); }

std::string ExecutablePath() {
  std::wstring buf(512, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A path that does not fit is cut and n equals the buffer size, so only a smaller n proves it
    // complete. The buffer doubles from 512 up to 32768 units, the longest path Windows handles,
    // before giving up.
    if (n < buf.size()) return from_wide(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

int64_t ProcessID() { return static_cast<int64_t>(GetCurrentProcessId()); }

// Sockets and files are handles here, with no per-process limit to raise; the figure is what
// the program lets itself keep open for connections and files together.
int64_t RaiseOpenFileLimit() { return OpenFileLimit(); }
int64_t OpenFileLimit() { return 16384; }

void SetEnv(const std::string& name, const std::string& value) {
  auto n = to_wide(name);
  auto v = to_wide(value);
  // There is no result to report through, so a name or value that cannot be converted is ignored.
  // An empty value is let through, and _wputenv_s removes the variable in that case.
  if (!n || !v || n->empty()) return;
  // The C runtime's copy and the process's own block both change, so that getenv and the
  // children agree.
  _wputenv_s(n->c_str(), v->c_str());
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  (void)_wgetenv(L"PATH");  // the C runtime makes its wide copy at the first wide call
  for (wchar_t** e = _wenviron; e && *e; ++e) out.push_back(from_wide(*e));
  return out;
}

char PathListSeparator() { return ';'; }

namespace {

// Keeps empty pieces: "a;;b" gives "a", "" and "b", and an empty string gives one empty piece.
// Callers drop what they cannot use.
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

std::string LookPath(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return {};
  std::vector<std::string> exts;
  // Lower-cased because found() compares against a lower-cased path; entries that do not start
  // with a dot are dropped.
  for (auto& e : split(util::to_lower(win::env("PATHEXT")), ';')) {
    std::string t = util::trim(e);
    if (!t.empty() && t[0] == '.') exts.push_back(t);
  }
  if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};
  // Tries the name as given if it ends in a known extension, then with each extension added in
  // PATHEXT order: "git" is tried as git.com before git.exe. A file "git" without an extension is
  // not a match, since Windows would not run it by that name.
  auto found = [&](const std::string& p) -> std::string {
    std::string lower = util::to_lower(p);
    for (auto& e : exts) {
      if (lower.ends_with(e) && is_file(p)) return p;
    }
    for (auto& e : exts) {
      if (is_file(p + e)) return p + e;
    }
    return {};
  };
  // A name with a separator or a drive colon is already a path, so PATH is not searched for it.
  if (name.find_first_of("/\\:") != std::string::npos) return found(name);
  std::string path = win::env("PATH");
  for (auto& dir : split(path, ';')) {
    std::string d = util::trim(dir);
    // PATH entries may be written in quotes, which are not part of the folder's name.
    if (d.size() >= 2 && d.front() == '"' && d.back() == '"') d = d.substr(1, d.size() - 2);
    // Relative entries would find programs in whatever the current folder is.
    bool absolute =
        (d.size() >= 3 && d[1] == ':' && (d[2] == '\\' || d[2] == '/')) || d.starts_with("\\\\");
    // Skips entries such as ".", "bin", "\tools" and "C:tools", as well as empty ones; "C:\bin"
    // and "\\srv\bin" are searched.
    if (!absolute) continue;
    std::string f = found(win::join(d, name));
    if (!f.empty()) return f;
  }
  return {};
}

std::string DefaultDataDir() {
  std::string app = win::env("APPDATA");
  if (!app.empty()) return win::join(app, "Quillmere");
  std::string home = HomeDir();
  if (!home.empty()) return win::join(win::join(home, ".config"), "Quillmere");
  // With neither APPDATA nor a home folder known, the result is relative to the current folder.
  return "Quillmere";
}

std::string DataDir() {
  std::string v = util::trim(win::env("QLM_DATA_DIR"));
  // The variable wins over the other places and is returned without checking that the folder
  // exists.
  if (!v.empty()) return v;
  std::string exe = ExecutablePath();
  if (!exe.empty()) {
    auto slash = exe.find_last_of("\\/");
    if (slash != std::string::npos) {
      // Keeping the separator makes a program in a drive's root work: C:\app.exe gives C:\data.
      // This folder is chosen only if it is already there, so creating or removing it moves the
      // program's data folder.
      std::string beside = exe.substr(0, slash + 1) + "data";
      if (is_dir(beside)) return beside;
    }
  }
  return DefaultDataDir();
}

std::string DownloadsDir() {
  wchar_t* p = nullptr;
  HRESULT hr = SHGetKnownFolderPath(&kFolderDownloads, 0, nullptr, &p);
  std::string path;
  // The buffer has to be released whether or not the call succeeded, so the pointer decides here
  // and hr is tested afterwards.
  if (p) {
    path = utf16PtrToString(p);
    CoTaskMemFree(p);
  }
  if (hr >= 0 && !path.empty()) return path;
  std::string home = HomeDir();
  if (!home.empty()) return win::join(home, "Downloads");
  return ".";
}

// ---- Files -------------------------------------------------------------------------------------

namespace {

// What File::handle_ points at: the handle and the position of sequential reads and writes,
// kept here so that positioned calls on the same handle never move it.
struct WinFile {
  HANDLE h = nullptr;
  int64_t pos = 0;
  // Set once by File::open. Writes then go to the end of the file and leave pos alone, while reads
  // would still use it.
  bool append = false;
};

// handle_ holds the address of a heap WinFile, or -1 when closed. Callers must rule out -1 first,
// because this cast does not.
WinFile* of(std::intptr_t h) { return reinterpret_cast<WinFile*>(h); }

// Used by the destructor and move assignment, which cannot report an error. Setting -1 makes a
// second call do nothing.
void close_handle(std::intptr_t& h) {
  if (h == -1) return;
  WinFile* f = of(h);
  CloseHandle(f->h);
  delete f;
  h = -1;
}

// Splits the offset into two 32-bit halves: 5 GiB is 0x140000000, which gives Offset 0x40000000
// and OffsetHigh 1.
OVERLAPPED at(int64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFF);
  o.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return o;
}

// Reads at the offset: the bytes read, 0 at the end of the file.
Result<size_t> read_at_offset(HANDLE h, const std::string& path, int64_t offset, char* buf,
                              size_t n) {
  // The system takes a 32-bit count, so one call reads at most 1 GiB. Fewer bytes than asked for
  // is normal, and callers that want more must call again.
  DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  DWORD got = 0;
  OVERLAPPED o = at(offset);
  if (!ReadFileW32(h, buf, want, &got, &o)) {
    DWORD e = last_error();
    // A positioned read at or past the end fails with ERROR_HANDLE_EOF instead of returning zero
    // bytes; a pipe whose writer has closed is treated as ended too.
    if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return size_t{0};
    return std::unexpected(win::sys_error("read", path, e));
  }
  return static_cast<size_t>(got);
}

// Writes everything at the offset; an offset of -1 writes at the end of the file.
Result<> write_at_offset(HANDLE h, const std::string& path, int64_t offset, std::string_view data) {
  while (!data.empty()) {
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD put = 0;
    // Both halves set to 0xFFFFFFFF is the system's notation for writing at the current end of the
    // file.
    OVERLAPPED o = offset < 0 ? OVERLAPPED{0, 0, 0xFFFFFFFF, 0xFFFFFFFF, nullptr} : at(offset);
    if (!WriteFileW32(h, data.data(), want, &put, &o)) {
      return std::unexpected(win::sys_error("write", path, last_error()));
    }
    // Without this check a write that takes no bytes would repeat for ever.
    if (put == 0) return std::unexpected(util::sys_error("write", path, EIO));
    // Goes on with the rest after a partial or capped write: 3 GiB at offset 0 goes out as 1 GiB
    // each at 0, 1 GiB and 2 GiB. If a later piece fails, the earlier ones stay written.
    data.remove_prefix(put);
    if (offset >= 0) offset += put;
  }
  return {};
}

}  // namespace

// The source is set to -1 so that one File alone owns the WinFile; otherwise both destructors
// would delete it.
File::File(File&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = -1; }

File& File::operator=(File&& o) noexcept {
  // Without this test, assigning a file to itself would close it and then keep the freed address.
  if (this != &o) {
    close_handle(handle_);
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    o.handle_ = -1;
  }
  return *this;
}

File::~File() { close_handle(handle_); }

Result<File> File::open(const std::string& path, OpenMode mode, unsigned perm) {
  auto w = file_path(path);
  // An empty path converts without error, so it has to be refused separately.
  if (!w || path.empty()) return std::unexpected(conversion_error("open", path));
  DWORD access = 0, disposition = 0;
  bool truncating = false;
  switch (mode) {
    case OpenMode::Read:
      access = kGenericRead;
      disposition = kOpenExisting;
      break;
    case OpenMode::WriteTruncate:
      access = kGenericWrite;
      disposition = kCreateAlways;
      truncating = true;
      break;
    case OpenMode::WriteExclusive:
      access = kGenericWrite;
      disposition = kCreateNew;
      break;
    case OpenMode::ReadWrite:
      access = kGenericRead | kGenericWrite;
      // Opens an existing file with its contents kept, or creates an empty one.
      disposition = kOpenAlways;
      break;
    case OpenMode::ReadWriteTruncate:
      access = kGenericRead | kGenericWrite;
      disposition = kCreateAlways;
      truncating = true;
      break;
    case OpenMode::Append:
      // The right to append without the right to write data makes the system place every write at
      // the end, also when several processes write to the file.
      access = kFileAppendData | kFileReadAttributes | kSynchronize | kReadControl;
      disposition = kOpenAlways;
      break;
  }
  // A mode that keeps group and others out becomes an access list for the user alone; any
  // other mode leaves the inherited list, as Windows has no other meaning for it.
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, 0};
  bool restricted = mode != OpenMode::Read && owner_only(perm);
  if (restricted) sa.lpSecurityDescriptor = owner_only_descriptor(false);
  HANDLE h =
      CreateFileW(w->c_str(), access, kShareAll, &sa, disposition, kAttributeNormal, nullptr);
  // Read straight away, because LocalFree may change it, and on success too: the create-always
  // mode then reports ERROR_ALREADY_EXISTS if the file was there before.
  DWORD err = last_error();
  if (sa.lpSecurityDescriptor) LocalFree(sa.lpSecurityDescriptor);
  if (!valid(h)) {
    // Opening a folder as a file fails with a plain access error here; EISDIR tells the caller the
    // actual cause.
    if (err == ERROR_ACCESS_DENIED && is_dir(path)) {
      return std::unexpected(util::sys_error("open", path, EISDIR));
    }
    return std::unexpected(win::sys_error("open", path, err));
  }
  // An existing file that is emptied keeps its old list unless it is narrowed here.
  if (restricted && truncating && err == ERROR_ALREADY_EXISTS) restrict_existing(*w, false);
  File f;
  f.handle_ = reinterpret_cast<std::intptr_t>(new WinFile{h, 0, mode == OpenMode::Append});
  f.path_ = path;
  return f;
}

Result<size_t> File::read(char* buf, size_t n) {
  if (handle_ == -1) return std::unexpected(util::sys_error("read", path_, EBADF));
  WinFile* f = of(handle_);
  auto got = read_at_offset(f->h, path_, f->pos, buf, n);
  // Moves on by what was really read, and not at all on an error. A result of 0 is the end of the
  // file.
  if (got) f->pos += static_cast<int64_t>(*got);
  return got;
}

Result<> File::write_all(std::string_view data) {
  if (handle_ == -1) return std::unexpected(util::sys_error("write", path_, EBADF));
  WinFile* f = of(handle_);
  if (f->append) return write_at_offset(f->h, path_, -1, data);
  auto r = write_at_offset(f->h, path_, f->pos, data);
  // After a failure the position stays where it was although some bytes may be on disk, so a
  // repeated call writes over them from the same place.
  if (r) f->pos += static_cast<int64_t>(data.size());
  return r;
}

Result<size_t> File::read_at(int64_t offset, char* buf, size_t n) {
  // read_at leaves the sequential position alone, so it can be mixed freely with read().
  if (offset < 0) return std::unexpected(util::sys_error("read", path_, EINVAL));
  if (handle_ == -1) return std::unexpected(util::sys_error("read", path_, EBADF));
  return read_at_offset(of(handle_)->h, path_, offset, buf, n);
}

Result<> File::write_all_at(int64_t offset, std::string_view data) {
  // The check must stay: write_at_offset takes a negative offset as "append at the end".
  if (offset < 0) return std::unexpected(util::sys_error("write", path_, EINVAL));
  if (handle_ == -1) return std::unexpected(util::sys_error("write", path_, EBADF));
  return write_at_offset(of(handle_)->h, path_, offset, data);
}

Result<> File::set_length(int64_t length) {
  if (length < 0) return std::unexpected(util::sys_error("truncate", path_, EINVAL));
  if (handle_ == -1) return std::unexpected(util::sys_error("truncate", path_, EBADF));
  // The system's own file position is never used for reading or writing, so moving it is free.
  HANDLE h = of(handle_)->h;
  // The method 0 counts from the start of the file. The end is then set at that point, which cuts
  // or extends the file; pos is not adjusted.
  if (!SetFilePointerEx(h, length, nullptr, 0) || !SetEndOfFile(h)) {
    return std::unexpected(win::sys_error("truncate", path_, last_error()));
  }
  return {};
}

Result<int64_t> File::size() {
  if (handle_ == -1) return std::unexpected(util::sys_error("stat", path_, EBADF));
  int64_t n = 0;
  if (!GetFileSizeEx(of(handle_)->h, &n)) {
    return std::unexpected(win::sys_error("stat", path_, last_error()));
  }
  return n;
}

Result<> File::sync() {
  if (handle_ == -1) return std::unexpected(util::sys_error("sync", path_, EBADF));
  // The system flushes only through a handle with write access, so a file opened with
  // OpenMode::Read gets an error here.
  if (!FlushFileBuffers(of(handle_)->h)) {
    return std::unexpected(win::sys_error("sync", path_, last_error()));
  }
  return {};
}

Result<> File::close() {
  if (handle_ == -1) return std::unexpected(util::sys_error("close", path_, EBADF));
  WinFile* f = of(handle_);
  BOOL ok = CloseHandle(f->h);
  // Fetched before the delete, which could change it. The file counts as closed even when this
  // fails, so the destructor does not close the handle again and a second close() gives EBADF.
  DWORD e = last_error();
  delete f;
  handle_ = -1;
  if (!ok) return std::unexpected(win::sys_error("close", path_, e));
  return {};
}

Result<> PrepareSparse(File& file) {
  if (!file.is_open()) return std::unexpected(util::sys_error("sparse", file.path(), EBADF));
  DWORD ret = 0;
  // Once marked, ranges that were never written take no disk space and read as zeros, so mark the
  // file before extending it. File systems without sparse files give an error, and the caller
  // decides whether that matters.
  if (!DeviceIoControl(of(file.handle_)->h, kFsctlSetSparse, nullptr, 0, nullptr, 0, &ret,
                       nullptr)) {
    return std::unexpected(win::sys_error("sparse", file.path(), last_error()));
  }
  return {};
}

Result<> MakeDirs(const std::string& path, unsigned perm) {
  auto w = to_wide(path);
  if (!w || path.empty()) return std::unexpected(conversion_error("mkdir", path));
  // An existing folder is a success and keeps its access list, whatever perm says.
  if (is_dir(path)) return {};
  if (PathExists(path)) return std::unexpected(util::sys_error("mkdir", path, ENOTDIR));
  // The parents first; a root or a share ("C:\", "\\server\share") is never made.
  auto slash = path.find_last_of("\\/");
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    bool root = (parent.size() == 2 && parent[1] == ':') ||
                parent.find_first_not_of("\\/") == std::string::npos;
    // The recursion ends because each parent is shorter than its path. perm is passed on, so an
    // owner-only request covers each folder made on the way.
    if (!root && !is_dir(parent)) {
      if (auto r = MakeDirs(parent, perm); !r) return r;
    }
  }
  // Needs no check: file_path fails only where to_wide does, and that was tested at the top.
  auto fp = file_path(path);
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, 0};
  if (owner_only(perm)) sa.lpSecurityDescriptor = owner_only_descriptor(true);
  BOOL ok = CreateDirectoryW(fp->c_str(), &sa);
  DWORD e = last_error();
  if (sa.lpSecurityDescriptor) LocalFree(sa.lpSecurityDescriptor);
  if (!ok && !(e == ERROR_ALREADY_EXISTS && is_dir(path))) {
    return std::unexpected(win::sys_error("mkdir", path, e));
  }
  return {};
}

Result<> RenameFile(const std::string& from, const std::string& to) {
  auto f = file_path(from);
  auto t = file_path(to);
  DWORD e = 0;
  if (!f || !t) {
    e = ERROR_INVALID_NAME;
  } else if (!MoveFileExW(f->c_str(), t->c_str(), kMoveReplace | kMoveWriteThrough)) {
    e = last_error();
  }
  if (e == 0) return {};
  // Built by hand because sys_error names one path and a rename has two.
  util::Error err;
  err.msg = "rename " + from + " " + to + ": " + error_text(e);
  err.sys = error_cause(e);
  return std::unexpected(err);
}

Result<> RemoveFile(const std::string& path) {
  auto w = file_path(path);
  if (!w || path.empty()) return std::unexpected(conversion_error("remove", path));
  if (DeleteFileW(w->c_str())) return {};
  DWORD e = last_error();
  // DeleteFileW refuses folders, so a folder gets a second try with the right call, and that
  // call's error is the one reported. Only an empty folder is removed; a full one gives ENOTEMPTY.
  if (is_dir(path)) {
    if (RemoveDirectoryW(w->c_str())) return {};
    e = last_error();
  }
  return std::unexpected(win::sys_error("remove", path, e));
}

Result<std::string> ReadFile(const std::string& path) {
  auto f = File::open(path, OpenMode::Read);
  if (!f) return std::unexpected(f.error());
  std::string out;
  std::string buf(65536, '\0');
  for (;;) {
    auto n = f->read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    // Reads until the end rather than trusting the size beforehand, so a file that grows meanwhile
    // is still read whole. The handle is closed by the destructor on each way out.
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  return out;
}

bool PathExists(const std::string& path) { return attributes(path) != kInvalidAttributes; }

void SyncDir(const std::string&) {
  // A rename on Windows is written through (MOVEFILE_WRITE_THROUGH); folders cannot be flushed.
}

Result<int64_t> FreeSpace(const std::string& path) {
  auto w = file_path(path);
  if (!w || path.empty()) return std::unexpected(conversion_error("statfs", path));
  uint64_t avail = 0, total = 0, free = 0;
  if (!GetDiskFreeSpaceExW(w->c_str(), &avail, &total, &free)) {
    return std::unexpected(win::sys_error("statfs", path, last_error()));
  }
  // avail respects the user's disk quota and can be less than the volume's free space. The cap
  // keeps a huge figure from turning negative in the cast.
  return static_cast<int64_t>(std::min<uint64_t>(avail, INT64_MAX));
}

std::vector<std::string> Drives() {
  DWORD mask = GetLogicalDrives();
  std::vector<std::string> out;
  for (int i = 0; i < 26; ++i) {
    if (mask & (DWORD{1} << i)) out.push_back(std::string(1, static_cast<char>('A' + i)) + ":\\");
  }
  if (out.empty()) out.push_back("C:\\");
  return out;
}

// ---- Shell -------------------------------------------------------------------------------------

namespace {

Result<> shellOpen(const std::string& verb, const std::string& target, const std::string& params) {
  // Written by the worker through a reference, so join() must come before the return.
  Result<> result;
  // COM wants a single-threaded apartment of its own for the shell's verbs; a fresh thread
  // gives one without touching the caller's.
  std::thread worker([&] {
    HRESULT init = CoInitializeEx(nullptr, 6);  // apartment-threaded, OLE1 and DDE off
    auto v = to_wide(verb);
    auto t = to_wide(target);
    auto p = to_wide(params);
    if (!t) {
      result = std::unexpected(conversion_error("open", target));
    } else {
      std::intptr_t rc =
          ShellExecuteW(nullptr, v ? v->c_str() : nullptr, t->c_str(),
                        (p && !p->empty()) ? p->c_str() : nullptr, nullptr, 1 /* SW_SHOWNORMAL */);
      // ShellExecuteW returns a number above 32 on success; anything up to 32 is an error code of
      // its own.
      if (rc <= 32) {
        result = std::unexpected(util::errorf("ShellExecute failed (code {})", rc));
      }
    }
    // S_OK and S_FALSE both count as an initialisation that must be undone once; after a failure
    // there is nothing to undo.
    if (init == 0 || init == 1) CoUninitialize();
  });
  worker.join();
  return result;
}

std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return ".";
  // Keeps the backslash for a file in a drive's root: C:\a.txt gives C:\, because a bare "C:"
  // means that drive's current folder.
  if (slash == 2 && path[1] == ':') return path.substr(0, 3);
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

}  // namespace

Result<> OpenPath(const std::string& path) { return shellOpen("open", path, ""); }

Result<> OpenURL(const std::string& address) { return shellOpen("open", address, ""); }

Result<> RevealPath(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    return std::unexpected(conversion_error("open", path));
  }
  // For a file that has since been moved or deleted, its former folder is opened instead.
  if (!PathExists(path)) return OpenPath(parent_of(path));
  if (is_dir(path)) return OpenPath(path);
  std::string windir = win::env("WINDIR");
  std::string explorer = windir.empty() ? "explorer.exe" : win::join(windir, "explorer.exe");
  // Explorer reads its own command line, not by the C runtime's rules: the raw form it expects.
  auto e = to_wide(explorer);
  auto p = to_wide(path);
  if (e && p) {
    // Gives "C:\Windows\explorer.exe" /select,"C:\a b.txt", with the quotes after the comma. The
    // path needs no escaping, as a Windows file name cannot contain a quote.
    std::wstring line = L"\"" + *e + L"\" /select,\"" + *p + L"\"";
    if (start_raw(*e, line)) return {};
  }
  // If Explorer cannot be started this way, the folder is still shown, only without the file
  // selected.
  return OpenPath(parent_of(path));
}

}  // namespace qlm::plat
