// The records shared by the download manager, the transfer engines and the control server: the
// persisted Download of one download with its small parts, statuses and kinds, the transfer
// error codes, manager events, the inputs of the manager's operations and the manager's
// Options, each with its exact JSON form.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "util/error.h"
#include "util/json.h"
#include "util/log.h"
#include "util/time.h"

namespace qlm::core {

namespace bj = boost::json;
using util::errf;
using util::Error;
using util::ErrorCode;
using util::nowMs;
using util::Result;

// ---- Statuses and kinds ----------------------------------------------------------------------

namespace status {
inline const std::string paused = "paused";            // idle; every new download begins here
inline const std::string queued = "queued";            // waiting until its queue starts it
inline const std::string connecting = "connecting";    // a run has been started
inline const std::string downloading = "downloading";  // the engine receives data
inline const std::string finishing = "finishing";      // verifying, joining or moving the file
inline const std::string completed = "completed";      // the file is in place
inline const std::string error = "error";              // the last run failed
}  // namespace status

// A running transfer: connecting, downloading or finishing.
bool Active(std::string_view status);

namespace kind {
inline const std::string http = "http";
inline const std::string ftp = "ftp";
inline const std::string hls = "hls";
inline const std::string ytdlp = "ytdlp";
inline const std::string video = "video";  // probes only; no download has it
}  // namespace kind

// ---- Transfer error codes --------------------------------------------------------------------

namespace code {
inline const std::string url = "url";
inline const std::string auth = "auth";
inline const std::string gone = "gone";
inline const std::string changed = "changed";
inline const std::string overlimit = "overlimit";
inline const std::string http = "http";
inline const std::string proto = "proto";
inline const std::string tls = "tls";
inline const std::string timeout = "timeout";
inline const std::string dns = "dns";
inline const std::string network = "network";
inline const std::string canceled = "canceled";
inline const std::string disk = "disk";
inline const std::string nospace = "nospace";
inline const std::string folder = "folder";
inline const std::string checksum = "checksum";
inline const std::string internal = "internal";
inline const std::string drm = "drm";
inline const std::string live = "live";
inline const std::string tool = "tool";
inline const std::string needffmpeg = "needffmpeg";
inline const std::string format = "format";
inline const std::string site = "site";
inline const std::string botcheck = "botcheck";
inline const std::string geo = "geo";
}  // namespace code

// Every transfer error code, in the order of the table the web pages translate.
const std::vector<std::string>& AllErrorCodes();

// ---- Parts of a download ---------------------------------------------------------------------

// One journal entry: the part file holds every byte from s up to p; e is the exclusive end.
struct Segment {
  int64_t s = 0;
  int64_t e = 0;
  int64_t p = 0;
  bool operator==(const Segment&) const = default;
};

struct Checksum {
  std::string algo;      // md5, sha1, sha256 or sha512
  std::string expected;  // lower-case hex
  std::string actual;    // computed at the end
  bool isAuto = false;   // JSON "auto": taken from the server's digest headers
  bool ok = false;
  bool operator==(const Checksum&) const = default;
};

struct HLSInfo {
  std::string variant;
  std::string audio;
  std::string label;
  int64_t total = 0;
  int64_t doneSeg = 0;
  bool toMp4 = false;
  bool operator==(const HLSInfo&) const = default;
};

struct YTInfo {
  std::string format;
  std::string label;
  bool audio = false;
  bool operator==(const YTInfo&) const = default;
};

// ---- The persisted record of one download ----------------------------------------------------

struct Download {
  std::string id;
  std::string url;
  std::string finalURL;
  std::string kind;
  std::string dir;
  std::string fileName;
  bool nameLocked = false;
  bool dirLocked = false;
  std::string category;
  std::string queue;
  int64_t qPos = 0;
  int64_t size = -1;
  int64_t done = 0;
  std::string status;
  std::string err;
  std::string errCode;
  int64_t resumable = 0;  // 1 ranges work, 0 not learned yet, -1 cannot be resumed
  int64_t maxConns = 0;
  std::vector<Segment> segments;
  std::string etag;
  bool sampleCheck = false;
  std::string lastMod;
  std::string contentType;
  std::string referer;
  std::string userAgent;
  std::string headersEnc;
  std::map<std::string, std::string> headers;  // plain, in memory only; never stored
  std::string user;
  std::string passEnc;
  std::string desc;
  std::string title;
  std::string pageURL;
  int64_t created = 0;
  int64_t lastTry = 0;
  int64_t finished = 0;
  int64_t activeMs = 0;
  int64_t avgSpeed = 0;
  int64_t limitBps = 0;
  std::optional<Checksum> checksum;
  std::string partPath;
  bool pending = false;
  int64_t retryAt = 0;
  int64_t retries = 0;
  bool wasActive = false;
  int64_t notBefore = 0;
  bool openDone = false;
  std::optional<HLSInfo> hls;
  std::optional<YTInfo> yt;

  bool operator==(const Download&) const = default;
};

// ---- Manager events ----------------------------------------------------------------------------

namespace event {
inline const std::string added = "added";
inline const std::string completed = "completed";
inline const std::string failed = "failed";
inline const std::string queueDone = "queueDone";
}  // namespace event

struct Event {
  std::string type;
  std::string id;
  std::string name;
  std::string path;
  std::string queue;
  std::string action;
  std::string error;
  bool operator==(const Event&) const = default;
};

// ---- Inputs of the manager's operations --------------------------------------------------------

struct AddRequest {
  std::string url;
  std::string dir;
  std::string fileName;
  std::string category;
  std::string queue;
  std::string desc;
  std::string referer;
  std::string userAgent;
  std::string cookie;
  std::map<std::string, std::string> headers;
  std::string user;
  std::string pass;
  int64_t maxConns = 0;
  std::string checksum;
  bool start = false;
  bool pending = false;
  std::string kind;
  std::string title;
  std::string pageURL;
  std::string variant;
  std::string audioURL;
  std::string label;
  std::string format;
  bool audioOnly = false;
  int64_t sizeHint = 0;
  std::string mimeHint;
  bool openDone = false;
};

struct ConfirmRequest {
  std::string dir;
  std::string fileName;
  std::string category;
  std::string queue;
  std::string desc;
  bool later = false;
  std::string variant;
  std::string audioURL;
  std::string label;
};

// An edit of a download: an absent (or null) field leaves the value unchanged.
struct Patch {
  std::optional<std::string> url;
  std::optional<std::string> desc;
  std::optional<std::string> queue;
  std::optional<int64_t> limit;
  std::optional<int64_t> maxConns;
  std::optional<std::string> user;
  std::optional<std::string> pass;
  std::optional<std::string> referer;
  std::optional<std::string> checksum;
  std::optional<bool> openDone;
  std::optional<std::string> dir;
  std::optional<std::string> fileName;
};

// What the shell gives NewManager.
struct Options {
  std::string dataDir;                 // empty: the platform's data folder
  std::optional<std::string> rootCAs;  // PEM roots for TLS checks; none: the system's roots
  bool proxyLoopback = false;
  std::chrono::milliseconds retryBase{0};       // 0 or less: 500 ms
  std::chrono::milliseconds connectTimeout{0};  // 0 or less: 45 s
  std::chrono::milliseconds idleTimeout{0};     // 0: the idleTimeoutSec setting
  std::chrono::milliseconds journalEvery{0};    // 0 or less: 4 s
  bool noAutoResume = false;
  bool manageAutostart = false;
  std::function<std::chrono::system_clock::time_point()> clock;  // none: the system clock
  util::Logf logf;
};

// ---- JSON forms
// ----------------------------------------------------------------------------------

void tag_invoke(const bj::value_from_tag&, bj::value& v, const Segment& s);
void tag_invoke(const bj::value_from_tag&, bj::value& v, const Checksum& c);
void tag_invoke(const bj::value_from_tag&, bj::value& v, const HLSInfo& h);
void tag_invoke(const bj::value_from_tag&, bj::value& v, const YTInfo& y);
void tag_invoke(const bj::value_from_tag&, bj::value& v, const Download& d);
void tag_invoke(const bj::value_from_tag&, bj::value& v, const Event& e);

// Decoders over an existing value (absent keys keep it); a wrong type throws util::DecodeError.
void read(const bj::value& v, Segment& s);
void read(const bj::value& v, Checksum& c);
void read(const bj::value& v, HLSInfo& h);
void read(const bj::value& v, YTInfo& y);
void read(const bj::value& v, Download& d);
void read(const bj::value& v, AddRequest& r);
void read(const bj::value& v, ConfirmRequest& r);
void read(const bj::value& v, Patch& p);

}  // namespace qlm::core
