/*
 * Turns JSON values into text, and JSON text into typed C++ variables. Both writers share the
 * recursive write() and differ only in the indent they pass. Decoding starts at parse_json(); the
 * read() overloads then check a value's type and throw DecodeError on a mismatch, to which field()
 * adds the key and which decode_json() turns into a failed Result. The readers assign their output
 * only after the checks pass, so a throw leaves it unchanged.
 */
#include "util/json.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "util/encoding.h"

namespace qlm::util {

namespace {

void write_string(std::string& out, std::string_view s) {
  // Declared outside the if because s may become a view of it and is read until the end of the
  // function.
  std::string valid;
  if (!valid_utf8(s)) {
    valid = to_valid_utf8(s);
    s = valid;
  }
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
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
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void write_number(std::string& out, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::int64:
      out += fmt::format("{}", v.get_int64());
      break;
    case bj::kind::uint64:
      out += fmt::format("{}", v.get_uint64());
      break;
    case bj::kind::double_: {
      double d = v.get_double();
      // JSON has no notation for NaN or infinity, so they are written as null and do not survive a
      // round trip.
      if (!std::isfinite(d)) {
        out += "null";
      } else {
        out += fmt::format("{}", d);
      }
      break;
    }
    default:
      break;
  }
}

// The depth is the level of the value itself: its children are indented one level deeper and its
// closing bracket returns to depth. With indent 2, the elements of a list at depth 1 start after 4
// blanks and its "]" after 2.
void write(std::string& out, const bj::value& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent <= 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(d * indent), ' ');
  };
  switch (v.kind()) {
    case bj::kind::null:
      out += "null";
      break;
    case bj::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      write_number(out, v);
      break;
    case bj::kind::string:
      write_string(out, v.get_string());
      break;
    case bj::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        write(out, e, indent, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      break;
    }
    case bj::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        write_string(out, kv.key());
        out += indent > 0 ? ": " : ":";
        write(out, kv.value(), indent, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string to_compact(const bj::value& v) {
  std::string out;
  write(out, v, 0, 0);
  return out;
}

std::string to_pretty(const bj::value& v) {
  std::string out;
  write(out, v, 2, 0);
  return out;
}

Result<bj::value> parse_json(std::string_view text) {
  boost::system::error_code ec;
  bj::parse_options opt;
  // Bounds the parser's nesting; deeper text comes back as an error through ec.
  opt.max_depth = 64;
  bj::value v = bj::parse(text, ec, {}, opt);
  if (ec) return std::unexpected(plain("json: " + ec.message()));
  return v;
}

void read(const bj::value& v, std::string& out) {
  if (!v.is_string()) throw DecodeError("expected a text");
  out = std::string(v.get_string());
}

void read(const bj::value& v, bool& out) {
  if (!v.is_bool()) throw DecodeError("expected true or false");
  out = v.get_bool();
}

void read(const bj::value& v, int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
  } else if (v.is_uint64()) {
    // An unsigned value can exceed the signed range, so it is checked before the cast; 2^63 is
    // refused.
    if (v.get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      throw DecodeError("number out of range");
    out = static_cast<int64_t>(v.get_uint64());
  } else {
    // Doubles end up here even when they are whole, so 1.0 is refused.
    throw DecodeError("expected a whole number");
  }
}

void read(const bj::value& v, int& out) {
  // Goes through the 64-bit reader so that the type check is shared and a number too large for int
  // is refused, not cut off.
  int64_t n = 0;
  read(v, n);
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
    throw DecodeError("number out of range");
  out = static_cast<int>(n);
}

void read(const bj::value& v, double& out) {
  if (v.is_double()) {
    out = v.get_double();
  } else if (v.is_int64()) {
    // Whole numbers are accepted for a double; beyond 2^53 the conversion may round.
    out = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    out = static_cast<double>(v.get_uint64());
  } else {
    throw DecodeError("expected a number");
  }
}

void read(const bj::value& v, std::map<std::string, std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_object()) throw DecodeError("expected an object");
  // Entries are collected apart from out, so a bad one halfway through does not leave a mix of old
  // and new. A null entry is an error here, because the text reader refuses null.
  std::map<std::string, std::string> fresh;
  for (const auto& kv : v.get_object()) {
    std::string s;
    read(kv.value(), s);
    fresh[std::string(kv.key())] = std::move(s);
  }
  out = std::move(fresh);
}

const char* kind_name(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "a boolean";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return "a number";
    case bj::kind::string:
      return "a text";
    case bj::kind::array:
      return "a list";
    case bj::kind::object:
      return "an object";
  }
  return "a value";
}

// The pointer borrows from v and is valid only while v lives unchanged. Callers must test for
// nullptr, the result for a JSON null.
const bj::object* record_of(const bj::value& v) {
  if (v.is_null()) return nullptr;
  if (!v.is_object()) throw DecodeError("expected an object");
  return &v.get_object();
}

bj::value strings_or_null(const std::vector<std::string>& v) {
  // The nullptr converts to a JSON null, not to an empty list; strings() gives [] for the same
  // input.
  if (v.empty()) return nullptr;
  return strings(v);
}

bj::value strings(const std::vector<std::string>& v) {
  bj::array a;
  a.reserve(v.size());
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

bj::value ints_or_null(const std::vector<int>& v) {
  if (v.empty()) return nullptr;
  bj::array a;
  for (int n : v) a.emplace_back(n);
  return a;
}

}  // namespace qlm::util
