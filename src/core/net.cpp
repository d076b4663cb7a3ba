// Two curl multi handles per transport, each driven by a thread of its own (a lane), are the
// connection pools and DNS caches of every client made over it; each client adds a share
// handle of its own that holds only its cookies, locked since its requests may run on either
// lane. Every easy handle is touched by its lane's thread alone once a request is under way.
// Bodies stream through a bounded buffer per request: when a reader falls behind, the transfer
// is paused and resumed as the reader catches up. A reader may instead attach a sink that the
// lane's thread hands each delivery to as it arrives.
#include "core/net.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "util/encoding.h"
#include "util/strings.h"

namespace qlm::core {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using util::Error;
using util::Result;

// ---- Host patterns -----------------------------------------------------------------------------

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  auto sep = [](char c) { return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n'; };
  while (i < text.size()) {
    while (i < text.size() && sep(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !sep(text[i])) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

namespace {

std::string stripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

bool isIPv4(const std::string& s, in_addr* out = nullptr) {
  in_addr a{};
  bool ok = inet_pton(AF_INET, s.c_str(), &a) == 1;
  if (ok && out) *out = a;
  return ok;
}

bool isIPv6(const std::string& s, in6_addr* out = nullptr) {
  in6_addr a{};
  bool ok = inet_pton(AF_INET6, s.c_str(), &a) == 1;
  if (ok && out) *out = a;
  return ok;
}

bool isIPLiteral(std::string_view host) {
  std::string h = stripBrackets(host);
  return isIPv4(h) || isIPv6(h);
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  std::string h = util::to_lower(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  h = stripBrackets(h);
  in_addr v4{};
  if (isIPv4(h, &v4)) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (isIPv6(h, &v6)) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4 loopback address written in the IPv6 mapped form.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool wildcardMatch(std::string_view pattern, std::string_view text) {
  size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text;
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t next = pattern.find('*', start);
    if (next == std::string_view::npos) {
      pieces.push_back(pattern.substr(start));
      break;
    }
    pieces.push_back(pattern.substr(start, next - start));
    start = next + 1;
  }
  const std::string_view first = pieces.front();
  const std::string_view last = pieces.back();
  if (!text.starts_with(first)) return false;
  std::string_view rest = text.substr(first.size());
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    size_t at = rest.find(pieces[i]);
    if (at == std::string_view::npos) return false;
    rest = rest.substr(at + pieces[i].size());
  }
  return rest.ends_with(last);
}

bool matchHostPattern(std::string_view pattern, std::string_view host) {
  std::string p = util::to_lower(util::trim_view(pattern));
  std::string h = util::to_lower(host);
  if (p.empty()) return false;
  if (p == "<local>") return h.find('.') == std::string::npos;
  if (size_t scheme = p.find("://"); scheme != std::string::npos) p.erase(0, scheme + 3);
  if (!p.empty() && p.front() == '[') {
    // [v6]:port or [v6]
    size_t close = p.find(']');
    if (close != std::string::npos) p = p.substr(1, close - 1);
  } else if (std::count(p.begin(), p.end(), ':') == 1) {
    p.erase(p.find(':'));
  }
  if (p.empty()) return false;
  if (p.find('*') != std::string::npos) return wildcardMatch(p, h);
  if (p == h) return true;
  if (p.front() == '.') p.erase(0, 1);
  if (p.empty()) return false;
  return h.size() > p.size() && h.ends_with(p) && h[h.size() - p.size() - 1] == '.';
}

bool bypassMatch(const std::vector<std::string>& patterns, std::string_view host) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return matchHostPattern(p, host); });
}

bool sameSite(std::string_view a, std::string_view b) {
  std::string x = util::to_lower(stripBrackets(a));
  std::string y = util::to_lower(stripBrackets(b));
  if (x.empty() || y.empty()) return false;
  if (x == y) return true;
  if (isIPLiteral(x) || isIPLiteral(y)) return false;
  auto under = [](const std::string& sub, const std::string& parent) {
    return sub.size() > parent.size() + 1 && sub.ends_with(parent) &&
           sub[sub.size() - parent.size() - 1] == '.';
  };
  return under(x, y) || under(y, x);
}

// ---- Site logins -------------------------------------------------------------------------------

std::optional<Login> loginFor(const Settings& settings, std::string_view host) {
  std::string h = util::to_lower(host);
  for (const auto& l : settings.siteLogins) {
    if (l.user.empty()) continue;
    if (matchHostPattern(l.host, h)) return Login{l.user, l.pass};
  }
  return std::nullopt;
}

// ---- Errors ------------------------------------------------------------------------------------

namespace {

class CurlCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "curl"; }
  std::string message(int code) const override {
    return curl_easy_strerror(static_cast<CURLcode>(code));
  }
};

}  // namespace

const std::error_category& curlCategory() {
  static const CurlCategory category;
  return category;
}

Error curlError(int curlCode, std::string_view detail) {
  Error e;
  e.sys = std::error_code(curlCode, curlCategory());
  if (curlCode == CURLE_PARTIAL_FILE) {
    // The body stopped before the length its head announced.
    e.code = code::network;
    e.msg = "the connection ended early";
    return e;
  }
  std::string text = util::trim(detail);
  e.msg = text.empty() ? curl_easy_strerror(static_cast<CURLcode>(curlCode)) : text;
  return e;
}

namespace {

Error refusedAddress(std::string_view why) { return curlError(CURLE_URL_MALFORMAT, why); }

// The error of an operation whose context ended: a passed deadline is a time-out, anything
// else a cancellation.
Error contextError(const util::Context& ctx) {
  if (ctx.deadline_exceeded()) {
    return errf(code::timeout, false, "the server did not answer in time");
  }
  return util::canceled();
}

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Frees a text that libcurl allocated.
struct CurlText {
  char* p = nullptr;
  ~CurlText() { curl_free(p); }
  std::string str() const { return p ? p : ""; }
};

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::string get(CURLUPart part, unsigned flags = 0) const {
    CurlText t;
    if (curl_url_get(h, part, &t.p, flags) != CURLUE_OK) return "";
    return t.str();
  }
};

// The scheme at the start of an address, lower-cased; empty when there is none.
std::string schemeOf(std::string_view url) {
  size_t i = 0;
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return "";
  while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  if (i >= url.size() || url[i] != ':') return "";
  return util::to_lower(url.substr(0, i));
}

// Parses any absolute address with libcurl's parser, which is the one the requests go through.
Result<std::unique_ptr<CurlUrl>> parseAny(std::string_view text) {
  std::string s(util::trim_view(text));
  if (s.find('\0') != std::string::npos)
    return std::unexpected(refusedAddress("malformed address"));
  auto u = std::make_unique<CurlUrl>();
  CURLUcode rc = curl_url_set(
      u->h, CURLUPART_URL, s.c_str(),
      CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE | CURLU_PATH_AS_IS);
  switch (rc) {
    case CURLUE_OK:
      return u;
    case CURLUE_NO_HOST:
      return std::unexpected(refusedAddress("no host in the address"));
    case CURLUE_BAD_PORT_NUMBER:
      return std::unexpected(refusedAddress("bad port number"));
    default:
      return std::unexpected(refusedAddress("malformed address"));
  }
}

}  // namespace

Result<UrlParts> parseURL(std::string_view url) {
  std::string scheme = schemeOf(util::trim_view(url));
  if (scheme.empty()) return std::unexpected(refusedAddress("missing protocol scheme"));
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(
        refusedAddress(fmt::format("unsupported protocol scheme {}", util::quoted(scheme))));
  }
  auto u = parseAny(url);
  if (!u) return std::unexpected(u.error());
  UrlParts p;
  p.scheme = (*u)->get(CURLUPART_SCHEME);
  p.host = util::to_lower(stripBrackets((*u)->get(CURLUPART_HOST)));
  if (p.host.empty()) return std::unexpected(refusedAddress("no host in the address"));
  p.port = (*u)->get(CURLUPART_PORT);
  p.path = (*u)->get(CURLUPART_PATH);
  CurlText user, pass;
  bool hasUser = curl_url_get((*u)->h, CURLUPART_USER, &user.p, CURLU_URLDECODE) == CURLUE_OK;
  bool hasPass = curl_url_get((*u)->h, CURLUPART_PASSWORD, &pass.p, CURLU_URLDECODE) == CURLUE_OK;
  if (hasUser || hasPass) p.login = Login{user.str(), pass.str()};
  curl_url_set((*u)->h, CURLUPART_USER, nullptr, 0);
  curl_url_set((*u)->h, CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set((*u)->h, CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set((*u)->h, CURLUPART_FRAGMENT, nullptr, 0);
  p.url = (*u)->get(CURLUPART_URL);
  if (p.url.empty()) return std::unexpected(refusedAddress("malformed address"));
  return p;
}

// ---- Requests and answers ----------------------------------------------------------------------

const std::string* findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (util::equal_fold(n, name)) return &v;
  }
  return nullptr;
}

std::string HttpResponse::header(std::string_view name) const {
  const std::string* v = findHeader(headers, name);
  return v ? *v : std::string();
}

std::vector<std::string> HttpResponse::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (util::equal_fold(n, name)) out.push_back(v);
  }
  return out;
}

// ---- Shared state ------------------------------------------------------------------------------

namespace {

constexpr long kConnectTimeoutMs = 20000;
constexpr auto kHeadTimeout = 60s;
constexpr size_t kBodyBuffer = 512 * 1024;  // per request, while few requests run
// A reader that has some bytes sleeps on until this many more have come (or its buffer is
// full, or kGatherAtMost has passed): TLS hands over one 16 KiB record at a time, and waking
// the reader for each costs more than the copy.
constexpr size_t kGatherBytes = 128 * 1024;
constexpr auto kGatherAtMost = 2ms;
constexpr auto kSystemProxyAge = 15s;
constexpr int kMaxRequests = 12;  // of one redirect chain: at most 11 redirects

std::string envAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return "";
}

bool inCIDR(const std::string& host, std::string_view cidr) {
  size_t slash = cidr.find('/');
  std::string net(cidr.substr(0, slash));
  int bits = 0;
  std::string_view b = cidr.substr(slash + 1);
  if (b.empty() || b.size() > 3) return false;
  for (char c : b) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  std::array<unsigned char, 16> x{}, y{};
  size_t len = 0;
  in_addr a4{}, n4{};
  in6_addr a6{}, n6{};
  if (isIPv4(host, &a4) && isIPv4(net, &n4)) {
    len = 4;
    std::memcpy(x.data(), &a4, 4);
    std::memcpy(y.data(), &n4, 4);
  } else if (isIPv6(host, &a6) && isIPv6(net, &n6)) {
    len = 16;
    std::memcpy(x.data(), &a6, 16);
    std::memcpy(y.data(), &n6, 16);
  } else {
    return false;
  }
  if (bits > static_cast<int>(len * 8)) return false;
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((x[i / 8] & mask) != (y[i / 8] & mask)) return false;
  }
  return true;
}

// The no-proxy list of the environment as HTTP clients commonly read it: "*" for all, address
// ranges, addresses, and domains that match themselves and their sub-domains ("example.com")
// or only the sub-domains (".example.com"), each with an optional port.
bool noProxyMatch(std::string_view list, const std::string& host, const std::string& port) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view item = list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
    std::string e = util::to_lower(util::trim_view(item));
    if (e.empty()) continue;
    if (e == "*") return true;
    if (e.find('/') != std::string::npos) {
      if (inCIDR(host, e)) return true;
      continue;
    }
    std::string ehost = e, eport;
    if (e.front() == '[') {
      size_t close = e.find(']');
      if (close == std::string::npos) continue;
      ehost = e.substr(1, close - 1);
      if (close + 1 < e.size() && e[close + 1] == ':') eport = e.substr(close + 2);
    } else if (std::count(e.begin(), e.end(), ':') == 1) {
      ehost = e.substr(0, e.find(':'));
      eport = e.substr(e.find(':') + 1);
    }
    if (!eport.empty() && eport != port) continue;
    if (isIPLiteral(ehost)) {
      if (ehost == host) return true;
      continue;
    }
    if (ehost.starts_with("*.")) ehost.erase(0, 1);
    bool self = ehost.front() != '.';
    if (self && ehost == host) return true;
    std::string suffix = self ? "." + ehost : ehost;
    if (host.ends_with(suffix)) return true;
  }
  return false;
}

// A proxy address as the settings or the environment give it, made into a choice; none when it
// cannot be read or names a kind of proxy that is not supported.
std::optional<ProxyChoice> proxyFromText(std::string_view text) {
  std::string s = util::trim(text);
  if (s.find("://") == std::string::npos) s = "http://" + s;
  auto u = parseAny(s);
  if (!u) return std::nullopt;
  std::string scheme = util::to_lower((*u)->get(CURLUPART_SCHEME));
  if (scheme == "socks5h") scheme = "socks5";
  if (scheme != "http" && scheme != "https" && scheme != "socks5") return std::nullopt;
  std::string host = (*u)->get(CURLUPART_HOST);
  if (host.empty()) return std::nullopt;
  ProxyChoice c;
  c.url = scheme + "://" + host;
  if (std::string port = (*u)->get(CURLUPART_PORT); !port.empty()) c.url += ":" + port;
  CurlText user, pass;
  if (curl_url_get((*u)->h, CURLUPART_USER, &user.p, CURLU_URLDECODE) == CURLUE_OK) {
    c.user = user.str();
  }
  if (curl_url_get((*u)->h, CURLUPART_PASSWORD, &pass.p, CURLU_URLDECODE) == CURLUE_OK) {
    c.pass = pass.str();
  }
  return c;
}

Error invalidProxy() { return util::plain("invalid proxy address"); }

}  // namespace

// What the transport and its clients share with the NetState: the options, the settings in
// force, the proxy choice and the cached system proxy.
struct NetShared {
  std::optional<std::string> rootCAs;
  bool proxyLoopback = false;
  std::chrono::milliseconds idleTimeout{0};
  NetState::SettingsFn settings;
  NetState::SystemProxyFn readSystemProxy;

  std::mutex mu;  // guards transport, sysProxy and sysAt
  std::shared_ptr<Transport> transport;
  plat::ProxyInfo sysProxy;
  std::optional<Clock::time_point> sysAt;

  std::shared_ptr<const Settings> current() const {
    std::shared_ptr<const Settings> s = settings ? settings() : nullptr;
    if (!s) {
      static const std::shared_ptr<const Settings> defaults = [] {
        Settings d;
        d.proxy.mode = "system";
        d.idleTimeoutSec = 45;
        return std::make_shared<const Settings>(std::move(d));
      }();
      s = defaults;
    }
    return s;
  }

  std::chrono::milliseconds idle() const {
    if (idleTimeout > 0ms) return idleTimeout;
    int64_t sec = current()->idleTimeoutSec;
    return std::chrono::seconds(sec > 0 ? sec : 45);
  }

  plat::ProxyInfo systemProxy() {
    std::scoped_lock lock(mu);
    auto now = Clock::now();
    if (!sysAt || now - *sysAt > kSystemProxyAge) {
      sysProxy = readSystemProxy ? readSystemProxy() : plat::ProxyInfo{};
      sysAt = now;
    }
    return sysProxy;
  }

  Result<std::optional<ProxyChoice>> proxyFor(const UrlParts& target) {
    if (isLoopbackHost(target.host) && !proxyLoopback) return std::nullopt;
    auto s = current();
    const ProxyCfg& p = s->proxy;
    if (p.mode == "none") return std::nullopt;
    if (p.mode == "manual") {
      std::string text = util::trim(p.url);
      if (text.empty()) return std::nullopt;
      auto choice = proxyFromText(text);
      if (!choice) return std::unexpected(invalidProxy());
      if (bypassMatch(splitList(p.bypass), target.host)) return std::nullopt;
      if (!p.user.empty()) {
        choice->user = p.user;
        choice->pass = p.pass;
      }
      return choice;
    }
    plat::ProxyInfo sys = systemProxy();
    if (sys.enabled) {
      if (bypassMatch(sys.bypass, target.host)) return std::nullopt;
      std::string hostPort = target.scheme == "https" && !sys.https.empty() ? sys.https : sys.http;
      std::string text;
      if (!hostPort.empty()) {
        text = hostPort.find("://") == std::string::npos ? "http://" + hostPort : hostPort;
      } else if (!sys.socks.empty()) {
        text = sys.socks.find("://") == std::string::npos ? "socks5://" + sys.socks : sys.socks;
      } else {
        return std::nullopt;
      }
      auto choice = proxyFromText(text);
      if (!choice) return std::unexpected(invalidProxy());
      return choice;
    }
    if (proxyLoopback) return std::nullopt;
    std::string text = target.scheme == "https" ? envAny("HTTPS_PROXY", "https_proxy")
                                                : envAny("HTTP_PROXY", "http_proxy");
    if (util::trim_view(text).empty()) return std::nullopt;
    std::string port = target.port;
    if (port.empty()) port = target.scheme == "https" ? "443" : "80";
    if (noProxyMatch(envAny("NO_PROXY", "no_proxy"), target.host, port)) return std::nullopt;
    auto choice = proxyFromText(text);
    if (!choice) return std::unexpected(invalidProxy());
    return choice;
  }
};

// ---- Transfers ---------------------------------------------------------------------------------

// One client's cookie store: a share handle that holds cookies and nothing else. Its requests
// may run on different threads of the transport, so the share is locked around each use.
struct CookieJar {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;  // one per kind of shared data

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CookieJar*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CookieJar*>(user)->locks[static_cast<size_t>(data)].unlock();
  }

  CookieJar() {
    share = curl_share_init();
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &CookieJar::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &CookieJar::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
  ~CookieJar() {
    if (share) curl_share_cleanup(share);
  }
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;
};

class Lane;

namespace {

// One request on its way through the transport.
struct Transfer {
  // Set up by the requesting thread, then used by its lane's thread alone.
  CURL* easy = nullptr;
  Lane* lane = nullptr;      // the thread of the transport that drives it; set when started
  size_t cap = kBodyBuffer;  // receive buffer, and the most bytes queued before a pause
  curl_slist* headerList = nullptr;
  std::shared_ptr<CookieJar> jar;
  util::Context ctx;
  char errbuf[CURL_ERROR_SIZE] = {};
  Clock::time_point addedAt;
  bool inMulti = false;

  std::mutex mu;  // guards every field below
  std::condition_variable cv;
  bool headDone = false;
  int status = 0;
  HeaderList headers;
  std::string effectiveURL;
  // The queue: received body bytes from `off` to `qlen`, in one allocation of `qcap` bytes made
  // on first use. A reader may take the whole allocation and leave its own in its place.
  std::unique_ptr<char[]> q;
  size_t qcap = 0;
  size_t qlen = 0;
  size_t off = 0;
  size_t wakeAt = 1;  // the reader sleeps until this many bytes are queued
  // The reader's own buffer while it waits with nothing buffered here: the write callback
  // copies straight into it, so that the common path copies each byte once.
  char* sink = nullptr;
  size_t sinkCap = 0;
  size_t sinkLen = 0;
  bool paused = false;         // the transfer waits for the reader
  bool unpauseQueued = false;  // a resume has been asked of the transport's thread
  bool finished = false;
  std::optional<Error> failure;  // with finished: why the transfer ended early
  // Where the body goes instead of the queue while a reader has attached one. It is set and
  // called under outMu, not under mu, so that a reader waking for its counters never waits for
  // a write the sink makes; clearing it under outMu is final. Set only under both locks.
  std::mutex outMu;
  BodySink* out = nullptr;
  std::atomic<bool> hasOut{false};
  uint64_t outWakes = 0;  // the wake-ups the sink asked for (under mu)

  size_t buffered() const { return qlen - off; }

  void enqueue(const char* data, size_t n) {
    if (off > 0 && qlen + n > qcap) {
      std::memmove(q.get(), q.get() + off, qlen - off);
      qlen -= off;
      off = 0;
    }
    if (qlen + n > qcap) {
      // Only an empty queue takes a delivery that does not fit, and deliveries are no larger
      // than the receive buffer; this keeps any larger one anyway.
      size_t size = std::max(cap, qlen + n);
      std::unique_ptr<char[]> bigger(new char[size]);
      if (qlen > 0) std::memcpy(bigger.get(), q.get(), qlen);
      q = std::move(bigger);
      qcap = size;
    }
    size_t before = buffered();
    std::memcpy(q.get() + qlen, data, n);
    qlen += n;
    if (before < wakeAt && buffered() >= wakeAt) cv.notify_all();
  }

  // Up to n queued bytes copied out.
  size_t dequeue(char* out, size_t n) {
    size_t k = std::min(n, buffered());
    std::memcpy(out, q.get() + off, k);
    off += k;
    if (off == qlen) off = qlen = 0;
    return k;
  }

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headerList) curl_slist_free_all(headerList);
  }
};

// With the transfer's lock held: hands a delivery to the reader's buffer or to the queue.
size_t queueDelivery(Transfer* t, char* data, size_t n) {
  if (t->sink && t->buffered() == 0 && t->sinkLen < t->sinkCap) {
    size_t k = std::min(n, t->sinkCap - t->sinkLen);
    std::memcpy(t->sink + t->sinkLen, data, k);
    bool first = t->sinkLen == 0;
    t->sinkLen += k;
    data += k;
    n -= k;
    if (first || n > 0 || t->sinkLen >= std::min(t->sinkCap, kGatherBytes)) t->cv.notify_all();
    if (n == 0) return k;
    // The rest waits in the queue for the next read (the queue is empty here).
    t->enqueue(data, n);
    return k + n;
  }
  // The queue holds about `cap` bytes, in one allocation made once; what does not fit waits
  // in libcurl, paused, until the reader has taken half. An empty queue takes any delivery, so
  // that a pause always ends with a read.
  if (t->buffered() > 0 && t->buffered() + n > t->cap) {
    t->paused = true;
    t->cv.notify_all();  // a reader gathering more has all it can get
    return CURL_WRITEFUNC_PAUSE;
  }
  t->enqueue(data, n);
  return n;
}

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  for (;;) {
    if (t->hasOut.load(std::memory_order_acquire)) {
      std::unique_lock out(t->outMu);
      if (t->out) {
        auto took = t->out->take(data, n);
        out.unlock();
        if (took == BodySink::Take::more) return n;
        {
          std::scoped_lock lock(t->mu);
          ++t->outWakes;
        }
        t->cv.notify_all();
        return took == BodySink::Take::stop ? 0 : n;  // a short count ends the transfer
      }
    }
    std::unique_lock lock(t->mu);
    // A sink attached since the look above has taken the queue: this delivery is its too.
    if (!t->out) return queueDelivery(t, data, n);
  }
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    std::scoped_lock lock(t->mu);
    t->headers.clear();
    return n;
  }
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return n;  // an interim answer; the real one follows
    char* effective = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &effective);
    std::scoped_lock lock(t->mu);
    t->status = static_cast<int>(code);
    t->effectiveURL = effective ? effective : "";
    t->headDone = true;
    t->cv.notify_all();
    return n;
  }
  std::scoped_lock lock(t->mu);
  if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
    // A folded line continues the previous field.
    t->headers.back().second += " " + util::trim(line);
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  t->headers.emplace_back(std::string(util::trim_view(line.substr(0, colon))),
                          util::trim(line.substr(colon + 1)));
  return n;
}

}  // namespace

// ---- Transport ---------------------------------------------------------------------------------

// A connection pool and the thread that drives every transfer over it.
class Lane {
 public:
  Lane() {
    initCurl();
    multi_ = newMulti();
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }

  ~Lane() {
    thread_.request_stop();
    {
      std::scoped_lock lock(qmu_);
      if (multi_) curl_multi_wakeup(multi_);
    }
    thread_.join();
  }

  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Counts a transfer as this lane's before start posts it.
  void reserve() { load_.fetch_add(1); }
  void start(std::shared_ptr<Transfer> t) { post({Cmd::Add, std::move(t), {}}); }
  // The transfers started here and not yet finished.
  int load() const { return load_.load(); }
  void resume(std::shared_ptr<Transfer> t) { post({Cmd::Resume, std::move(t), {}}); }
  void abort(std::shared_ptr<Transfer> t, Error why) {
    post({Cmd::Abort, std::move(t), std::move(why)});
  }
  void closeIdle() { post({Cmd::CloseIdle, nullptr, {}}); }

 private:
  enum class Cmd { Add, Resume, Abort, CloseIdle };
  struct Command {
    Cmd cmd;
    std::shared_ptr<Transfer> t;
    Error why;
  };

  static CURLM* newMulti() {
    CURLM* m = curl_multi_init();
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 256L);
    return m;
  }

  void post(Command c) {
    std::scoped_lock lock(qmu_);
    queue_.push_back(std::move(c));
    if (multi_) curl_multi_wakeup(multi_);
  }

  void run(std::stop_token st) {
    for (;;) {
      std::vector<Command> cmds;
      {
        std::scoped_lock lock(qmu_);
        cmds.swap(queue_);
      }
      for (auto& c : cmds) handle(c);
      if (st.stop_requested()) break;
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        Transfer* raw = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &raw);
        CURLcode rc = m->data.result;
        auto it = active_.find(raw);
        if (it == active_.end()) continue;
        std::shared_ptr<Transfer> t = it->second;
        finish(t, rc == CURLE_OK ? std::nullopt : std::optional<Error>(failureOf(*t, rc)));
      }
      checkTransfers();
      if (closeIdle_ && active_.empty()) {
        std::scoped_lock lock(qmu_);
        curl_multi_cleanup(multi_);
        multi_ = newMulti();
        closeIdle_ = false;
      }
      // With transfers under way the loop looks at their contexts and time-outs often; idle,
      // only libcurl's own timers and new commands wake it.
      curl_multi_poll(multi_, nullptr, 0, active_.empty() ? 10000 : 200, nullptr);
    }
    while (!active_.empty()) finish(active_.begin()->second, util::canceled());
    std::scoped_lock lock(qmu_);
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }

  static Error failureOf(const Transfer& t, CURLcode rc) {
    // The scheme was checked before sending, so a protocol libcurl refuses now is the
    // server's answer (no status line at all, say), not the address.
    if (rc == CURLE_UNSUPPORTED_PROTOCOL) rc = CURLE_WEIRD_SERVER_REPLY;
    // libcurl refuses header fields beyond its limit as if memory had run out.
    if (rc == CURLE_OUT_OF_MEMORY && t.errbuf[0] == '\0') {
      return curlError(rc, "the answer's header fields are too large");
    }
    return curlError(rc, t.errbuf);
  }

  void handle(Command& c) {
    switch (c.cmd) {
      case Cmd::Add: {
        auto& t = c.t;
        t->addedAt = Clock::now();
        // Attached here, on the lane's thread: the share's lock guards it against the other.
        curl_easy_setopt(t->easy, CURLOPT_SHARE, t->jar->share);
        if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
          finish(t, curlError(CURLE_FAILED_INIT, "cannot start the request"));
          return;
        }
        t->inMulti = true;
        active_[t.get()] = t;
        return;
      }
      case Cmd::Resume: {
        if (!c.t->inMulti) return;
        {
          std::scoped_lock lock(c.t->mu);
          c.t->paused = false;
          c.t->unpauseQueued = false;
        }
        curl_easy_pause(c.t->easy, CURLPAUSE_CONT);
        return;
      }
      case Cmd::Abort:
        if (c.t->inMulti) finish(c.t, std::move(c.why));
        return;
      case Cmd::CloseIdle:
        closeIdle_ = true;
        return;
    }
  }

  // Ends transfers whose context ended and those whose answer is overdue.
  void checkTransfers() {
    auto now = Clock::now();
    std::vector<std::pair<std::shared_ptr<Transfer>, Error>> ended;
    for (auto& [raw, t] : active_) {
      if (t->ctx.stopped()) {
        ended.emplace_back(t, contextError(t->ctx));
        continue;
      }
      bool head;
      {
        std::scoped_lock lock(t->mu);
        head = t->headDone;
      }
      if (head) continue;
      curl_off_t sentUs = 0;
      curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &sentUs);
      if (sentUs > 0 && now - (t->addedAt + std::chrono::microseconds(sentUs)) > kHeadTimeout) {
        ended.emplace_back(
            t, curlError(CURLE_OPERATION_TIMEDOUT, "timeout awaiting the answer's head"));
      }
    }
    for (auto& [t, why] : ended) finish(t, std::move(why));
  }

  void finish(std::shared_ptr<Transfer> t, std::optional<Error> failure) {
    if (t->inMulti) {
      curl_multi_remove_handle(multi_, t->easy);
      t->inMulti = false;
    }
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
    t->jar.reset();
    load_.fetch_sub(1);
    {
      std::scoped_lock lock(t->mu);
      t->finished = true;
      t->failure = std::move(failure);
      t->cv.notify_all();
    }
    active_.erase(t.get());
  }

  std::mutex qmu_;  // guards queue_ and the multi_ pointer against its replacement
  std::vector<Command> queue_;
  CURLM* multi_ = nullptr;
  // Touched by the transport's thread alone.
  std::map<Transfer*, std::shared_ptr<Transfer>> active_;
  bool closeIdle_ = false;
  std::atomic<int> load_{0};
  std::jthread thread_;
};

// The transport: two lanes, so that receiving (and, for bodies written as they arrive, the
// writing) of many connections is not held to one core. A request goes to the lane with
// fewer transfers under way, the first when they tie, so that requests one after another
// stay on one pool and reuse its connections.
class Transport {
 public:
  Transport() {
    for (auto& l : lanes_) l = std::make_unique<Lane>();
  }
  void start(std::shared_ptr<Transfer> t) {
    Lane* best;
    {
      // Chosen and counted in one step, so that requests started at once spread evenly and
      // find the connections that the lanes keep from before.
      std::scoped_lock lock(pickMu_);
      best = lanes_[0].get();
      for (auto& l : lanes_) {
        if (l->load() < best->load()) best = l.get();
      }
      best->reserve();
    }
    t->lane = best;
    best->start(std::move(t));
  }
  void resume(std::shared_ptr<Transfer> t) {
    Lane* l = t->lane;
    l->resume(std::move(t));
  }
  void abort(std::shared_ptr<Transfer> t, Error why) {
    Lane* l = t->lane;
    if (l) l->abort(std::move(t), std::move(why));
  }
  void closeIdle() {
    for (auto& l : lanes_) l->closeIdle();
  }

 private:
  std::mutex pickMu_;
  std::array<std::unique_ptr<Lane>, 2> lanes_;
};

// ---- Bodies ------------------------------------------------------------------------------------

namespace {

// Waits on the transfer until pred holds, the context ends, or `until` passes. Gives false when
// it returned for the context or the time.
template <class Pred>
bool waitTransfer(Transfer& t, const util::Context& ctx, std::optional<Clock::time_point> until,
                  Pred pred) {
  // The callback must neither run nor be destroyed while the transfer's lock is held.
  auto wake = ctx.on_cancel([&t] {
    std::scoped_lock lock(t.mu);
    t.cv.notify_all();
  });
  auto deadline = ctx.deadline();
  if (deadline && (!until || *deadline < *until)) until = deadline;
  std::unique_lock lock(t.mu);
  for (;;) {
    if (pred()) return true;
    if (ctx.stopped()) return false;
    if (until) {
      if (Clock::now() >= *until) return false;
      t.cv.wait_until(lock, *until);
    } else {
      t.cv.wait(lock);
    }
  }
}

class CurlBody final : public BodyStream {
 public:
  CurlBody(std::shared_ptr<Transport> transport, std::shared_ptr<Transfer> t, util::Context ctx,
           std::chrono::milliseconds idle)
      : transport_(std::move(transport)), t_(std::move(t)), ctx_(std::move(ctx)), idle_(idle) {}
  ~CurlBody() override { (void)close(); }

  Result<size_t> read(char* out, size_t n) override {
    if (closed_) return std::unexpected(util::plain("read on a closed body"));
    if (n == 0) return 0;
    auto until = Clock::now() + idle_;
    {
      std::scoped_lock lock(t_->mu);
      if (t_->buffered() == 0 && !t_->finished) {
        t_->sink = out;
        t_->sinkCap = n;
        t_->sinkLen = 0;
      }
    }
    bool ready = waitTransfer(
        *t_, ctx_, until, [&] { return t_->sinkLen > 0 || t_->buffered() > 0 || t_->finished; });
    if (ready) {
      // Some bytes are in: a moment more for the rest of a burst, so that one wake-up carries
      // many small deliveries.
      size_t enough = std::min(n, kGatherBytes);
      auto gather = std::min(until, Clock::now() + kGatherAtMost);
      (void)waitTransfer(*t_, ctx_, gather, [&] {
        return !t_->sink || t_->sinkLen >= enough || t_->buffered() > 0 || t_->finished;
      });
    }
    std::unique_lock lock(t_->mu);
    // The sink is withdrawn before the buffer can go out of the caller's hands.
    size_t direct = t_->sink ? t_->sinkLen : 0;
    t_->sink = nullptr;
    t_->sinkCap = 0;
    t_->sinkLen = 0;
    if (direct > 0) return direct;
    if (t_->buffered() > 0) {
      size_t k = t_->dequeue(out, n);
      resumeIfRoom(lock);
      return k;
    }
    return ended(lock);
  }

  Result<size_t> exchange(std::unique_ptr<char[]>& buf, size_t size, size_t most) override {
    // Only a queue of the caller's size can change hands.
    if (size != t_->cap || most < size / 2) return read(buf.get(), most);
    if (closed_) return std::unexpected(util::plain("read on a closed body"));
    auto until = Clock::now() + idle_;
    bool ready = waitTransfer(*t_, ctx_, until, [&] { return t_->buffered() > 0 || t_->finished; });
    if (ready) {
      // As in read: a moment more for the rest of a burst.
      size_t enough = std::min(most, kGatherBytes);
      {
        std::scoped_lock lock(t_->mu);
        t_->wakeAt = enough;
      }
      auto gather = std::min(until, Clock::now() + kGatherAtMost);
      (void)waitTransfer(*t_, ctx_, gather,
                         [&] { return t_->buffered() >= enough || t_->paused || t_->finished; });
    }
    std::unique_lock lock(t_->mu);
    t_->wakeAt = 1;
    if (t_->buffered() > 0) {
      size_t k;
      if (t_->off == 0 && t_->qlen <= most && t_->qcap == size) {
        std::swap(buf, t_->q);
        k = t_->qlen;
        t_->qlen = 0;
      } else {
        k = t_->dequeue(buf.get(), most);
      }
      resumeIfRoom(lock);
      return k;
    }
    return ended(lock);
  }

  bool attach(BodySink* sink) override {
    if (closed_ || !sink) return false;
    bool resume = false;
    {
      std::scoped_lock lock(t_->mu, t_->outMu);
      if (t_->buffered() > 0) {
        // What waited for a reader goes first, so that the sink sees the body in order.
        if (sink->take(t_->q.get() + t_->off, t_->buffered()) != BodySink::Take::more) {
          ++t_->outWakes;
        }
        t_->off = t_->qlen = 0;
      }
      // The sink takes every delivery: the queue's memory is not needed any more.
      t_->q.reset();
      t_->qcap = 0;
      t_->out = sink;
      t_->hasOut.store(true, std::memory_order_release);
      if (t_->paused && !t_->unpauseQueued) {
        t_->unpauseQueued = true;
        resume = true;
      }
    }
    if (resume) transport_->resume(t_);
    return true;
  }

  void detach() override {
    std::scoped_lock lock(t_->mu, t_->outMu);
    t_->out = nullptr;
    t_->hasOut.store(false, std::memory_order_release);
  }

  Result<bool> await(Clock::time_point until) override {
    if (closed_) return std::unexpected(util::plain("read on a closed body"));
    uint64_t seen = seenWakes_;
    (void)waitTransfer(*t_, ctx_, until, [&] { return t_->finished || t_->outWakes != seen; });
    std::scoped_lock lock(t_->mu);
    seenWakes_ = t_->outWakes;
    if (!t_->finished) return false;
    if (t_->failure) return std::unexpected(*t_->failure);
    return true;
  }

  Result<> close() override {
    if (closed_) return {};
    closed_ = true;
    bool done;
    {
      // The transport may deliver more before it has taken the abort: never to a sink whose
      // owner has moved on.
      std::scoped_lock lock(t_->mu, t_->outMu);
      done = t_->finished;
      t_->out = nullptr;
      t_->hasOut.store(false, std::memory_order_release);
    }
    if (!done) transport_->abort(t_, util::canceled());
    return {};
  }

 private:
  // A paused transfer goes on once the reader has taken half of its queue.
  void resumeIfRoom(std::unique_lock<std::mutex>& lock) {
    if (t_->paused && !t_->unpauseQueued && t_->buffered() < t_->cap / 2) {
      t_->unpauseQueued = true;
      lock.unlock();
      transport_->resume(t_);
    }
  }

  // Nothing queued: the end of the body, its failure, or the idle time or the context ended.
  Result<size_t> ended(std::unique_lock<std::mutex>& lock) {
    if (t_->finished) {
      if (t_->failure) return std::unexpected(*t_->failure);
      return 0;
    }
    lock.unlock();
    Error why = ctx_.stopped()
                    ? contextError(ctx_)
                    : errf(code::timeout, false, "no data received for {} seconds",
                           std::chrono::duration_cast<std::chrono::seconds>(idle_).count());
    transport_->abort(t_, why);
    return std::unexpected(why);
  }

  std::shared_ptr<Transport> transport_;
  std::shared_ptr<Transfer> t_;
  util::Context ctx_;
  std::chrono::milliseconds idle_;
  bool closed_ = false;
  uint64_t seenWakes_ = 0;  // the sink's wake-ups that await has returned for
};

std::string headerLine(const std::string& name, const std::string& value) {
  // An empty value needs libcurl's ";" form: "Name:" alone would remove the field instead.
  return value.empty() ? name + ";" : name + ": " + value;
}

// The system's trusted roots: Linux's bundle is the library's default; Windows keeps its roots in
// its certificate store, which the library reads only when asked (it has no bundle of its own).
void useSystemRoots([[maybe_unused]] CURL* e, [[maybe_unused]] CURLoption sslOptions,
                    [[maybe_unused]] CURLoption caPath) {
#if defined(_WIN32)
  curl_easy_setopt(e, sslOptions, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#else
  // The library parses its bundle again for every connection when it also has a folder of
  // roots (the folder holds the bundle's roots again), and keeps the parsed roots for the next
  // connections when the bundle is all it has. A parse of the system's bundle takes some 35 ms
  // of CPU, as much as receiving 15 MiB over TLS. With no bundle on the system, the folder
  // stays.
  static const bool bundleAlone = [e] {
    char* bundle = nullptr;
    curl_easy_getinfo(e, CURLINFO_CAINFO, &bundle);
    std::error_code ec;
    return bundle && *bundle && std::filesystem::is_regular_file(util::to_path(bundle), ec);
  }();
  if (bundleAlone) curl_easy_setopt(e, caPath, nullptr);
#endif
}

void setProxy(CURL* e, const std::optional<ProxyChoice>& proxy, const NetShared& shared) {
  // The empty no-proxy list keeps the environment's list from overriding our choice.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  if (!proxy) {
    // The empty proxy keeps the environment's variables from applying behind our back.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    return;
  }
  curl_easy_setopt(e, CURLOPT_PROXY, proxy->url.c_str());
  long type = CURLPROXY_HTTP;
  if (proxy->url.starts_with("https://")) type = CURLPROXY_HTTPS;
  if (proxy->url.starts_with("socks5://")) type = CURLPROXY_SOCKS5_HOSTNAME;
  curl_easy_setopt(e, CURLOPT_PROXYTYPE, type);
  if (!proxy->user.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy->user.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy->pass.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  }
  curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (shared.rootCAs) {
    curl_blob blob{const_cast<char*>(shared.rootCAs->data()), shared.rootCAs->size(),
                   CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  } else {
    useSystemRoots(e, CURLOPT_PROXY_SSL_OPTIONS, CURLOPT_PROXY_CAPATH);
  }
}

Result<std::shared_ptr<Transfer>> newTransfer(const UrlParts& target, const HttpRequest& req,
                                              bool credentials,
                                              const std::optional<ProxyChoice>& proxy,
                                              const NetShared& shared,
                                              std::shared_ptr<CookieJar> jar,
                                              const util::Context& ctx) {
  auto t = std::make_shared<Transfer>();
  t->easy = curl_easy_init();
  if (!t->easy || !jar->share) {
    return std::unexpected(curlError(CURLE_FAILED_INIT, "cannot start the request"));
  }
  t->ctx = ctx;
  t->jar = std::move(jar);
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, target.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (shared.rootCAs) {
    // The given roots replace the system's: no bundle file, no folder of roots.
    curl_blob blob{const_cast<char*>(shared.rootCAs->data()), shared.rootCAs->size(),
                   CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  } else {
    useSystemRoots(e, CURLOPT_SSL_OPTIONS, CURLOPT_CAPATH);
  }
  setProxy(e, proxy, shared);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 60L);
  // A large receive buffer: with libcurl's default of 16 KiB the cost per byte is several
  // times higher, since every chunk is a callback, a lock and a wake-up of the reader.
  if (req.receiveBuffer > 0) t->cap = std::clamp<size_t>(req.receiveBuffer, 16384, kBodyBuffer);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(t->cap));
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 16384L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // turns the cookie engine on, from no file
  if (credentials && !req.cookie.empty()) curl_easy_setopt(e, CURLOPT_COOKIE, req.cookie.c_str());

  for (const auto& [name, value] : req.headers) {
    // A login replaces an Authorization header; off the site neither goes.
    if ((!credentials || req.auth) && util::equal_fold(name, "Authorization")) continue;
    t->headerList = curl_slist_append(t->headerList, headerLine(name, value).c_str());
  }
  if (credentials && req.auth) {
    std::string basic = util::base64_encode(req.auth->user + ":" + req.auth->pass);
    t->headerList = curl_slist_append(t->headerList, ("Authorization: Basic " + basic).c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);
  return t;
}

// The absolute address of a Location value, read against the address that answered; empty
// when there is none or it cannot be read.
std::string resolveReference(const std::string& base, const std::string& location) {
  std::string ref = util::trim(location);
  if (ref.empty() || ref.find('\0') != std::string::npos) return "";
  CurlUrl u;
  if (curl_url_set(u.h, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return "";
  }
  if (curl_url_set(u.h, CURLUPART_URL, ref.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE |
                       CURLU_PATH_AS_IS) != CURLUE_OK) {
    return "";
  }
  return u.get(CURLUPART_URL);
}

bool followed(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// ---- Clients -----------------------------------------------------------------------------------

HttpClient::HttpClient(std::shared_ptr<Transport> transport, std::shared_ptr<NetShared> shared)
    : transport_(std::move(transport)),
      shared_(std::move(shared)),
      jar_(std::make_shared<CookieJar>()) {}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::get(const util::Context& ctx, HttpRequest req) {
  auto first = parseURL(req.url);
  if (!first) return std::unexpected(first.error());
  const std::string site = first->host;
  UrlParts target = std::move(*first);
  bool credentials = true;
  for (int made = 0;;) {
    if (ctx.stopped()) return std::unexpected(contextError(ctx));
    auto proxy = shared_->proxyFor(target);
    if (!proxy) return std::unexpected(proxy.error());
    auto t = newTransfer(target, req, credentials, *proxy, *shared_, jar_, ctx);
    if (!t) return std::unexpected(t.error());
    transport_->start(*t);
    ++made;
    bool head =
        waitTransfer(**t, ctx, std::nullopt, [&] { return (*t)->headDone || (*t)->finished; });
    HttpResponse r;
    std::string redirect;
    {
      std::scoped_lock lock((*t)->mu);
      if (!(*t)->headDone) {
        if ((*t)->finished) {
          return std::unexpected((*t)->failure ? *(*t)->failure
                                               : curlError(CURLE_GOT_NOTHING, "empty answer"));
        }
        head = false;
      }
      if (head) {
        r.status = (*t)->status;
        r.headers = (*t)->headers;
        r.url = (*t)->effectiveURL.empty() ? target.url : (*t)->effectiveURL;
      }
    }
    if (!head) {
      Error why = contextError(ctx);
      transport_->abort(*t, why);
      return std::unexpected(why);
    }
    r.body = std::make_unique<CurlBody>(transport_, *t, ctx, shared_->idle());
    if (followed(r.status)) redirect = resolveReference(r.url, r.header("Location"));
    if (redirect.empty()) return r;

    // Let a short redirect body end by itself, so that its connection can be used again.
    std::array<char, 4096> sink;
    size_t drained = 0;
    while (drained < sink.size()) {
      auto n = r.body->read(sink.data(), sink.size() - drained);
      if (!n || *n == 0) break;
      drained += *n;
    }
    (void)r.body->close();
    if (ctx.stopped()) return std::unexpected(contextError(ctx));
    if (made >= kMaxRequests) {
      return std::unexpected(util::errorf("stopped after {} redirects", kMaxRequests));
    }
    auto next = parseURL(redirect);
    if (!next) return std::unexpected(next.error());
    if (!sameSite(site, next->host) || (target.scheme == "https" && next->scheme == "http")) {
      credentials = false;
    }
    target = std::move(*next);
  }
}

// ---- NetState ----------------------------------------------------------------------------------

NetState::NetState(const Options& options, SettingsFn settings, SystemProxyFn systemProxy)
    : shared_(std::make_shared<NetShared>()) {
  initCurl();
  shared_->rootCAs = options.rootCAs;
  shared_->proxyLoopback = options.proxyLoopback;
  shared_->idleTimeout = options.idleTimeout;
  shared_->settings = std::move(settings);
  shared_->readSystemProxy =
      systemProxy ? std::move(systemProxy) : SystemProxyFn(plat::SystemProxy);
}

NetState::~NetState() = default;

std::shared_ptr<HttpClient> NetState::newClient() {
  std::shared_ptr<Transport> t;
  {
    std::scoped_lock lock(shared_->mu);
    if (!shared_->transport) shared_->transport = std::make_shared<Transport>();
    t = shared_->transport;
  }
  return std::make_shared<HttpClient>(std::move(t), shared_);
}

void NetState::resetTransport() {
  std::shared_ptr<Transport> dropped;
  {
    std::scoped_lock lock(shared_->mu);
    dropped = std::move(shared_->transport);
    shared_->transport.reset();
    shared_->sysAt.reset();
  }
  if (dropped) dropped->closeIdle();
}

Result<std::optional<ProxyChoice>> NetState::proxyFor(std::string_view url) {
  auto target = parseURL(url);
  if (!target) return std::unexpected(target.error());
  return shared_->proxyFor(*target);
}

plat::ProxyInfo NetState::systemProxy() { return shared_->systemProxy(); }

std::optional<Login> NetState::loginFor(std::string_view host) const {
  return core::loginFor(*shared_->current(), host);
}

}  // namespace qlm::core
