/*
 * Trims, compares and case-folds text, and converts and normalises paths held as UTF-8. The first
 * helpers work byte by byte and know only ASCII; fold_case() and trim_unicode() decode whole
 * characters and cope with malformed bytes. Path functions work on the text alone, without looking
 * at the disk, and clean_path() goes through to_path() and path_text() to keep the encoding.
 */
#include "util/strings.h"

namespace qlm::util {

namespace {
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

// The result is a view into the argument's storage and must not outlive it.
std::string_view trim_view(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Only ASCII case is ignored, so "É" and "é" differ. Comparing sizes first is enough because
// lower() maps one byte to one byte.
bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace qlm::util

#include <filesystem>

#include "util/encoding.h"

namespace qlm::util {

namespace {

char32_t fold(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  // Capitals here lie 32 below their small letters, as É (0xC9) and é (0xE9). 0xD7 is the
  // multiplication sign, which has no case.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177) || (c >= 0x1E00 && c <= 0x1EFF) ||
      (c >= 0x1A0 && c <= 0x1A5) || (c >= 0x1CD && c <= 0x1DC)) {
    // Pairs of capital (even) and small (odd) letters; Vietnamese lives in 1E00-1EFF.
    if (c >= 0x1CD && c <= 0x1DC) return (c % 2 == 1) ? c + 1 : c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  // In these ranges the capitals are the odd ones: 0x139 becomes 0x13A.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  if (c == 0x1AF) return 0x1B0;  // Ư
  if (c == 0x110) return 0x111;  // Đ
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  // This Cyrillic block lies 80 below its small letters: Ё (0x401) becomes ё (0x451).
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

}  // namespace

std::string fold_case(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return to_lower(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto r = decode_rune(s.substr(i));
    // Where no character can be decoded, the byte is copied unchanged and skipped, so the loop
    // still moves forward.
    if (r.len == 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    append_utf8(out, fold(r.cp));
    i += static_cast<size_t>(r.len);
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trim_unicode(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto r = decode_rune(s.substr(b));
    if (r.len == 0 || !is_unicode_space(r.cp)) break;
    b += static_cast<size_t>(r.len);
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character.
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    // The decoded character must span exactly the bytes stepped over; a malformed tail stops the
    // trimming. For "a" plus U+00A0 (61 C2 A0), k stops at C2, both bytes decode as one space, and
    // e drops from 3 to 1.
    auto r = decode_rune(s.substr(k, e - k));
    if (r.len == 0 || static_cast<size_t>(r.len) != e - k || !is_unicode_space(r.cp)) break;
    e = k;
  }
  return std::string(s.substr(b, e - b));
}

namespace {

// True when the path has nothing to clean: no empty, "." or ".." parts and no trailing
// separator. Most paths the program compares are already clean.
bool already_clean(std::string_view p) {
  size_t start = 0;
  // Runs one past the end so that the last part is checked too; in "a/b/" that part is empty,
  // which reveals the trailing separator.
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/' && p[i] != '\\') continue;
    std::string_view part = p.substr(start, i - start);
    // The empty part before a leading separator is the root, not a doubled separator.
    bool leading_root = start == 0 && i == 0;
    if (!leading_root && (part.empty() || part == "." || part == "..")) return false;
    start = i + 1;
  }
  return true;
}

}  // namespace

std::string clean_path(std::string_view p) {
  if (p.empty()) return ".";
  if (already_clean(p)) return std::string(p);
  // Symbolic links are not followed: "a/link/.." becomes "a" wherever the link points. The loop
  // below keeps at least one character, so "/" survives.
  std::string out = path_text(to_path(p).lexically_normal());
  while (out.size() > 1 && (out.back() == '/' || out.back() == '\\')) out.pop_back();
  if (out.empty()) return ".";
  return out;
}

}  // namespace qlm::util

namespace qlm::util {

std::string join_path(const std::string& dir, const std::string& name) {
  // Without this an empty folder would turn a relative name into one under the root.
  if (dir.empty()) return name;
  if (dir.back() == '/' || dir.back() == '\\') return dir + name;
  return dir + static_cast<char>(std::filesystem::path::preferred_separator) + name;
}

}  // namespace qlm::util

namespace qlm::util {

std::filesystem::path to_path(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string path_text(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

}  // namespace qlm::util
