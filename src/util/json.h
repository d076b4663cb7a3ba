// JSON helpers on top of Boost.JSON: the compact and two-space indented writers of the program's
// files and answers, strict parsing, and the field readers that decode records over their
// defaults (a missing key or null keeps the value; a value of the wrong type is an error).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "util/error.h"

namespace qlm::util {

namespace bj = boost::json;

// Compact JSON text: no blanks, no line breaks.
std::string to_compact(const bj::value& v);
// Indented JSON text: two blanks per level, "key": value, empty containers as {} and [],
// no final line break.
std::string to_pretty(const bj::value& v);

// Parses one JSON text (no comments, no trailing commas); the error names the failure.
Result<bj::value> parse_json(std::string_view text);

// The JSON kind of a value as messages name it: "null", "a list", "a text", "a number", ...
const char* kind_name(const bj::value& v);

// Thrown by the readers below on a value of the wrong type; caught where a record is decoded.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void read(const bj::value& v, std::string& out);
void read(const bj::value& v, bool& out);
void read(const bj::value& v, int64_t& out);
void read(const bj::value& v, int& out);
void read(const bj::value& v, double& out);
void read(const bj::value& v, std::map<std::string, std::string>& out);

// A list: null empties it; an array is read element by element into fresh values.
template <class T>
void read(const bj::value& v, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array()) throw DecodeError("expected a list");
  std::vector<T> fresh;
  fresh.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) {
    T item{};
    read(e, item);
    fresh.push_back(std::move(item));
  }
  out = std::move(fresh);
}

// An optional list or record: null makes it absent; any other value is read into a fresh one.
template <class T>
void read(const bj::value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  T item{};
  read(v, item);
  out = std::move(item);
}

// The object of a record; anything else but null is a type error (null leaves the record).
const bj::object* record_of(const bj::value& v);

// Reads the key into out when it is present and not null; the key's name goes into the error.
template <class T>
void field(const bj::object& o, std::string_view key, T& out) {
  auto it = o.find(key);
  if (it == o.end()) return;
  if (it->value().is_null()) {
    if constexpr (requires { out.reset(); }) {
      out.reset();
    } else if constexpr (requires { out.clear(); }) {
      // A null list reads as an absent (empty) list; a null text keeps its value.
      if constexpr (!std::is_same_v<T, std::string>) out.clear();
    }
    return;
  }
  try {
    read(it->value(), out);
  } catch (const DecodeError& e) {
    throw DecodeError(std::string(key) + ": " + e.what());
  }
}

// Decodes a whole JSON text over the given record. The top level must be an object: a file
// that holds null, a list or a single value is not a record, and reading it as an empty one
// would let the next save replace a good backup with nothing.
template <class T>
Result<> decode_json(std::string_view text, T& out) {
  auto v = parse_json(text);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) {
    return std::unexpected(plain(std::string("json: cannot decode the top level: expected an "
                                             "object, not ") +
                                 kind_name(*v)));
  }
  try {
    read(*v, out);
  } catch (const DecodeError& e) {
    return std::unexpected(plain(std::string("json: cannot decode ") + e.what()));
  }
  return {};
}

// Writers for the omit-when-empty rule of records.
inline void put(bj::object& o, std::string_view key, bj::value v) { o[key] = std::move(v); }
inline void put_nonempty(bj::object& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
inline void put_nonzero(bj::object& o, std::string_view key, int64_t v) {
  if (v != 0) o[key] = v;
}
inline void put_true(bj::object& o, std::string_view key, bool v) {
  if (v) o[key] = true;
}

// A list of texts, or null when it is empty.
bj::value strings_or_null(const std::vector<std::string>& v);
bj::value strings(const std::vector<std::string>& v);
bj::value ints_or_null(const std::vector<int>& v);

}  // namespace qlm::util
