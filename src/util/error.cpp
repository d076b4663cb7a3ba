/*
 * Builds error values from failed system calls or by prefixing context to another error; both
 * wrappers keep the system cause, so missing() and no_space() still answer after wrapping.
 */
#include "util/error.h"

#include <cerrno>
#include <cstring>

namespace qlm::util {

bool Error::missing() const {
  return sys == std::errc::no_such_file_or_directory || sys == std::errc::not_a_directory;
}

bool Error::no_space() const {
#ifdef EDQUOT
  // std::errc has no quota value, so the raw number is compared, which has this meaning only
  // within its category.
  if (sys.category() == std::generic_category() && sys.value() == EDQUOT) return true;
#endif
  return sys == std::errc::no_space_on_device;
}

Error sys_error(std::string_view op, std::string_view path, std::error_code ec) {
  Error e;
  e.msg = fmt::format("{} {}: {}", op, path, ec.message());
  e.sys = ec;
  return e;
}

Error sys_error(std::string_view op, std::string_view path, int errnum) {
  // The generic category is what the EDQUOT test in no_space() matches.
  return sys_error(op, path, std::error_code(errnum, std::generic_category()));
}

Error wrap(std::string_view context, const Error& inner) {
  Error e = inner;
  e.msg = fmt::format("{}: {}", context, inner.msg);
  return e;
}

Error wrap_plain(std::string_view context, const Error& inner) {
  Error e;
  e.msg = fmt::format("{}: {}", context, inner.msg);
  e.sys = inner.sys;
  return e;
}

Error canceled() {
  Error e;
  e.msg = "canceled";
  e.code = "canceled";
  return e;
}

}  // namespace qlm::util
