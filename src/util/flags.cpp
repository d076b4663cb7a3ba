/*
 * Matches arguments against registered options and writes the parsed values straight through the
 * callers' pointers. The add methods fill flags_; parse() then walks the arguments from left to
 * right, looks up names with find() and converts the text by the option's kind, so registration
 * has to come first. Values are stored as they are read, so an error leaves the options before it
 * already set.
 */
#include "util/flags.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace qlm::util {

// The pointer loses its type in Flag, and parse() casts it back by the kind stored beside it, so
// the two must agree. The target must still exist when parse() runs.
void FlagSet::add_bool(std::string name, bool* target, std::string help) {
  flags_.push_back({std::move(name), Kind::Bool, target, std::move(help)});
}

void FlagSet::add_string(std::string name, std::string* target, std::string help) {
  flags_.push_back({std::move(name), Kind::String, target, std::move(help)});
}

void FlagSet::add_int(std::string name, int64_t* target, std::string help) {
  flags_.push_back({std::move(name), Kind::Int, target, std::move(help)});
}

// With duplicate names the first one registered wins. The result points into flags_, so a later
// add may invalidate it.
const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

namespace {

std::optional<bool> parse_bool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False")
    return false;
  return std::nullopt;
}

std::optional<int64_t> parse_int(const std::string& v) {
  std::string_view s = v;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A bare "0x" is too short for this branch; it falls through to the octal one, where the
  // leftover "x" fails to parse.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    // A plain leading zero means octal: "017" gives 15 and "08" is an error. A single "0" stays
    // decimal.
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  // The whole text must be used up, so "12k" fails, and so does a second sign, which from_chars
  // does not accept for an unsigned type.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // The negative side reaches one further, to 2^63; the unsigned subtraction then wraps to the
    // bit pattern of INT64_MIN.
    if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - mag);
  }
  if (mag > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(mag);
}

}  // namespace

std::expected<std::vector<std::string>, std::string> FlagSet::parse(
    const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // not an option: the rest is address text
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // a lone "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return std::unexpected(fmt::format("bad flag syntax: {}", a));
    }
    ++i;
    std::string value;
    bool has_value = false;
    // Only the first '=' splits, so "-a=b=c" sets a to "b=c".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const Flag* f = find(name);
    if (!f) {
      if (name == "h" || name == "help") return std::unexpected(std::string(kHelpRequested));
      return std::unexpected(fmt::format("flag provided but not defined: -{}", name));
    }
    switch (f->kind) {
      case Kind::Bool: {
        // A boolean does not take the next argument: in "-v false" the word "false" ends the
        // options and is returned with the rest.
        if (!has_value) {
          *static_cast<bool*>(f->target) = true;
          break;
        }
        auto b = parse_bool(value);
        if (!b) {
          return std::unexpected(
              fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name));
        }
        *static_cast<bool*>(f->target) = *b;
        break;
      }
      case Kind::String:
      case Kind::Int: {
        if (!has_value) {
          if (i >= args.size()) {
            return std::unexpected(fmt::format("flag needs an argument: -{}", name));
          }
          // The next argument is taken whatever it looks like, so "-n -5" passes -5 to an int
          // option n.
          value = args[i++];
        }
        if (f->kind == Kind::String) {
          *static_cast<std::string*>(f->target) = value;
        } else {
          auto n = parse_int(value);
          if (!n) {
            return std::unexpected(
                fmt::format("invalid value \"{}\" for flag -{}: parse error", value, name));
          }
          *static_cast<int64_t*>(f->target) = *n;
        }
        break;
      }
    }
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

std::string FlagSet::usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  // Sorting pointers leaves flags_ in registration order, which find() relies on for duplicates.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out;
  for (const auto* f : sorted) {
    out += "  -" + f->name;
    if (f->kind == Kind::String) out += " string";
    if (f->kind == Kind::Int) out += " int";
    out += "\n    \t" + f->help + "\n";
  }
  return out;
}

}  // namespace qlm::util
