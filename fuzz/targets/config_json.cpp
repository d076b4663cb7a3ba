// config.json as the program finds it in its data folder at start. Checks: loading never fails
// on a readable folder, whatever the file holds; the settings come back normalised; and the
// text the program would save reads back to the same text.
#include <cstdint>
#include <fstream>
#include <string>

#include "core/config.h"
#include "fuzz/check.h"
#include "fuzz/sandbox.h"
#include "util/json.h"

using qlm::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string dir = qlm::fuzz::sandbox() + "/data";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    std::ofstream out(dir + "/config.json", std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto cfg = qlm::core::loadConfig(dir);
  check(cfg.has_value(), "loading failed", cfg ? "" : cfg.error().msg);

  // Settings compare field by field, which is stricter than comparing their text and cheaper
  // than writing it.
  qlm::core::Settings again = cfg->settings;
  again.normalize();
  std::string first = qlm::core::configJSON(*cfg);
  check(again == cfg->settings, "normalising twice changed the settings", first);

  qlm::core::Config back;
  back.settings = qlm::core::defaultSettings();
  auto r = qlm::util::decode_json(first, back);
  check(r.has_value(), "the saved text does not read back", first);
  back.settings.normalize();
  check(qlm::core::configJSON(back) == first, "the saved text reads back otherwise", first);
  return 0;
}
