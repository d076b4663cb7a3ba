/*
 * Turns an address into a GET request, and the answer into a readable body with what its headers
 * tell, or into a classified error. open() builds the request with newRequest(), sends it through
 * the client and passes the answer to handle(), which checks status and range and wraps a
 * compressed body in a decoder. Transport failures go through classifyNetErr() and refused
 * statuses through statusError(), so callers can decide on a retry by code and fatal flag. at()
 * makes a source for another address and decides which login data go along. noRange_ is remembered
 * between calls on one source and changes its later requests.
 */
#include "core/httpsrc.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>

#include "util/encoding.h"
#include "util/strings.h"
#include "util/time.h"

namespace qlm::core {

using util::Error;
using util::Result;

// The names are in lower case because newRequest() lowers a name before it looks here. They are
// headers that the request sets itself or that belong to the connection; a Range from the user,
// for one, would ask for other bytes than handle() then checks.
const std::vector<std::string>& droppedHeaders() {
  static const std::vector<std::string> names = {"host",
                                                 "content-length",
                                                 "connection",
                                                 "range",
                                                 "accept-encoding",
                                                 "transfer-encoding",
                                                 "upgrade",
                                                 "te",
                                                 "trailer",
                                                 "keep-alive",
                                                 "proxy-authorization",
                                                 "proxy-connection",
                                                 "if-range",
                                                 "expect"};
  return names;
}

// ---- Parsers -----------------------------------------------------------------------------------

namespace {

// The whole text must be the number: something left over, as in 12x, or a value beyond 64 bits
// gives nullopt.
std::optional<int64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// A header value that cannot end its line early or smuggle another field in.
bool safeValue(std::string_view v) {
  // The length 3 is given because the text holds a NUL; a view of the bare literal would end
  // before it and let NUL through.
  return v.find_first_of(std::string_view("\r\n\0", 3)) == v.npos;
}

}  // namespace

std::optional<ContentRange> parseContentRange(std::string_view value) {
  std::string_view v = util::trim_view(value);
  if (v.size() <= 5 || !util::equal_fold(v.substr(0, 5), "bytes")) return std::nullopt;
  v = util::trim_view(v.substr(5));
  if (!v.empty() && v.front() == '=') v = util::trim_view(v.substr(1));
  size_t slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view range = util::trim_view(v.substr(0, slash));
  std::string_view total = util::trim_view(v.substr(slash + 1));
  size_t dash = range.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  auto first = decimal(util::trim_view(range.substr(0, dash)));
  auto last = decimal(util::trim_view(range.substr(dash + 1)));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange cr{*first, *last, -1};
  if (total == "*") return cr;
  auto t = decimal(total);
  if (!t || *t <= *last) return std::nullopt;
  cr.total = *t;
  return cr;
}

namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// Reads the text from the front of `s`, which must match exactly.
bool take(std::string_view& s, std::string_view what) {
  if (!s.starts_with(what)) return false;
  s.remove_prefix(what.size());
  return true;
}

bool takeNumber(std::string_view& s, size_t digits, int& out) {
  if (s.size() < digits) return false;
  out = 0;
  for (size_t i = 0; i < digits; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  s.remove_prefix(digits);
  return true;
}

template <size_t N>
bool takeName(std::string_view& s, const std::array<std::string_view, N>& names, int* index) {
  for (size_t i = 0; i < N; ++i) {
    if (s.starts_with(names[i])) {
      s.remove_prefix(names[i].size());
      if (index) *index = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

// && stops at the first part that does not fit, so s may be left half read; parseHTTPDate() works
// on copies for that reason. A second of 60 is refused.
bool takeClock(std::string_view& s, int& h, int& m, int& sec) {
  return takeNumber(s, 2, h) && take(s, ":") && takeNumber(s, 2, m) && take(s, ":") &&
         takeNumber(s, 2, sec) && h < 24 && m < 60 && sec < 60;
}

// month counts from 0 as in std::tm, so February is 1. The day is checked against the real length
// of the month, because a conversion could roll 30 February over into March. 2000 is a leap year
// by the rule of 400, 1900 is not.
std::optional<std::chrono::system_clock::time_point> makeTime(int year, int month, int day, int h,
                                                              int m, int s) {
  static constexpr int kDaysIn[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int maxDay = kDaysIn[month] + (month == 1 && leap ? 1 : 0);
  if (day < 1 || day > maxDay) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  time_t t = util::utc_time(tm);
  // The clock holds about 292 years either side of 1970; a year such as 4994 would overflow it,
  // and so would the distance between now and a year such as 1694. Dates within half of that
  // (1824 to 2116) are dates; their distance to any other such moment always fits.
  constexpr auto kRange =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max());
  if (t > kRange.count() / 2 || t < -kRange.count() / 2) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace

// Tries three date forms in turn, each on its own copy, so that a failed try takes nothing from
// the next. x.empty() refuses trailing text. The weekday must be a known name but is not compared
// with the date.
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view value) {
  std::string_view v = util::trim_view(value);
  int year = 0, month = 0, day = 0, h = 0, m = 0, s = 0;
  {  // Sun, 06 Nov 1994 08:49:37 GMT
    std::string_view x = v;
    if (takeName(x, kDays, nullptr) && take(x, ", ") && takeNumber(x, 2, day) && take(x, " ") &&
        takeName(x, kMonths, &month) && take(x, " ") && takeNumber(x, 4, year) && take(x, " ") &&
        takeClock(x, h, m, s) && take(x, " GMT") && x.empty()) {
      return makeTime(year, month, day, h, m, s);
    }
  }
  {  // Sunday, 06-Nov-94 08:49:37 GMT
    std::string_view x = v;
    if (takeName(x, kLongDays, nullptr) && take(x, ", ") && takeNumber(x, 2, day) && take(x, "-") &&
        takeName(x, kMonths, &month) && take(x, "-") && takeNumber(x, 2, year) && take(x, " ") &&
        takeClock(x, h, m, s) && take(x, " GMT") && x.empty()) {
      // Two digits from 69 up mean the 1900s, the rest the 2000s: 94 becomes 1994, 24 becomes
      // 2024.
      year += year >= 69 ? 1900 : 2000;
      return makeTime(year, month, day, h, m, s);
    }
  }
  {  // Sun Nov  6 08:49:37 1994
    std::string_view x = v;
    if (takeName(x, kDays, nullptr) && take(x, " ") && takeName(x, kMonths, &month) &&
        take(x, " ")) {
      // This form pads the day with a blank: before a 6 a second blank announces one digit, while
      // 16 follows as two digits at once.
      bool dayOk = take(x, " ") ? takeNumber(x, 1, day) : takeNumber(x, 2, day);
      if (dayOk && take(x, " ") && takeClock(x, h, m, s) && take(x, " ") &&
          takeNumber(x, 4, year) && x.empty()) {
        return makeTime(year, month, day, h, m, s);
      }
    }
  }
  return std::nullopt;
}

// The wait lies within 0 to 300 s: 120 gives two minutes, 900 is cut to five. A date counts from
// now; one in the past, or unreadable text, gives 0. Through Error::retryAfter the result becomes
// the lower bound in backoffFor().
std::chrono::milliseconds parseRetryAfter(std::string_view value,
                                          std::chrono::system_clock::time_point now) {
  using std::chrono::milliseconds;
  constexpr milliseconds kMax = std::chrono::seconds(300);
  std::string_view v = util::trim_view(value);
  if (v.empty()) return milliseconds(0);
  if (allDigits(v)) {
    // Any run of digits is seconds; one too long to hold is far beyond the bound anyway.
    auto secs = decimal(v);
    if (!secs || *secs >= 300) return kMax;
    return std::chrono::seconds(*secs);
  }
  auto at = parseHTTPDate(v);
  if (!at) return milliseconds(0);
  if (*at <= now) return milliseconds(0);
  auto d = std::chrono::duration_cast<milliseconds>(*at - now);
  return std::min(d, kMax);
}

// The header names are tried in the order of the loop, and the first field with a usable digest
// settles it, even if a later one holds a stronger digest. Within a field the strongest wins.
std::optional<Checksum> digestFromHeaders(const HeaderList& headers, int status) {
  // The order is the ranking, since the index serves as strength; a new algorithm must be put in
  // at its place. The number is the digest's length in bytes, by which cut values are turned away.
  static const std::vector<std::pair<std::string, size_t>> kAlgos = {
      {"md5", 16}, {"sha1", 20}, {"sha256", 32}, {"sha512", 64}};
  auto strength = [](const std::string& algo) -> int {
    for (size_t i = 0; i < kAlgos.size(); ++i) {
      if (kAlgos[i].first == algo) return static_cast<int>(i);
    }
    return -1;
  };
  auto decodeValue = [](std::string_view raw) -> std::optional<std::string> {
    std::string_view v = util::trim_view(raw);
    if (v.starts_with(':')) v.remove_prefix(1);
    if (v.ends_with(':')) v.remove_suffix(1);
    return util::base64_decode(v, util::B64::Std);
  };
  auto counts = [&](const std::string& algo, const std::optional<std::string>& bytes) {
    int s = strength(algo);
    return s >= 0 && bytes && bytes->size() == kAlgos[s].second;
  };

  for (const char* name : {"Repr-Digest", "Digest", "X-Goog-Hash"}) {
    for (const auto& [n, value] : headers) {
      if (!util::equal_fold(n, name)) continue;
      std::optional<Checksum> best;
      int bestStrength = -1;
      std::string_view rest = value;
      for (;;) {
        size_t comma = rest.find(',');
        std::string_view item = util::trim_view(rest.substr(0, comma));
        // The first = parts name and value; base64 may end in further ones, which stay in the
        // value.
        size_t eq = item.find('=');
        if (eq != std::string_view::npos) {
          std::string algo = util::to_lower(util::trim_view(item.substr(0, eq)));
          // SHA-256 becomes sha256, the spelling of kAlgos. Names not listed there, such as
          // crc32c, get strength -1 and are passed over.
          algo.erase(std::remove(algo.begin(), algo.end(), '-'), algo.end());
          auto bytes = decodeValue(item.substr(eq + 1));
          if (counts(algo, bytes) && strength(algo) > bestStrength) {
            bestStrength = strength(algo);
            best = Checksum{algo, util::hex_encode(*bytes), "", true, false};
          }
        }
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
      }
      if (best) return best;
    }
  }
  // Content-MD5 covers the body that was sent, which is the whole file in a 200 but just the part
  // in a 206.
  if (status == 200) {
    if (const std::string* md5 = findHeader(headers, "Content-MD5")) {
      auto bytes = decodeValue(*md5);
      if (counts("md5", bytes)) return Checksum{"md5", util::hex_encode(*bytes), "", true, false};
    }
  }
  return std::nullopt;
}

// Upper case at the start and after a hyphen, lower case elsewhere: x-api-KEY becomes X-Api-Key.
// newRequest() needs this form to recognise Cookie. Text that is not a token comes back unchanged.
std::string canonicalHeaderName(std::string_view name) {
  if (!isToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// ---- Classification ----------------------------------------------------------------------------

namespace {

// The name that a failed lookup was for, from the texts libcurl and resolvers write.
std::string lookedUpName(const std::string& text) {
  // Takes what follows the marker up to a blank, colon, semicolon or comma, so "Could not resolve
  // host: media1; retry" gives media1. Without a marker the whole text is used, so the message
  // still says something.
  for (std::string_view marker : {"resolve host: ", "resolve proxy: "}) {
    size_t at = text.find(marker);
    if (at != std::string::npos) {
      std::string name = text.substr(at + marker.size());
      size_t end = name.find_first_of(" :;,");
      return util::trim(name.substr(0, end));
    }
  }
  size_t at = text.find("lookup ");
  if (at != std::string::npos) {
    std::string name = text.substr(at + 7);
    return util::trim(name.substr(0, name.find_first_of(" :;,")));
  }
  return text;
}

Error tlsError(const std::string& text) {
  return errf(code::tls, true, "the server's security certificate is not trusted: {}", text);
}
Error urlError(const std::string& text) {
  return errf(code::url, true, "invalid address: {}", text);
}
Error redirectsError() { return errf(code::http, true, "too many redirects"); }
Error timeoutError() { return errf(code::timeout, false, "the server did not answer in time"); }
Error dnsError(const std::string& text) {
  return errf(code::dns, false, "cannot find the server {} (check the internet connection)",
              util::quoted(lookedUpName(text)));
}
Error connectError(const std::string& text) {
  Error e = errf(code::network, false, "cannot connect: {}", text);
  e.over = true;
  return e;
}

}  // namespace

// An error that already has a code is handed back untouched, so passing one through twice changes
// nothing. Numbers are compared inside their own category, because curl and errno use the same
// values for different things. Values without a case go on to the text checks at the end, and what
// is left there becomes a network error that is not fatal.
Error classifyNetErr(const Error& e) {
  if (!e.code.empty()) return e;
  const std::string& text = e.msg;
  if (e.sys.category() == curlCategory()) {
    switch (e.sys.value()) {
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_CACERT_BADFILE:
        return tlsError(text);
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT:
        return urlError(text);
      case CURLE_TOO_MANY_REDIRECTS:
        return redirectsError();
      case CURLE_OPERATION_TIMEDOUT:
        return timeoutError();
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        return dnsError(text);
      case CURLE_COULDNT_CONNECT:
        return connectError(text);
      // An abort by the callback counts as a stop, so playlist() does not retry it and fail()
      // reports no error.
      case CURLE_ABORTED_BY_CALLBACK:
        return util::canceled();
      default:
        break;
    }
  } else if (e.sys.category() == std::generic_category() ||
             e.sys.category() == std::system_category()) {
    switch (e.sys.value()) {
      case ECANCELED:
        return util::canceled();
      case ETIMEDOUT:
        return timeoutError();
      case ECONNREFUSED:
      case EHOSTUNREACH:
      case ENETUNREACH:
        return connectError(text);
      default:
        break;
    }
  } else if (e.sys && std::string_view(e.sys.category().name()) == "asio.netdb") {
    return dnsError(text);
  }
  if (text.find("stopped after") != std::string::npos &&
      text.find("redirects") != std::string::npos) {
    return redirectsError();
  }
  Error out = errf(code::network, false, "connection problem: {}", text);
  out.over = text.find("reset by peer") != std::string::npos ||
             text.find("forcibly closed") != std::string::npos;
  return out;
}

Error asSrcErr(const Error& e) { return classifyNetErr(e); }

// ---- Bodies ------------------------------------------------------------------------------------

namespace {

// Reads and drops up to 4096 bytes, so that a short error body ends by itself and its
// connection can be used again, then closes the body.
void drainAndClose(BodyStream& body) {
  std::array<char, 4096> sink;
  size_t drained = 0;
  while (drained < sink.size()) {
    auto n = body.read(sink.data(), sink.size() - drained);
    if (!n || *n == 0) break;
    drained += *n;
  }
  (void)body.close();
}

// A gzip or raw DEFLATE decoder over an answer's body; closing it closes the body too.
class InflateBody final : public BodyStream {
 public:
  // zlib keeps a pointer back to zs_, and next_in points into in_, so the object must stay where
  // it was made; handle() holds it by unique_ptr. A failed start is kept in ok_, because a
  // constructor cannot return it.
  InflateBody(std::unique_ptr<BodyStream> raw, bool gzip) : raw_(std::move(raw)), gzip_(gzip) {
    ok_ = inflateInit2(&zs_, gzip ? 16 + 15 : -15) == Z_OK;
  }
  ~InflateBody() override { (void)close(); }

  // Reads until the gzip header has been read, so that a body that is not gzip data fails at
  // once. The bytes decoded on the way are kept for the first reads.
  Result<> readHeader() {
    if (!ok_) return std::unexpected(bad("cannot start the decoder"));
    // zlib keeps the address of head and fills it while it parses the header, so this must come
    // after inflateInit2 and before the first inflate(). done turns 1 once the header is read and
    // -1 when the data has none.
    gz_header head{};
    inflateGetHeader(&zs_, &head);
    while (head.done == 0 && !ended_) {
      size_t before = pending_.size();
      pending_.resize(before + kOut);
      auto n = step(pending_.data() + before, kOut);
      if (!n) {
        // Inside the header a body that ends early, or is empty, counts as bad gzip data; later on
        // read() reports it as a network error.
        if (truncated_) return std::unexpected(bad("unexpected end of data"));
        return std::unexpected(n.error());
      }
      pending_.resize(before + *n);
    }
    if (head.done != 1) return std::unexpected(bad("invalid header"));
    return {};
  }

  Result<size_t> read(char* buf, size_t n) override {
    if (closed_) return std::unexpected(util::plain("read on a closed body"));
    if (n == 0) return 0;
    // Bytes decoded by readHeader() go out first, or the start of the file would be missing.
    if (pendingOff_ < pending_.size()) {
      size_t k = std::min(n, pending_.size() - pendingOff_);
      std::copy_n(pending_.data() + pendingOff_, k, buf);
      pendingOff_ += k;
      return k;
    }
    // Callers take 0 for the end of the body, but a round can use up input without giving output.
    // So rounds are repeated until there are bytes, an error or the real end.
    for (;;) {
      auto got = step(buf, n);
      if (!got || *got > 0 || ended_) return got;
    }
  }

  Result<> close() override {
    if (closed_) return {};
    closed_ = true;
    if (ok_) inflateEnd(&zs_);
    return raw_->close();
  }

 private:
  static constexpr size_t kOut = 64 * 1024;

  Error bad(std::string_view why) const {
    return errf(code::proto, false, "bad {} stream: {}", gzip_ ? "gzip" : "deflate", why);
  }

  // One round of feeding and inflating; gives the bytes produced (possibly none), 0 with
  // ended_ set at the end of the data.
  Result<size_t> step(char* out, size_t n) {
    if (ended_) return 0;
    // New input is fetched once the old is used up and the last round left room in the output.
    // After a full output zlib may hold more decoded bytes, and asking the body first could report
    // an early end while data is still waiting.
    if (zs_.avail_in == 0 && !outFull_) {
      if (!rawEnded_) {
        auto got = raw_->read(in_.data(), in_.size());
        if (!got) return std::unexpected(got.error());
        if (*got == 0) {
          rawEnded_ = true;
        } else {
          zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
          zs_.avail_in = static_cast<uInt>(*got);
        }
      }
      if (zs_.avail_in == 0) {
        // The body may end here just after a finished member; at any other point the data was cut
        // off.
        if (memberDone_) {
          ended_ = true;
          return 0;
        }
        truncated_ = true;
        return std::unexpected(errf(code::network, false, "the connection ended early"));
      }
    }
    if (memberDone_) {
      // More data after a finished gzip member: another member follows.
      inflateReset(&zs_);
      memberDone_ = false;
    }
    uInt room = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    zs_.next_out = reinterpret_cast<Bytef*>(out);
    zs_.avail_out = room;
    int rc = inflate(&zs_, Z_NO_FLUSH);
    size_t produced = room - zs_.avail_out;
    outFull_ = zs_.avail_out == 0;
    if (rc == Z_STREAM_END) {
      // A finished stream has nothing more to give, even if the output is exactly full. Left set,
      // the flag would keep the next step from reading the body, start a new member without input
      // and then report a complete body as cut off.
      outFull_ = false;
      if (gzip_) {
        memberDone_ = true;
      } else {
        ended_ = true;
      }
      return produced;
    }
    // Z_BUF_ERROR says that no progress was possible, as after a full output with nothing behind
    // it; the next round then fetches input.
    if (rc == Z_OK || rc == Z_BUF_ERROR) return produced;
    return std::unexpected(bad(zs_.msg ? zs_.msg : "corrupt data"));
  }

  std::unique_ptr<BodyStream> raw_;
  bool gzip_;
  z_stream zs_{};
  bool ok_ = false;
  bool closed_ = false;
  bool ended_ = false;       // the decoded data is complete
  bool rawEnded_ = false;    // the body has no more bytes
  bool memberDone_ = false;  // a gzip member ended; another may follow
  bool outFull_ = false;     // the last round filled the output: more may be waiting
  bool truncated_ = false;   // the body ended inside the compressed data
  std::array<char, 64 * 1024> in_{};
  std::string pending_;
  size_t pendingOff_ = 0;
};

// A status outside 200 and 206 as the transfer error it stands for.
Error statusError(const HttpResponse& r) {
  // The order of the tests counts: 503 and 509 must be caught as busy before the general test for
  // 500 and up. Busy answers, server errors, 408 and 425 are not fatal and may be tried again. The
  // last branch takes what is left, such as 400 or an unexpected 204.
  int s = r.status;
  Error e;
  if (s == 401 || s == 407) {
    e = errf(code::auth, true, "the server asks for a user name and password (HTTP {})", s);
  } else if (s == 403) {
    e = errf(code::gone, true, "access denied or link expired (HTTP 403)");
    e.over = true;
  } else if (s == 404 || s == 410) {
    e = errf(code::gone, true, "file not found on the server (HTTP {})", s);
  } else if (s == 416) {
    e = errf(code::changed, true, "the file on the server is shorter than before (HTTP 416)");
  } else if (s == 429 || s == 503 || s == 509) {
    e = errf(code::overlimit, false, "server is busy or limits connections (HTTP {})", s);
    e.over = true;
    e.retryAfter = parseRetryAfter(r.header("Retry-After"));
  } else if (s == 408 || s == 425 || s >= 500) {
    e = errf(code::http, false, "server error (HTTP {})", s);
  } else if (s >= 300 && s <= 399) {
    e = errf(code::http, true, "unexpected redirect (HTTP {})", s);
  } else {
    e = errf(code::http, true, "request refused (HTTP {})", s);
  }
  e.status = s;
  return e;
}

// Gives -1 for an unknown size. With a Transfer-Encoding the Content-Length does not count, so it
// is not read.
int64_t contentLength(const HttpResponse& r) {
  if (!r.header("Transfer-Encoding").empty()) return -1;
  auto v = decimal(util::trim_view(r.header("Content-Length")));
  return v ? *v : -1;
}

// The answer is a compressed file in itself, which is kept as it came.
bool compressedFile(const std::string& contentType, const std::string& finalURL) {
  // The type is judged without its parameters, the path without its query. A file named
  // data.tar.gz that arrives marked as gzip-encoded must stay packed to match its name.
  std::string bare = util::to_lower(util::trim_view(contentType.substr(0, contentType.find(';'))));
  if (bare.find("gzip") != std::string::npos) return true;
  auto u = parseURL(finalURL);
  if (!u) return false;
  std::string path = util::to_lower(u->path.substr(0, u->path.find('?')));
  return path.ends_with(".gz") || path.ends_with(".tgz") || path.ends_with(".svgz");
}

// What the answer taught, or the transfer error it stands for. `end` is the request's end.
Result<Opened> handle(HttpResponse r, int64_t from, int64_t end) {
  OpenMeta m;
  m.status = r.status;
  m.total = -1;
  m.contentType = r.header("Content-Type");
  m.disposition = r.header("Content-Disposition");
  m.lastMod = r.header("Last-Modified");
  m.acceptRange = util::to_lower(r.header("Accept-Ranges")).find("bytes") != std::string::npos;
  m.finalURL = r.url;
  std::string etag = r.header("ETag");
  // A weak ETag, marked W/, does not promise equal bytes, so it is not kept; parts of two versions
  // could otherwise be put together.
  if (!etag.starts_with("W/")) m.etag = etag;

  auto fail = [&](Error e) -> Result<Opened> {
    e.status = r.status;
    drainAndClose(*r.body);
    return std::unexpected(std::move(e));
  };

  int64_t length = contentLength(r);
  if (r.status == 200) {
    // A 200 is accepted even when from is above 0. The body then starts at byte 0, and the caller
    // must see that from the status, since it is the 206 branch that sets rangeOK.
    m.total = length;
  } else if (r.status == 206) {
    std::string value = r.header("Content-Range");
    auto cr = parseContentRange(value);
    // The part must start at the byte asked for, or it would be stored at the wrong place.
    if (!cr || cr->first != from) {
      return fail(errf(code::proto, false, "server sent a wrong range ({})", util::quoted(value)));
    }
    m.rangeOK = true;
    m.total = cr->total;
    // An unknown total is learned from the length only when the range runs to the end of the
    // file; a bounded range's length says nothing about the file.
    if (cr->total < 0) m.total = end <= 0 && length >= 0 ? from + length : -1;
  } else {
    return fail(statusError(r));
  }
  m.digest = digestFromHeaders(r.headers, r.status);

  std::string encoding = util::to_lower(util::trim_view(r.header("Content-Encoding")));
  if (encoding.empty() || encoding == "identity") return Opened{std::move(r.body), std::move(m)};
  bool gzip = encoding == "gzip" || encoding == "x-gzip";
  // Comes before the range check below: a packed file is kept as sent, so its offsets fit and it
  // can be resumed.
  if (gzip && compressedFile(m.contentType, m.finalURL)) {
    return Opened{std::move(r.body), std::move(m)};
  }
  if (!gzip && encoding != "deflate") {
    return fail(errf(code::proto, true, "unsupported content encoding {}", util::quoted(encoding)));
  }
  // The offset counts compressed bytes, and the decoder cannot start in the middle of them.
  if (r.status == 206 && from > 0) {
    return fail(errf(code::proto, true, "server compresses ranges: cannot resume"));
  }
  auto decoder = std::make_unique<InflateBody>(std::move(r.body), gzip);
  if (gzip) {
    if (auto ok = decoder->readHeader(); !ok) {
      // The body now belongs to the decoder, so the fail lambda, which reads r.body, cannot be
      // used here.
      Error e = ok.error();
      e.status = m.status;
      drainAndClose(*decoder);
      return std::unexpected(std::move(e));
    }
  }
  // Size, ranges and digest describe the compressed bytes while the reader gets the unpacked ones,
  // so they are withdrawn.
  m.encoded = true;
  m.total = -1;
  m.rangeOK = false;
  m.acceptRange = false;
  m.digest.reset();
  return Opened{std::move(decoder), std::move(m)};
}

// Replaces a header of the same name (without regard to case), or adds it.
void setHeader(HeaderList& headers, std::string name, std::string value) {
  for (auto& [n, v] : headers) {
    if (util::equal_fold(n, name)) {
      n = std::move(name);
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace

// ---- HttpSource --------------------------------------------------------------------------------

HttpSource::HttpSource(std::shared_ptr<HttpClient> client, std::string url, std::string referer,
                       std::string ua, std::map<std::string, std::string> headers, std::string user,
                       std::string pass)
    : client_(std::move(client)),
      url_(std::move(url)),
      referer_(std::move(referer)),
      ua_(std::move(ua)),
      headers_(std::move(headers)),
      user_(std::move(user)),
      pass_(std::move(pass)) {}

Result<HttpRequest> HttpSource::newRequest(int64_t from, int64_t end) const {
  auto target = parseURL(url_);
  if (!target) return std::unexpected(classifyNetErr(target.error()));
  HttpRequest req;
  req.url = target->url;
  req.receiveBuffer = recvBuf_.load();
  bool uaOk = !ua_.empty() && safeValue(ua_);
  setHeader(req.headers, "User-Agent", uaOk ? ua_ : DefaultUserAgent);
  setHeader(req.headers, "Accept", "*/*");
  // Asks for the plain bytes, so that sizes and offsets are those of the file. A server may
  // compress all the same, which handle() deals with.
  setHeader(req.headers, "Accept-Encoding", "identity");
  if (!referer_.empty() && safeValue(referer_)) setHeader(req.headers, "Referer", referer_);

  const auto& dropped = droppedHeaders();
  // These come after the defaults and replace User-Agent, Accept or Referer where the names match.
  // Fields that are dropped or badly formed are left out without an error.
  for (const auto& [name, value] : headers_) {
    if (name.empty()) continue;
    if (std::find(dropped.begin(), dropped.end(), util::to_lower(name)) != dropped.end()) continue;
    // A name that is not a token could carry a field of its own past the checks above.
    if (!isToken(name) || !safeValue(value)) continue;
    std::string canonical = canonicalHeaderName(name);
    if (canonical == "Cookie") {
      req.cookie = value;
    } else {
      setHeader(req.headers, canonical, value);
    }
  }

  if (!user_.empty()) {
    req.auth = Login{user_, pass_};
  } else if (target->login) {
    req.auth = target->login;
  }

  // end is the first byte not wanted, while HTTP names the last one wanted: 0 and 1000 give
  // bytes=0-999. Without an end the range stays open, and it is sent even from byte 0, since a 206
  // shows that the server can resume.
  if (end > 0) {
    setHeader(req.headers, "Range", fmt::format("bytes={}-{}", from, end - 1));
  } else if (from >= 1 || !noRange_.load()) {
    setHeader(req.headers, "Range", fmt::format("bytes={}-", from));
  }
  return req;
}

Result<Opened> HttpSource::open(const util::Context& ctx, int64_t from, int64_t end) {
  for (bool first = true;; first = false) {
    auto req = newRequest(from, end);
    if (!req) return std::unexpected(req.error());
    bool ranged = findHeader(req->headers, "Range") != nullptr;
    auto answer = client_->get(ctx, std::move(*req));
    if (!answer) return std::unexpected(classifyNetErr(answer.error()));
    // An empty file has no byte 0, so a server may refuse bytes=0- with 416. The request is
    // repeated once without a range, and noRange_ keeps that for later calls. first and ranged see
    // to it that a second 416 goes to handle() as an error.
    if (answer->status == 416 && from == 0 && end <= 0 && first && ranged) {
      drainAndClose(*answer->body);
      noRange_.store(true);
      continue;
    }
    return handle(std::move(*answer), from, end);
  }
}

// On the same site, unless the step leads from https down to http, all headers and the login go
// along. Elsewhere Cookie, Authorization and the login stay behind, and siteLogins_ is asked for a
// login of the new host. An address that cannot be parsed counts as elsewhere. noRange_ is not
// passed on, so a new address is first asked with a range again.
std::unique_ptr<HttpSource> HttpSource::at(std::string url) const {
  auto here = parseURL(url_);
  auto there = parseURL(url);
  bool sameOrigin = here && there && sameSite(here->host, there->host) &&
                    !(here->scheme == "https" && there->scheme == "http");
  if (sameOrigin) {
    auto same = std::make_unique<HttpSource>(client_, std::move(url), referer_, ua_, headers_,
                                             user_, pass_);
    same->siteLogins_ = siteLogins_;
    same->recvBuf_.store(recvBuf_.load());
    return same;
  }
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : headers_) {
    if (util::equal_fold(name, "Cookie") || util::equal_fold(name, "Authorization")) continue;
    headers.emplace(name, value);
  }
  std::optional<Login> site;
  if (siteLogins_ && there) site = siteLogins_(there->host);
  auto other =
      std::make_unique<HttpSource>(client_, std::move(url), referer_, ua_, std::move(headers),
                                   site ? site->user : "", site ? site->pass : "");
  other->siteLogins_ = siteLogins_;
  other->recvBuf_.store(recvBuf_.load());
  return other;
}

}  // namespace qlm::core
