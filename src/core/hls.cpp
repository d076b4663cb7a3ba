/*
 * Reads HLS playlists from text or over HTTP and turns them into probe answers that can be written
 * as JSON. A probe checks the address, downloads the playlist within a size and time limit, and
 * parses it against the address that finally answered. Parsing is one pass over the lines in which
 * tags leave state behind for the address lines after them, followed by a second step that settles
 * byte offsets and missing IVs. The result is either a master playlist of streams or a media
 * playlist of pieces, never both. Failures travel back as error results, while unreadable
 * attributes mostly fall back to a neutral value.
 */
#include "core/hls.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/url/url.hpp>

#include "core/httpsrc.h"
#include "core/manager.h"
#include "core/types.h"
#include "core/ytdlp.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/url.h"

namespace qlm::core {

namespace bj = boost::json;

namespace {

// A decimal integer with an optional sign, nothing else around it.
template <class T>
std::optional<T> parseInt(std::string_view s) {
  // from_chars accepts a minus but no plus, so the plus is removed by hand. The second test keeps
  // "+-5" from then reading as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The whole text must be consumed, so "12x" is refused along with numbers that do not fit T.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A decimal number; infinities and NaN read as unreadable, since a duration or a total built
// from them could not be shown or written as JSON.
double parseDuration(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return 0;
  }
  if (s.empty()) return 0;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return 0;
  return v;
}

// Changes ASCII letters only, whatever the locale, and leaves other bytes as they are.
std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A missing attribute and an empty one look the same to the caller.
std::string attr(const std::map<std::string, std::string>& a, const std::string& name) {
  auto it = a.find(name);
  return it == a.end() ? std::string() : it->second;
}

// The IV of a key tag, right-aligned in 16 bytes; empty when it cannot be used.
std::string parseIV(std::string_view text) {
  if (text.starts_with("0x")) text.remove_prefix(2);
  if (text.starts_with("0X")) text.remove_prefix(2);
  if (text.empty()) return {};
  std::string digits(text);
  // Hex decoding needs whole bytes, so an odd count gets a leading zero: "0x1" becomes "01" and
  // ends as fifteen zero bytes followed by 0x01.
  if (digits.size() % 2 != 0) digits.insert(digits.begin(), '0');
  auto bytes = util::hex_decode(digits);
  if (!bytes || bytes->size() > 16) return {};
  std::string iv(16 - bytes->size(), '\0');
  iv += *bytes;
  return iv;
}

util::Error protoError(std::string msg) {
  util::Error e;
  e.msg = std::move(msg);
  e.code = "proto";
  e.fatal = true;
  return e;
}

// Marks a pending byte range that continues after the previous sub-range of its resource.
constexpr int64_t kFollowsPrevious = -1;

// Pieces without their own offset start where the previous sub-range of the same resource
// ended.
void placeByteRanges(std::vector<HLSSeg>& segs, const std::vector<bool>& follows) {
  // Keeps the end of the latest sub-range per address, so pieces of different resources may
  // alternate. With "100@0" followed by "50" on one address, the second piece gets offset 100 and
  // the recorded end becomes 150.
  std::unordered_map<std::string, int64_t> ends;
  for (size_t i = 0; i < segs.size(); ++i) {
    auto& s = segs[i];
    // A negative length means the piece has no sub-range; it is left alone and does not change the
    // recorded end.
    if (s.n < 0) continue;
    if (follows[i]) {
      auto it = ends.find(s.url);
      s.off = it == ends.end() ? 0 : it->second;
    }
    // Numbers from the playlist: an end past the largest offset stays there (the fetch then
    // refuses the range) instead of overflowing.
    int64_t most = std::numeric_limits<int64_t>::max();
    // The offset is tested first because subtracting a negative one from the maximum would itself
    // overflow.
    ends[s.url] = s.off >= 0 && s.n > most - s.off ? most : s.off + s.n;
  }
}

}  // namespace

// Needs positive evidence: a stream with a height or without a codec list is not called audio.
// "mp4a.40.2" gives true, "avc1.4d401f,mp4a.40.2" gives false because of "avc".
bool HLSVariant::audioOnly() const {
  if (height != 0 || codecs.empty()) return false;
  const std::string lower = util::to_lower(codecs);
  for (const char* picture : {"avc", "hvc", "hev", "vp0", "av01", "dvh"}) {
    if (lower.find(picture) != std::string::npos) return false;
  }
  return true;
}

// Orders by height, then bandwidth, both descending; equal entries keep their playlist order.
// Removing repeated addresses comes after the sort, so the entry that survives is the best ranked
// one.
std::vector<HLSVariant> HLSMaster::sorted() const {
  std::vector<HLSVariant> out = variants;
  std::stable_sort(out.begin(), out.end(), [](const HLSVariant& a, const HLSVariant& b) {
    if (a.height != b.height) return a.height > b.height;
    return a.bandwidth > b.bandwidth;
  });
  std::set<std::string> seen;
  std::erase_if(out, [&](const HLSVariant& v) { return !seen.insert(v.url).second; });
  return out;
}

// Picks the default rendition of the group, else the first one with an address. Renditions without
// an address are passed over even when marked default, and an empty result means there is no
// separate audio playlist.
std::string HLSMaster::audioFor(std::string_view group) const {
  if (group.empty()) return {};
  const HLSAudio* first = nullptr;
  for (const auto& a : audios) {
    if (a.group != group || a.uri.empty()) continue;
    if (a.def) return a.uri;
    if (!first) first = &a;
  }
  return first ? first->uri : std::string();
}

// Cuts NAME=value pairs from the front of the text. Quotes are handled apart because a quoted
// value may hold commas: CODECS="avc1,mp4a",BANDWIDTH=100 yields two entries, not three. Names are
// stored in upper case, so lookups must use upper case, and a repeated name keeps its last value.
std::map<std::string, std::string> parseAttrs(std::string_view text) {
  std::map<std::string, std::string> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    std::string name = toUpper(util::trim_view(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    std::string_view value;
    if (!rest.empty() && rest.front() == '"') {
      rest.remove_prefix(1);
      size_t close = rest.find('"');
      // An unclosed quote takes all remaining text as its value, which also ends the loop.
      if (close == std::string_view::npos) {
        value = rest;
        rest = {};
      } else {
        value = rest.substr(0, close);
        rest.remove_prefix(close + 1);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
          rest.remove_prefix(1);
        }
        // The comma after a closing quote must go too, or it would become the first character of
        // the next name.
        if (!rest.empty() && rest.front() == ',') rest.remove_prefix(1);
      }
    } else {
      size_t comma = rest.find(',');
      if (comma == std::string_view::npos) {
        value = rest;
        rest = {};
      } else {
        value = rest.substr(0, comma);
        rest.remove_prefix(comma + 1);
      }
    }
    out[std::move(name)] = util::trim(value);
  }
  return out;
}

namespace {

// The base is read once per playlist, not once per line.
std::string resolveAgainst(const std::optional<boost::urls::url>& base, std::string_view ref) {
  // Every failure gives an empty string, which callers treat as "no usable address".
  auto r = util::parse_url(util::trim_view(ref));
  if (!r) return {};
  if (!base || !base->has_scheme()) {
    // Without a base to resolve against only an absolute reference stands on its own.
    if (!r->has_scheme()) return {};
    r->normalize_path();
    return std::string(r->buffer());
  }
  boost::urls::url out;
  auto ok = boost::urls::resolve(*base, *r, out);
  if (!ok) return {};
  return std::string(out.buffer());
}

}  // namespace

// Writes the number big-endian into the last eight bytes and leaves the first eight zero. For 258
// (0x0102), byte 14 is 1 and byte 15 is 2.
std::string sequenceIV(int64_t seq) {
  std::string iv(16, '\0');
  auto s = static_cast<uint64_t>(seq);
  for (int b = 0; b < 8; ++b) iv[15 - b] = static_cast<char>((s >> (8 * b)) & 0xff);
  return iv;
}

std::string resolveRef(std::string_view base, std::string_view ref) {
  return resolveAgainst(util::parse_url(base), ref);
}

// "1000@500" gives length 1000 and offset 500; "1000" gives the length alone with hasOffset false,
// leaving the caller to choose the start. Length -1 means that there is no usable range.
ByteRange parseByteRange(std::string_view text) {
  ByteRange br;
  text = util::trim_view(text);
  std::string_view len = text;
  if (size_t at = text.find('@'); at != std::string_view::npos) {
    len = text.substr(0, at);
    br.hasOffset = true;
    // A negative offset cannot address a byte of the resource.
    auto off = parseInt<int64_t>(util::trim_view(text.substr(at + 1)));
    br.offset = off && *off >= 0 ? *off : 0;
  }
  // A negative length would read as "the whole resource" further on; it is unreadable.
  auto n = parseInt<int64_t>(util::trim_view(len));
  br.length = n && *n >= 0 ? *n : -1;
  return br;
}

util::Result<HLSPlaylist> parseM3U8(std::string_view text, std::string_view baseText) {
  const auto base = util::parse_url(baseText);
  // A byte order mark would otherwise hide the "#EXTM3U" that the first line must start with.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  HLSMaster master;
  HLSMedia media;
  // Must grow in step with media.segs, since placeByteRanges reads both by the same index.
  std::vector<bool> follows;  // per piece: its offset continues the previous sub-range
  // The stream described by the last #EXT-X-STREAM-INF, waiting for the line that carries its
  // address.
  std::optional<HLSVariant> pending;
  bool isMaster = false;
  bool sawLine = false;
  int64_t nextSeq = 0;
  std::shared_ptr<const HLSKey> key;
  // Index into media.maps of the map in force; -1 until the first #EXT-X-MAP.
  int mapIdx = -1;
  double pendingDur = 0;
  int64_t pendingLen = -1;
  int64_t pendingOff = 0;

  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view raw = text.substr(pos, end - pos);
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    if (raw.size() > kMaxPlaylistLine) {
      return std::unexpected(protoError("a playlist line is longer than 4 MiB"));
    }
    std::string_view line = util::trim_view(raw);
    if (line.empty()) continue;
    // Only blank lines may come before the header. Anything else, such as an HTML error page, is
    // refused here.
    if (!sawLine) {
      if (!line.starts_with("#EXTM3U")) return std::unexpected(protoError("not an HLS playlist"));
      sawLine = true;
      continue;
    }

    if (line.front() == '#') {
      size_t colon = line.find(':');
      std::string_view name = line.substr(0, colon);
      std::string_view value =
          colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
      if (name == "#EXTINF") {
        // For "9.009,Title" only the part before the comma is read. The value waits for the next
        // piece, and an unreadable one counts as 0.
        pendingDur = parseDuration(util::trim_view(value.substr(0, value.find(','))));
      } else if (name == "#EXT-X-KEY") {
        auto a = parseAttrs(value);
        std::string method = toUpper(attr(a, "METHOD"));
        // Ends encryption for the pieces that follow; earlier pieces hold their own reference to
        // the old key.
        if (method.empty() || method == "NONE") {
          key.reset();
        } else if (method == "AES-128") {
          std::string format = util::to_lower(attr(a, "KEYFORMAT"));
          // A key format other than "identity" flags the whole playlist, yet parsing goes on and
          // the key is still recorded.
          if (!format.empty() && format != "identity") media.drm = true;
          // Each tag makes a new object instead of changing the current one, because pieces and
          // maps already read share the old one.
          auto k = std::make_shared<HLSKey>();
          k->uri = resolveAgainst(base, attr(a, "URI"));
          k->iv = parseIV(attr(a, "IV"));
          key = std::move(k);
        } else {
          media.drm = true;
        }
      } else if (name == "#EXT-X-MAP") {
        auto a = parseAttrs(value);
        HLSMap m;
        m.url = resolveAgainst(base, attr(a, "URI"));
        // A map uses the key in force at its own tag, so a key tag further down does not affect
        // it.
        m.key = key;
        if (key) m.iv = key->iv;
        if (auto br = parseByteRange(attr(a, "BYTERANGE")); br.length >= 0) {
          m.n = br.length;
          // Without an offset a map's range starts at 0; unlike a piece, it does not continue an
          // earlier range.
          m.off = br.hasOffset ? br.offset : 0;
        }
        media.maps.push_back(std::move(m));
        // An index stays valid while the vector grows, which a pointer to the map would not.
        mapIdx = static_cast<int>(media.maps.size()) - 1;
      } else if (name == "#EXT-X-MEDIA") {
        isMaster = true;
        auto a = parseAttrs(value);
        if (util::equal_fold(attr(a, "TYPE"), "AUDIO")) {
          HLSAudio au;
          au.group = attr(a, "GROUP-ID");
          au.name = attr(a, "NAME");
          au.lang = attr(a, "LANGUAGE");
          // A missing URI stays empty instead of being resolved against the base, because audioFor
          // relies on the empty value to skip the entry.
          if (std::string uri = attr(a, "URI"); !uri.empty()) au.uri = resolveAgainst(base, uri);
          au.def = util::equal_fold(attr(a, "DEFAULT"), "YES");
          master.audios.push_back(std::move(au));
        }
      } else if (name == "#EXT-X-STREAM-INF") {
        isMaster = true;
        auto a = parseAttrs(value);
        HLSVariant v;
        v.codecs = attr(a, "CODECS");
        v.audio = attr(a, "AUDIO");
        v.bandwidth = parseInt<int64_t>(attr(a, "BANDWIDTH")).value_or(0);
        // A positive average replaces the peak figure, so sorting and labels then use the average.
        if (auto avg = parseInt<int64_t>(attr(a, "AVERAGE-BANDWIDTH")); avg && *avg > 0) {
          v.bandwidth = *avg;
        }
        std::string res = util::to_lower(attr(a, "RESOLUTION"));
        // "1920x1080" gives width 1920 and height 1080. A half that cannot be read becomes 0, and
        // a height of 0 later means "not known".
        if (size_t x = res.find('x'); x != std::string::npos) {
          v.width = parseInt<int>(std::string_view(res).substr(0, x)).value_or(0);
          v.height = parseInt<int>(std::string_view(res).substr(x + 1)).value_or(0);
        }
        pending = std::move(v);
      } else if (name == "#EXT-X-SESSION-KEY" || name == "#EXT-X-SESSION-DATA" ||
                 name == "#EXT-X-I-FRAME-STREAM-INF") {
        isMaster = true;
      } else if (name == "#EXT-X-MEDIA-SEQUENCE") {
        // The number of the next piece; each piece added then raises it by one. Starting at 7, the
        // third piece gets 9.
        nextSeq = parseInt<int64_t>(util::trim_view(value)).value_or(0);
      } else if (name == "#EXT-X-ENDLIST") {
        media.endList = true;
      } else if (name == "#EXT-X-BYTERANGE") {
        if (auto br = parseByteRange(value); br.length >= 0) {
          pendingLen = br.length;
          // The marker cannot be mistaken for a real offset, since parseByteRange never returns a
          // negative one.
          pendingOff = br.hasOffset ? br.offset : kFollowsPrevious;
        }
      }
      continue;
    }

    std::string url = resolveAgainst(base, line);
    if (url.empty()) continue;
    // Must be tested before isMaster: the stream tag has already set that flag, and the next check
    // would drop the stream's address.
    if (pending) {
      pending->url = std::move(url);
      master.variants.push_back(std::move(*pending));
      pending.reset();
      continue;
    }
    if (isMaster) continue;
    HLSSeg s;
    s.url = std::move(url);
    s.dur = pendingDur;
    s.seq = nextSeq;
    s.key = key;
    s.mapIdx = mapIdx;
    bool follow = false;
    if (pendingLen >= 0) {
      s.n = pendingLen;
      follow = pendingOff == kFollowsPrevious;
      // The 0 is provisional for a continuing piece; placeByteRanges replaces it once all pieces
      // are known.
      s.off = follow ? 0 : pendingOff;
    }
    media.total += s.dur;
    media.segs.push_back(std::move(s));
    follows.push_back(follow);
    // Checked after the piece is added, so exactly kMaxPlaylistPieces pieces still pass.
    if (media.segs.size() > kMaxPlaylistPieces) {
      return std::unexpected(protoError("the playlist is too long"));
    }
    ++nextSeq;
    // Length and duration belong to one piece, while key and map stay in force. pendingOff needs
    // no reset, because it is read only when pendingLen is set and the two are set together.
    pendingLen = -1;
    pendingDur = 0;
  }

  // Reached with no header when the text is empty or holds only blank lines.
  if (!sawLine) return std::unexpected(protoError("not an HLS playlist"));
  HLSPlaylist out;
  // One master tag anywhere decides the kind, and pieces collected before it are discarded.
  if (isMaster) {
    if (master.variants.empty()) {
      return std::unexpected(protoError("the playlist lists no streams"));
    }
    out.master = std::move(master);
    return out;
  }
  placeByteRanges(media.segs, follows);
  for (size_t i = 0; i < media.maps.size(); ++i) {
    HLSMap& m = media.maps[i];
    // An encrypted map without its own IV takes the one derived from the first piece that uses it;
    // if that piece has number 7, the IV ends in byte 7. A map that no piece uses keeps an empty
    // IV.
    if (!m.key || !m.iv.empty()) continue;
    auto first = std::find_if(media.segs.begin(), media.segs.end(),
                              [&](const HLSSeg& s) { return s.mapIdx == static_cast<int>(i); });
    if (first != media.segs.end()) m.iv = sequenceIV(first->seq);
  }
  out.media = std::move(media);
  return out;
}

// The kbps form drops the fraction, so 999999 gives "999 kbps", while 2500000 gives "2.5 Mbps".
std::string mbps(int64_t bitsPerSecond) {
  if (bitsPerSecond < 1000000) return fmt::format("{} kbps", bitsPerSecond / 1000);
  return fmt::format("{:.1f} Mbps", static_cast<double>(bitsPerSecond) / 1e6);
}

std::vector<MediaVariant> toVariants(const HLSMaster& m) {
  const auto list = m.sorted();
  // Counted on the sorted list, after repeated addresses are gone, so a bandwidth is added only
  // where two different streams share a height: "1080p (5.0 Mbps)" beside "1080p (3.0 Mbps)", but
  // a plain "720p" when it is alone.
  std::map<int, int> perHeight;
  for (const auto& v : list) ++perHeight[v.height];
  std::vector<MediaVariant> out;
  out.reserve(list.size());
  for (const auto& v : list) {
    MediaVariant mv;
    mv.url = v.url;
    mv.width = v.width;
    mv.height = v.height;
    mv.bandwidth = v.bandwidth;
    if (v.height >= 1) {
      mv.label = fmt::format("{}p", v.height);
      if (perHeight[v.height] > 1 && v.bandwidth > 0) {
        mv.label += fmt::format(" ({})", mbps(v.bandwidth));
      }
    } else if (v.audioOnly()) {
      mv.label = v.bandwidth > 0 ? "audio " + mbps(v.bandwidth) : "audio";
    } else {
      mv.label = v.bandwidth > 0 ? mbps(v.bandwidth) : "stream";
    }
    // Empty when the stream names no audio group or the group has no rendition with an address.
    mv.audioUrl = m.audioFor(v.audio);
    out.push_back(std::move(mv));
  }
  return out;
}

void tag_invoke(const bj::value_from_tag&, bj::value& v, const MediaVariant& m) {
  bj::object o;
  o["url"] = m.url;
  o["label"] = m.label;
  util::put_nonzero(o, "width", m.width);
  util::put_nonzero(o, "height", m.height);
  util::put_nonzero(o, "bandwidth", m.bandwidth);
  util::put_nonempty(o, "audioUrl", m.audioUrl);
  v = std::move(o);
}

void tag_invoke(const bj::value_from_tag&, bj::value& v, const VideoFormat& f) {
  bj::object o;
  o["selector"] = f.selector;
  o["label"] = f.label;
  o["ext"] = f.ext;
  util::put_nonzero(o, "height", f.height);
  util::put_nonzero(o, "size", f.size);
  util::put_true(o, "audio", f.audio);
  v = std::move(o);
}

void tag_invoke(const bj::value_from_tag&, bj::value& v, const ProbeResult& r) {
  bj::object o;
  o["kind"] = r.kind;
  util::put_nonempty(o, "title", r.title);
  // An absent duration stands for "not known", which is also what a sum of unreadable durations
  // comes to.
  if (r.duration != 0) o["duration"] = r.duration;
  util::put_nonempty(o, "thumbnail", r.thumbnail);
  // Converting the list calls the MediaVariant overload above for each element, so its JSON shape
  // is defined there.
  if (!r.variants.empty()) o["variants"] = bj::value_from(r.variants);
  if (!r.formats.empty()) o["formats"] = bj::value_from(r.formats);
  util::put_true(o, "live", r.live);
  util::put_true(o, "needFfmpeg", r.needFfmpeg);
  util::put_nonzero(o, "bestHeight", r.bestHeight);
  util::put_nonzero(o, "listCount", r.listCount);
  util::put_nonempty(o, "fileName", r.fileName);
  v = std::move(o);
}

// ---- Fetching ----------------------------------------------------------------------------------

util::Result<FetchedText> fetchText(const util::Context& ctx, const HttpSource& src,
                                    const std::string& url, size_t limit,
                                    std::chrono::milliseconds within) {
  auto copy = src.at(url);
  // One deadline covers opening and every read together, so a server that sends slowly cannot
  // stretch the fetch beyond it.
  util::Context fetch = ctx.with_timeout(within);
  // The caller's own end is a cancellation; the fetch's limit is a transport failure.
  auto failed = [&](const util::Error& e) -> util::Error {
    if (ctx.stopped()) return util::canceled();
    return asSrcErr(e);
  };
  auto opened = copy->open(fetch, 0, 0);
  if (!opened) return std::unexpected(failed(opened.error()));
  // Closes the body on every way out, errors included. It holds a plain pointer and must be
  // declared after opened, so that it is destroyed first, while the stream still exists.
  struct Closer {
    BodyStream* b;
    ~Closer() { (void)b->close(); }
  } closer{opened->body.get()};
  FetchedText out;
  char buf[64 * 1024];
  while (true) {
    auto n = opened->body->read(buf, sizeof buf);
    if (!n) return std::unexpected(failed(n.error()));
    if (*n == 0) break;
    // Tested before appending, so the text never grows past the limit; a body of exactly limit
    // bytes is accepted.
    if (out.body.size() + *n > limit) {
      return std::unexpected(util::errf(code::proto, true, "the playlist is unreasonably large"));
    }
    out.body.append(buf, *n);
  }
  // After a redirect, relative addresses in the playlist must resolve against the address that
  // answered, not the one asked for.
  out.finalURL = opened->meta.finalURL.empty() ? url : opened->meta.finalURL;
  return out;
}

util::Result<FetchedPlaylist> fetchPlaylist(const util::Context& ctx, const HttpSource& src,
                                            const std::string& url,
                                            std::chrono::milliseconds within) {
  auto text = fetchText(ctx, src, url, kMaxPlaylistBytes, within);
  if (!text) return std::unexpected(text.error());
  // Checked before parsing because without a readable base the parser would silently drop every
  // relative address.
  if (!util::parse_url(text->finalURL)) {
    return std::unexpected(util::errf(code::url, true, "invalid address"));
  }
  auto pl = parseM3U8(text->body, text->finalURL);
  // Only the parser's message is kept, and it goes in as an argument so that braces in it are not
  // read as format fields.
  if (!pl) return std::unexpected(util::errf(code::proto, true, "{}", pl.error().msg));
  FetchedPlaylist out;
  out.master = std::move(pl->master);
  out.media = std::move(pl->media);
  out.finalURL = std::move(text->finalURL);
  return out;
}

// ---- The media probe ---------------------------------------------------------------------------

util::Result<ProbeResult> Manager::probeHLS(const util::Context& ctx, const std::string& url,
                                            const std::string& referer, const std::string& ua,
                                            const std::string& cookie) {
  // The request's own user agent wins over the one in the settings.
  std::string agent = ua.empty() ? settings()->userAgent : ua;
  std::map<std::string, std::string> headers;
  if (!cookie.empty()) headers["Cookie"] = cookie;
  HttpSource src(newClient(), url, referer, agent, std::move(headers), "", "");
  auto pl = fetchPlaylist(ctx, src, url);
  if (!pl) return std::unexpected(pl.error());
  ProbeResult r;
  r.kind = kind::hls;
  // Master is tested first; without it the parser has filled media, which is why the other branch
  // may dereference it unchecked.
  if (pl->master) {
    r.variants = toVariants(*pl->master);
  } else {
    // A playlist without an end marker may still grow, so it counts as live and its duration
    // covers just the pieces listed now.
    r.live = !pl->media->endList;
    r.duration = pl->media->total;
    // A media playlist has no choice of streams, so it is offered as a single variant at the
    // address that answered.
    MediaVariant one;
    one.url = pl->finalURL;
    one.label = "stream";
    r.variants.push_back(std::move(one));
  }
  return r;
}

util::Result<ProbeResult> Manager::Probe(const util::Context& ctx, const ProbeRequest& req) {
  std::string url(util::trim(req.url));
  auto u = util::parse_url(url);
  std::string scheme = u ? util::fold_case(u->scheme()) : std::string();
  // The parse result is tested first, since the host name can only be read from an address that
  // parsed. The scheme was case-folded above, so "HTTPS" passes.
  if (!u || util::url_hostname(*u).empty() || (scheme != "http" && scheme != "https")) {
    return std::unexpected(util::plain("the address is not valid"));
  }
  if (req.kind == "hls") return probeHLS(ctx, url, req.referer, req.userAgent, req.cookie);
  if (req.kind == "video") {
    // The request is copied so that the video probe gets the trimmed address while the caller's
    // request stays unchanged.
    ProbeRequest r = req;
    r.url = url;
    return probeVideo(ctx, r);
  }
  return std::unexpected(util::plain("unknown kind"));
}

// These keys must match the ones read() looks up, or a request written here would lose fields when
// read back.
void tag_invoke(const bj::value_from_tag&, bj::value& v, const ProbeRequest& r) {
  bj::object o;
  o["url"] = r.url;
  o["kind"] = r.kind;
  o["referer"] = r.referer;
  o["userAgent"] = r.userAgent;
  o["cookie"] = r.cookie;
  v = std::move(o);
}

void read(const bj::value& v, ProbeRequest& r) {
  const bj::object* o = util::record_of(v);
  // A value that is not an object leaves the request as it was and reports nothing.
  if (!o) return;
  util::field(*o, "url", r.url);
  util::field(*o, "kind", r.kind);
  util::field(*o, "referer", r.referer);
  util::field(*o, "userAgent", r.userAgent);
  util::field(*o, "cookie", r.cookie);
}

}  // namespace qlm::core
