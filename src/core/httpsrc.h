// The source through which the transfer engines read the bytes of a download, and its HTTP and
// HTTPS implementation: the GET request of a byte range (headers, login, range), the reading of
// the answer's head into what the engines need (status, size, range, validators, file name,
// announced digests, content encodings), and the classification of every failure of a transport,
// a request or a connection into a transfer error with its code, fatal flag and Over mark.
// Also the parsers of Content-Range, Retry-After, HTTP dates and digest headers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net.h"
#include "core/types.h"
#include "util/context.h"
#include "util/error.h"

namespace qlm::core {

inline const std::string DefaultUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";

// The lower-case request header names that extra headers never set.
const std::vector<std::string>& droppedHeaders();

// What one answer taught.
struct OpenMeta {
  int status = 0;            // HTTP status (FTP: 200, or 206 after an accepted restart offset)
  int64_t total = -1;        // the whole file's size; -1 when the answer does not tell it
  bool rangeOK = false;      // the answer honoured the requested range
  bool acceptRange = false;  // the server announced byte ranges
  std::string etag;          // strong ETag; empty when none or weak
  std::string lastMod;
  std::string contentType;
  std::string disposition;
  std::string finalURL;  // the address finally answered, after redirects
  bool encoded = false;  // the body is decoded from a content encoding: no length, no ranges
  std::optional<Checksum> digest;  // announced by the server, `isAuto` set
};

struct Opened {
  std::unique_ptr<BodyStream> body;
  OpenMeta meta;
};

// Where a transfer engine reads bytes from. Used by many workers of one download at once.
class Source {
 public:
  virtual ~Source() = default;
  // The bytes from `from` up to `end` (exclusive; 0 or less: to the end of the file). The body
  // reads under the same context; cancelling it ends the open or the reads with "canceled".
  virtual util::Result<Opened> open(const util::Context& ctx, int64_t from, int64_t end) = 0;
  // Whether the server is told where a range ends, so that asking for less than a segment
  // costs only a new request on the same connection rather than a new connection.
  virtual bool endsRanges() const { return false; }
};

// A download's HTTP or HTTPS address with what its requests carry. Its fields are fixed at
// construction except the flag that a 416 to a whole-file request sets for good.
class HttpSource final : public Source {
 public:
  // ua empty: DefaultUserAgent; user empty: no login of its own (the address's login, if any).
  HttpSource(std::shared_ptr<HttpClient> client, std::string url, std::string referer,
             std::string ua, std::map<std::string, std::string> headers, std::string user,
             std::string pass);

  util::Result<Opened> open(const util::Context& ctx, int64_t from, int64_t end) override;
  bool endsRanges() const override { return true; }

  // A source for another address over the same client, with the same referrer, user agent,
  // extra headers and login; the login, the Authorization header and the captured cookie stay
  // behind when the address is on another site or goes from https to http.
  // A site login of the settings for the new host then takes its place (see setSiteLogins).
  std::unique_ptr<HttpSource> at(std::string url) const;

  // The site logins by host that `at` applies where the download's own login stays behind;
  // copies made by `at` keep it.
  using SiteLogins = std::function<std::optional<Login>(std::string_view host)>;
  void setSiteLogins(SiteLogins fn) { siteLogins_ = std::move(fn); }

  // The request for the range, or the fatal `url` error of an address that cannot be asked.
  util::Result<HttpRequest> newRequest(int64_t from, int64_t end) const;

  const std::string& url() const { return url_; }

  // The receive buffer of its requests from now on (HttpRequest::receiveBuffer); 0: the
  // transport's own.
  void setReceiveBuffer(size_t n) { recvBuf_.store(n); }

 private:
  std::shared_ptr<HttpClient> client_;
  std::string url_;
  std::string referer_;
  std::string ua_;
  std::map<std::string, std::string> headers_;
  std::string user_;
  std::string pass_;
  std::atomic<size_t> recvBuf_{0};
  std::atomic<bool> noRange_{false};  // whole-file requests from byte 0 go without Range
  SiteLogins siteLogins_;
};

// ---- Parsers -----------------------------------------------------------------------------------

struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t total = -1;  // -1 for "*"
};

// "bytes first-last/total"; none when it does not read.
std::optional<ContentRange> parseContentRange(std::string_view value);

// Seconds or an HTTP date, from now; between 0 and 300 s; 0 for anything else.
std::chrono::milliseconds parseRetryAfter(
    std::string_view value,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// An HTTP date in the IMF-fixdate, the obsolete RFC 850 or the asctime form.
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view value);

// The strongest digest of the first of Repr-Digest, Digest and X-Goog-Hash that gives one, else
// the Content-MD5 of a 200 answer.
std::optional<Checksum> digestFromHeaders(const HeaderList& headers, int status);

// Each dash-separated word capitalised ("content-type" gives "Content-Type"); a name that is
// not a header token comes back unchanged.
std::string canonicalHeaderName(std::string_view name);

// ---- Classification ----------------------------------------------------------------------------

// The transfer error of any failure: a carried transfer error as it is; the canceled error;
// certificates (`tls`), refused addresses (`url`), too many redirects and time-outs, name
// lookups (`dns`; the name is taken from "Could not resolve host: <name>" or "lookup <name>"),
// failed connects (`network` with Over), anything else `network` (Over when the server reset
// the connection). Knows the transport's libcurl codes and the system's error codes.
util::Error classifyNetErr(const util::Error& e);

// The transfer error inside an error, else classifyNetErr of it.
util::Error asSrcErr(const util::Error& e);

}  // namespace qlm::core
