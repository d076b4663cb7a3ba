// File names from outside text: Content-Disposition values, addresses, page titles and raw
// names. Input lines: disposition, final address, content type, then any text. Checks: every
// name the program would create is a safe Windows file name (not empty, valid UTF-8, no path
// separator, reserved or control character, no reserved device name, no trailing dot or space,
// at most 255 bytes). (Cleaning a cleaned name may still change it a little: a name cut to
// length can keep a dot before its extension that a second pass drops; both are safe.)
#include <cstdint>
#include <set>
#include <string>

#include "core/filename.h"
#include "fuzz/check.h"

using qlm::fuzz::check;

namespace {

bool validUtf8(std::string_view s) {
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

void checkSafe(const std::string& name, std::string_view what) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [disposition, address, type, text] = qlm::fuzz::split_lines<4>(in);

  checkSafe(qlm::core::SanitizeFileName(in), "SanitizeFileName");
  checkSafe(qlm::core::NameFromURL(address), "NameFromURL");
  checkSafe(qlm::core::PickFileName(disposition, address, type), "PickFileName");
  std::string fromHeader = qlm::core::ParseContentDisposition(disposition);
  if (!fromHeader.empty()) checkSafe(qlm::core::SanitizeFileName(fromHeader), "the header's name");
  checkSafe(qlm::core::videoBaseName(text, address), "videoBaseName");
  qlm::core::splitDispositionParams(disposition);
  qlm::core::decodeRFC5987(text);
  qlm::core::cleanMime(type);
  qlm::core::looksGeneric(text);
  qlm::core::extOf(text);

  // A taken name gets a numbered one that is itself safe and not taken.
  std::string name = qlm::core::SanitizeFileName(text);
  std::set<std::string> taken = {name};
  for (int i = 0; i < 3; ++i) {
    std::string next =
        qlm::core::uniqueName(name, [&](const std::string& n) { return taken.count(n) > 0; });
    checkSafe(next, "uniqueName");
    check(!taken.count(next), "uniqueName gave a taken name", next);
    taken.insert(next);
  }
  return 0;
}
