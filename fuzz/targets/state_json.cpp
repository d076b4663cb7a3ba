// state.json, the list of downloads, as the program reads it at start: version and downloads,
// each download through its decoder. Checks: a list that reads gives records whose saved form
// reads back to the same saved form.
#include <cstdint>
#include <string>
#include <vector>

#include "core/types.h"
#include "fuzz/check.h"
#include "fuzz/sandbox.h"
#include "util/json.h"

using qlm::fuzz::check;

namespace {

struct StateFile {
  int64_t version = 0;
  std::vector<qlm::core::Download> downloads;
};

void read(const boost::json::value& v, StateFile& s) {
  const boost::json::object* o = qlm::util::record_of(v);
  if (!o) return;
  qlm::util::field(*o, "version", s.version);
  qlm::util::field(*o, "downloads", s.downloads);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qlm::fuzz::sandbox();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  StateFile sf;
  if (!qlm::util::decode_json(text, sf)) return 0;
  for (const auto& d : sf.downloads) {
    std::string saved = qlm::util::to_compact(boost::json::value_from(d));
    qlm::core::Download back;
    auto r = qlm::util::decode_json(saved, back);
    check(r.has_value(), "a saved download does not read back", saved);
    std::string again = qlm::util::to_compact(boost::json::value_from(back));
    check(again == saved, "a saved download reads back otherwise", saved + "\n" + again);
  }
  return 0;
}
