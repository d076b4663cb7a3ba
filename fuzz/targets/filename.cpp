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
#include "fuzz/names.h"

using qlm::fuzz::check;
using qlm::fuzz::checkSafe;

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
