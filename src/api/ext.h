// The browser extension's side of the control server: pairing by hello and the user's decision,
// the capture settings with the record of outdated extensions, the capture of browser downloads
// with its check that the manager gets the same file, media and video additions, link batches,
// stream variants of media addresses, and the program's own extension ID. The routes are
// registered by Server::routesExt; the tables live in Server::ExtTables under the server's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "api/server.h"
#include "core/hls.h"

namespace qlm::api {

// Extensions whose pairing is accepted without asking the user: the program's own, under the
// ID that Chromium-based browsers derive from the public key in its manifest.
const std::vector<std::string>& trustedExtensionIDs();

// The text after the first "://" without leading and trailing slashes; empty without "://".
std::string extensionID(std::string_view origin);
// Whether version a is older than b, comparing dotted whole numbers (missing or unreadable parts
// count as 0).
bool olderVersion(std::string_view a, std::string_view b);
// Whether a content type is a web page.
bool isHTML(std::string_view type);

// One waiting pairing request.
struct PairReq {
  std::string origin;
  std::string name;
  std::string browser;
  int64_t since = 0;  // Unix milliseconds
};
void tag_invoke(const bj::value_from_tag&, bj::value& v, const PairReq& r);

// An extension that reported a missing or outdated version.
struct OldExt {
  std::chrono::system_clock::time_point first;
  std::chrono::system_clock::time_point last;
  bool selfUpdates = false;  // it reported a version, so it updates itself
};

// A browser download or a media choice handed over by the extension.
struct ExtDownload {
  std::string url;
  std::string filename;  // not used by the server
  int64_t size = 0;      // 0 or less: unknown
  std::string mime;
  std::string referrer;
  std::string cookie;
  std::string userAgent;
  std::string pageUrl;
  std::string pageTitle;
  std::string kind;
  std::string variant;
  std::string audioUrl;
  std::string label;
  std::string format;
  bool audioOnly = false;
  bool noDialog = false;
};
void read(const bj::value& v, ExtDownload& d);
// The pending download the manager is asked to add.
core::AddRequest toAdd(const ExtDownload& d);

// One media address of the media route, as sent and as answered.
struct MediaItem {
  std::string url;
  std::string type;  // "hls" is probed
  std::string mime;
  int64_t size = 0;
  std::vector<core::MediaVariant> variants;
  bool live = false;
  std::string error;
};
void read(const bj::value& v, MediaItem& m);
void tag_invoke(const bj::value_from_tag&, bj::value& v, const MediaItem& m);

// The tables of the extension routes. Every method is called with the server's lock held and
// calls nothing outside the tables.
struct Server::ExtTables {
  using Time = std::chrono::system_clock::time_point;

  std::map<std::string, PairReq> pairing;  // by origin; at most maxPairing
  std::map<std::string, Time> denied;      // origin to the time of its last denial
  std::map<std::string, OldExt> extOld;    // by origin; at most maxOld
  std::optional<Time> extOldTold;          // the last OldExtension call

  static constexpr size_t maxPairing = 5;
  static constexpr size_t maxOld = 32;

  enum class Hello { pending, busy, denied };
  // A hello of an extension that is not paired: refused while denied, busy when the table is
  // full of other origins, else recorded (a waiting request is left as it is).
  Hello hello(const PairReq& r, Time now, std::chrono::milliseconds denial);
  // The user's decision: the waiting request taken out (none when there was none); a refusal
  // is recorded as a denial either way.
  std::optional<PairReq> decide(const std::string& origin, bool allow, Time now,
                                std::chrono::milliseconds denial);
  // A reported version (empty: none) and the previous one; true when OldExtension is to be
  // told now (tell says whether there is anybody to tell).
  bool noteVersion(const std::string& origin, const std::string& version, const std::string& was,
                   Time now, const ExtTimes& times, bool tell);
  // Stale records dropped; whether one of the others counts as outdated now.
  bool outdated(Time now, const ExtTimes& times);
};

}  // namespace qlm::api
