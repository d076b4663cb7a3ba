// Error values shared by every module: the message exactly as the system shows it, the transfer
// error code with its flags, and the system cause when a system call failed.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace qlm::util {

struct Error {
  std::string msg;     // shown to people; never carries the code
  std::string code;    // transfer error code ("disk", "timeout", ...); empty for a plain error
  bool fatal = false;  // an automatic retry cannot help
  bool over = false;   // the server limits connections
  std::chrono::milliseconds retryAfter{0};  // delay the server asked for
  int status = 0;                           // HTTP status or FTP reply code behind it
  std::error_code sys;                      // system cause, when one is known

  const std::string& what() const { return msg; }

  // The cause is a file or folder that is not there.
  bool missing() const;
  // The cause is a full disk or an exhausted quota.
  bool no_space() const;
};

template <class T = void>
using Result = std::expected<T, Error>;

// A plain error without a transfer code.
inline Error plain(std::string msg) {
  Error e;
  e.msg = std::move(msg);
  return e;
}

// A plain error formatted from a format string.
template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return plain(fmt::format(f, std::forward<Args>(args)...));
}

// A transfer error with a code and the fatal flag; the rest of the record left empty.
template <class... Args>
Error errf(std::string code, bool fatal, fmt::format_string<Args...> f, Args&&... args) {
  Error e;
  e.msg = fmt::format(f, std::forward<Args>(args)...);
  e.code = std::move(code);
  e.fatal = fatal;
  return e;
}

// An error of a system call on a path, worded "<op> <path>: <system message>".
Error sys_error(std::string_view op, std::string_view path, std::error_code ec);
Error sys_error(std::string_view op, std::string_view path, int errnum);

// "<context>: <inner message>", keeping the inner error's code, flags and cause, so that
// ErrorCode still finds the code after wrapping.
Error wrap(std::string_view context, const Error& inner);

// "<context>: <inner message>" as a plain error: the code and flags are not carried on.
Error wrap_plain(std::string_view context, const Error& inner);

// The transfer error code carried by an error, or the empty text.
inline const std::string& ErrorCode(const Error& e) { return e.code; }

// The error of an operation that ended because its cancellation context ended.
Error canceled();

}  // namespace qlm::util
