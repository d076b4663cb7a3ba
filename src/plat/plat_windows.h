// Helpers shared by the Windows files of the platform layer: the few Windows types and constants
// the layer needs, declared here by their documented sizes; the libraries and functions, bound by
// name at their first use; text conversion to and from UTF-16; system error texts; and the
// registry functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "plat/plat.h"

namespace qlm::plat::win {

// ---- Types and constants -------------------------------------------------------------------
using BOOL = int;
using DWORD = unsigned long;  // 32 bits on 64-bit Windows
using LONG = long;
using HRESULT = long;
using LSTATUS = long;
using UINT = unsigned int;
using WORD = unsigned short;
using HANDLE = void*;
using HMODULE = void*;
using HKEY = void*;
using HWND = void*;
using HMENU = void*;
using HICON = void*;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  void* lpSecurityDescriptor;
  BOOL bInheritHandle;
};

struct OVERLAPPED {
  std::uintptr_t Internal;
  std::uintptr_t InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};

inline HANDLE invalid_handle() { return reinterpret_cast<HANDLE>(std::intptr_t{-1}); }
inline bool valid(HANDLE h) { return h != nullptr && h != invalid_handle(); }

inline HKEY hkey_current_user() { return reinterpret_cast<HKEY>(std::intptr_t{-2147483647}); }
inline HKEY hkey_local_machine() { return reinterpret_cast<HKEY>(std::intptr_t{-2147483646}); }

constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DRIVE = 15;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_LOCK_VIOLATION = 33;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_HANDLE_DISK_FULL = 39;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_BAD_NETPATH = 53;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_BAD_PATHNAME = 161;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_NO_DATA = 232;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_CANCELLED = 1223;

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD STILL_ACTIVE = 259;

// ---- Libraries and functions bound by name -------------------------------------------------

// A library loaded at its first use: system libraries from the system folder by full path,
// kernel32 by its bare name.
class Library {
 public:
  constexpr Library(const wchar_t* name, bool fromSystemFolder)
      : name_(name), system_(fromSystemFolder) {}
  HMODULE module();

 private:
  const wchar_t* name_;
  bool system_;
  std::once_flag once_;
  HMODULE module_ = nullptr;
};

extern Library kernel32, user32, shell32, advapi32, ole32, crypt32, bcrypt, iphlpapi, ntdll;

// Whether the program runs under wine, whose ntdll names its own version.
bool under_wine();

// Resolves the function at its first use; nothing when the library or the function is missing.
void (*resolve(Library& lib, const char* name))();

// Sets the thread's last-error value, for a function that could not be bound.
void set_last_error(DWORD code);
DWORD last_error();

// The program's handler of console events (Ctrl+C, Ctrl+Break, the console closing, log-off,
// shutdown), as the system calls it on a thread of its own; TRUE when the event was handled.
BOOL console_event(DWORD event);

// A function of a library bound by name at its first call. A function that cannot be bound
// (missing from this Windows) gives `fail` with the last error ERROR_PROC_NOT_FOUND, which every
// caller already handles as that function's failure: the program goes on without it.
template <class Sig>
class Proc;

template <class R, class... A>
class Proc<R(A...)> {
  using Fail = std::conditional_t<std::is_void_v<R>, int, R>;

 public:
  constexpr Proc(Library& lib, const char* name, Fail fail = Fail{})
      : lib_(lib), name_(name), fail_(fail) {}

  R operator()(A... args) const {
    Fn fn = get();
    if (!fn) {
      set_last_error(ERROR_PROC_NOT_FOUND);
      if constexpr (std::is_void_v<R>) {
        return;
      } else {
        return fail_;
      }
    }
    return fn(args...);
  }
  bool available() const { return get() != nullptr; }

 private:
  using Fn = R (*)(A...);
  Fn get() const {
    std::call_once(once_, [this] { fn_ = reinterpret_cast<Fn>(resolve(lib_, name_)); });
    return fn_;
  }
  Library& lib_;
  const char* name_;
  Fail fail_;
  mutable std::once_flag once_;
  mutable Fn fn_ = nullptr;
};

// HRESULT_FROM_WIN32 of ERROR_PROC_NOT_FOUND: what a COM call that could not be bound gives.
constexpr HRESULT kProcNotFoundHr = static_cast<HRESULT>(0x8007007FUL);

// ---- Functions used by more than one file ----------------------------------------------------
extern const Proc<BOOL(HANDLE)> CloseHandle;
extern const Proc<HANDLE(const wchar_t*, DWORD, DWORD, SECURITY_ATTRIBUTES*, DWORD, DWORD, HANDLE)>
    CreateFileW;
extern const Proc<DWORD(HANDLE, DWORD)> WaitForSingleObject;
extern const Proc<UINT(wchar_t*, UINT)> GetSystemDirectoryW;
extern const Proc<void*(void*)> LocalFree;
extern const Proc<void(void*)> CoTaskMemFree;
extern const Proc<HRESULT(void*, DWORD)> CoInitializeEx;
extern const Proc<void()> CoUninitialize;
extern const Proc<HWND()> GetForegroundWindow;
extern const Proc<BOOL(HWND)> IsWindow;
extern const Proc<int(HWND, wchar_t*, int)> GetClassNameW;
extern const Proc<HANDLE(DWORD, BOOL, DWORD)> OpenProcess;
extern const Proc<HANDLE()> GetCurrentProcess;
extern const Proc<DWORD()> GetCurrentProcessId;
extern const Proc<BOOL(HANDLE, DWORD, HANDLE*)> OpenProcessToken;
extern const Proc<BOOL(HANDLE, int, void*, DWORD, DWORD*)> GetTokenInformation;
extern const Proc<BOOL(void*, void*)> EqualSid;

// ---- Text -------------------------------------------------------------------------------------

// UTF-8 to UTF-16 (without the terminating zero; c_str() adds it). Invalid bytes become the
// replacement character. Nothing when the text holds a zero byte.
std::optional<std::wstring> to_wide(std::string_view s);
// UTF-16 to UTF-8; unpaired surrogates become the replacement character.
std::string from_wide(std::wstring_view w);
// A zero-terminated text that Windows returned: nothing for a null pointer, at most 32768 units.
std::string utf16PtrToString(const wchar_t* p);

// ---- Errors -----------------------------------------------------------------------------------

// The system's own text of a Windows error code.
std::string error_text(DWORD code);
// The portable cause of a Windows error code, so that Error::missing() and no_space() work.
std::error_code error_cause(DWORD code);
// "<op> <path>: <system text>" with the cause of the code.
util::Error sys_error(std::string_view op, std::string_view path, DWORD code);
// The conversion error of a text with a zero byte.
util::Error conversion_error(std::string_view op, std::string_view path);

// ---- Paths ------------------------------------------------------------------------------------

// The path in the form Windows file calls take: long absolute paths get the \\?\ prefix so that
// they are not cut at 260 units; nothing when the path cannot be converted.
std::optional<std::wstring> file_path(std::string_view path);
std::string env(const char* name);
bool is_dir(const std::string& path);
bool is_file(const std::string& path);
// The system folder (GetSystemDirectoryW, 300 units); empty when unknown.
std::string system_folder();
// Joins a folder and a name with a backslash.
std::string join(const std::string& dir, const std::string& name);

// ---- Owner-only access ------------------------------------------------------------------------

// A security descriptor that grants full access to the current user alone and to nothing
// inherited (a protected access list); inheritable by what is made in a folder when `folder`.
// Null when it cannot be made; free it with LocalFree.
void* owner_only_descriptor(bool folder);
// True when the permission bits give nothing to group and others.
inline bool owner_only(unsigned perm) { return (perm & 077) == 0; }

// ---- Registry ---------------------------------------------------------------------------------

struct RegValue {
  DWORD type = 0;
  std::string bytes;
};
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;

std::optional<RegValue> regReadRaw(HKEY root, const std::string& key, const std::string& name);
std::optional<std::string> regReadString(HKEY root, const std::string& key,
                                         const std::string& name);
std::optional<uint32_t> regReadDWORD(HKEY root, const std::string& key, const std::string& name);
// The entries of a REG_MULTI_SZ value.
std::optional<std::vector<std::string>> regReadMulti(HKEY root, const std::string& key,
                                                     const std::string& name);
Result<> regWriteString(HKEY root, const std::string& key, const std::string& name,
                        const std::string& value);
Result<> regDeleteValue(HKEY root, const std::string& key, const std::string& name);

// ---- Connections ------------------------------------------------------------------------------

// The process that owns the connection from the client's IPv4 address and port to the server's,
// by the system's TCP owner table; nothing when the connection is not in it.
std::optional<DWORD> tcp_owner(const std::string& clientAddr, uint16_t clientPort,
                               const std::string& serverAddr, uint16_t serverPort);

// ---- Processes --------------------------------------------------------------------------------

// Runs a system program hidden, waits at most the limit and gives its failure: a start failure,
// a non-zero exit code ("<name>: exit status N") or the time limit.
Result<> run_system_tool(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit);
// The Windows command line of a program and its arguments, each quoted by the rules that the
// C runtime's parser undoes.
std::wstring command_line(const std::wstring& program, const std::vector<std::wstring>& args);
// Starts a raw command line without waiting (the process handle is closed at once).
Result<> start_raw(const std::wstring& program, const std::wstring& cmdline);

}  // namespace qlm::plat::win
