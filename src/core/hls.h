// HLS streams: the M3U8 reader (master and media playlists, keys, init sections, byte ranges),
// the resolution of the references inside a playlist, the ordering and labelling of the stream
// choices offered to users, the fetching of playlist texts with their time limit and size cap,
// and the records of a probe request and answer with their JSON forms. The parsing and the
// labels are pure and run on the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "util/context.h"
#include "util/error.h"

namespace qlm::core {

class HttpSource;

// One entry of #EXT-X-STREAM-INF.
struct HLSVariant {
  std::string url;        // the variant's media playlist
  int64_t bandwidth = 0;  // bits per second
  int width = 0;          // 0 when the playlist gives no usable resolution
  int height = 0;
  std::string codecs;  // as written
  std::string audio;   // group id of its sound renditions; empty when absent

  // The variant carries sound only: no height and codecs that name no picture codec.
  bool audioOnly() const;
};

// One #EXT-X-MEDIA entry of TYPE AUDIO.
struct HLSAudio {
  std::string group, name, lang;
  std::string uri;  // empty when the tag has no URI or an empty one
  bool def = false;
};

// A master playlist; every address in it is absolute.
struct HLSMaster {
  std::vector<HLSVariant> variants;  // playlist order
  std::vector<HLSAudio> audios;      // playlist order

  // The variants best first (height, then bandwidth, both highest first; ties keep playlist
  // order), each address once; the master is left unchanged.
  std::vector<HLSVariant> sorted() const;
  // The address of the sound track of a group: its first DEFAULT rendition with an address,
  // else its first rendition with an address, else empty.
  std::string audioFor(std::string_view group) const;
};

struct HLSKey {
  std::string uri;  // the 16-byte key; empty only when URI cannot be read as an address
  std::string iv;   // 16 bytes, or empty when the tag gives no usable IV
};

// An init section. A key tag before it applies to it as to the pieces after that tag.
struct HLSMap {
  std::string url;
  int64_t off = 0;
  int64_t n = -1;                     // -1 for the whole resource
  std::shared_ptr<const HLSKey> key;  // the key in force where the section is declared
  // The IV the section is decrypted with: its key's own, else the one the first piece that
  // uses the section gets from its sequence number.
  std::string iv;
};

// The IV of a piece whose key tag gives none: 8 zero bytes, then the sequence number as an
// unsigned 64-bit number, most significant byte first.
std::string sequenceIV(int64_t seq);

// One piece of a media playlist.
struct HLSSeg {
  std::string url;
  double dur = 0;
  int64_t seq = 0;
  std::shared_ptr<const HLSKey> key;  // shared by every piece under the same key tag
  int64_t off = 0;
  int64_t n = -1;  // -1 for the whole resource
  int mapIdx = -1;
};

// A media playlist; every address in it is absolute.
struct HLSMedia {
  std::vector<HLSSeg> segs;
  std::vector<HLSMap> maps;
  bool endList = false;
  bool drm = false;  // some key uses an encryption the program cannot decrypt
  double total = 0;  // seconds
};

// The result of a parse: exactly one of the two is present.
struct HLSPlaylist {
  std::optional<HLSMaster> master;
  std::optional<HLSMedia> media;
};

// The most pieces a media playlist may list, and the longest line a playlist may hold.
inline constexpr size_t kMaxPlaylistPieces = 200000;
inline constexpr size_t kMaxPlaylistLine = 4 << 20;

// The NAME=value list of a tag: upper-case names, trimmed values, the last of a name wins.
std::map<std::string, std::string> parseAttrs(std::string_view text);

// The reference resolved against the base address (RFC 3986); empty when either cannot be
// read as an address.
std::string resolveRef(std::string_view base, std::string_view ref);

struct ByteRange {
  int64_t length = -1;  // -1 when the text cannot be read
  int64_t offset = 0;
  bool hasOffset = false;
};
// "<length>[@<offset>]".
ByteRange parseByteRange(std::string_view text);

// Reads an M3U8 text whose own address is base. Errors carry code "proto" and are fatal.
util::Result<HLSPlaylist> parseM3U8(std::string_view text, std::string_view base);

// A rate as people read it: "999 kbps", "2.5 Mbps".
std::string mbps(int64_t bitsPerSecond);

// One offered stream.
struct MediaVariant {
  std::string url;
  std::string label;
  int width = 0;
  int height = 0;
  int64_t bandwidth = 0;
  std::string audioUrl;
};

// The stream choices of a master playlist, best first, labelled.
std::vector<MediaVariant> toVariants(const HLSMaster& m);

// One choice of the video tool, offered in a probe answer.
struct VideoFormat {
  std::string selector;
  std::string label;
  std::string ext;
  int height = 0;
  int64_t size = 0;
  bool audio = false;
};

// The answer of a media probe.
struct ProbeResult {
  std::string kind;  // "hls" or "ytdlp"
  std::string title;
  double duration = 0;
  std::string thumbnail;
  std::vector<MediaVariant> variants;
  std::vector<VideoFormat> formats;
  bool live = false;
  bool needFfmpeg = false;
  int bestHeight = 0;
  int listCount = 0;
  std::string fileName;
};

// What a probe asks: every key is always written.
struct ProbeRequest {
  std::string url;
  std::string kind;  // "hls" or "video"
  std::string referer;
  std::string userAgent;  // empty: the settings' user agent
  std::string cookie;     // a Cookie header value; empty: none
};

// ---- Fetching ----------------------------------------------------------------------------------

// The largest playlist text, and the one limit over opening and reading it.
inline constexpr size_t kMaxPlaylistBytes = 16 << 20;
inline constexpr std::chrono::milliseconds kPlaylistFetchLimit{40000};

struct FetchedText {
  std::string body;
  std::string finalURL;  // after redirects; the requested address when the source tells none
};

// The whole resource at url through a copy of the source for that address, at most limit
// bytes, within `within` (40 s) over opening and reading. The caller's cancellation gives the
// canceled error; every other failure is classified as a transfer error.
util::Result<FetchedText> fetchText(const util::Context& ctx, const HttpSource& src,
                                    const std::string& url, size_t limit,
                                    std::chrono::milliseconds within = kPlaylistFetchLimit);

struct FetchedPlaylist {
  std::optional<HLSMaster> master;
  std::optional<HLSMedia> media;
  std::string finalURL;
};

// A playlist read from its final address; parse errors are fatal "proto" errors.
util::Result<FetchedPlaylist> fetchPlaylist(const util::Context& ctx, const HttpSource& src,
                                            const std::string& url,
                                            std::chrono::milliseconds within = kPlaylistFetchLimit);

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const ProbeRequest& r);
void read(const boost::json::value& v, ProbeRequest& r);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const MediaVariant& m);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const VideoFormat& f);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const ProbeResult& r);

}  // namespace qlm::core
