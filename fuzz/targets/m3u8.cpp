// M3U8 playlists and tag attribute lists as a server may send them. The first line of the input
// is the playlist's own address, the rest its text. Checks: exactly one of master and media,
// every piece's range and init-section index within bounds, keys of 16-byte IVs, and the
// attribute reader's names upper case.
#include <cctype>
#include <cstdint>
#include <string>

#include "core/hls.h"
#include "fuzz/check.h"

using qlm::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [base, text] = qlm::fuzz::split_lines<2>(in);

  for (const auto& [name, value] : qlm::core::parseAttrs(text)) {
    for (char c : name)
      check(!std::islower(static_cast<unsigned char>(c)), "lower-case name", name);
  }
  qlm::core::parseByteRange(text);
  qlm::core::resolveRef(base, text.substr(0, text.find('\n')));

  auto p = qlm::core::parseM3U8(text, base);
  if (!p) {
    check(p.error().fatal, "a playlist error that is not fatal", p.error().msg);
    return 0;
  }
  check(p->master.has_value() != p->media.has_value(), "not exactly one of master and media");
  if (p->master) {
    auto sorted = p->master->sorted();
    check(sorted.size() <= p->master->variants.size(), "more sorted variants than listed");
    for (const auto& v : p->master->variants) p->master->audioFor(v.audio);
  }
  if (p->media) {
    const auto& m = *p->media;
    check(m.segs.size() <= qlm::core::kMaxPlaylistPieces, "too many pieces");
    for (const auto& s : m.segs) {
      check(s.mapIdx >= -1 && s.mapIdx < static_cast<int>(m.maps.size()),
            "init index out of range");
      check(s.off >= 0 && s.n >= -1, "negative range");
      if (s.key) check(s.key->iv.empty() || s.key->iv.size() == 16, "an IV not of 16 bytes");
    }
    for (const auto& mp : m.maps) check(mp.off >= 0 && mp.n >= -1, "negative init range");
  }
  return 0;
}
