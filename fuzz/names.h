// The rule of every file name the program creates, for the targets that read names from outside
// text: not empty, valid UTF-8, no path separator, reserved or control character, no reserved
// device name, no trailing dot or space, at most 255 bytes.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "fuzz/check.h"

namespace qlm::fuzz {

inline bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += n;
  }
  return true;
}

inline void checkSafe(const std::string& name, std::string_view what) {
  check(!name.empty(), "an empty name from", what);
  check(name.size() <= 255, "a name longer than 255 bytes from", what);
  check(validUtf8(name), "a name that is not UTF-8 from", what);
  for (unsigned char c : name) {
    check(c >= 0x20 && c != 0x7f, "a control character in a name from", what);
    check(std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) == std::string_view::npos,
          "a reserved character in a name from", what);
  }
  check(name.back() != '.' && name.back() != ' ', "a trailing dot or space in a name from", what);
  std::string stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static const std::set<std::string> devices = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  check(!devices.count(stem), "a device name from", what);
}

}  // namespace qlm::fuzz
