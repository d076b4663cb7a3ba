// The program's HTTP transport and what decides where its requests go. It owns the shared
// transport (one connection pool over libcurl, TLS 1.2 or later with certificate checks, HTTP/1.1
// only, no automatic compression), the HTTP clients made over it (each with its own cookie store,
// a redirect limit and the rule that logins and captured cookies stay on the site they were meant
// for), the proxy choice of every request (none, manual, or the system's with the environment's
// variables as the last resort), the site logins by host pattern, and the host patterns
// themselves, which are also the language of the proxy bypass lists.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/types.h"
#include "plat/plat.h"
#include "util/context.h"
#include "util/error.h"

namespace qlm::core {

// ---- Host patterns -----------------------------------------------------------------------------

// The non-empty fields of a text separated by commas, semicolons, blanks, tabs or line feeds.
std::vector<std::string> splitList(std::string_view text);

// "localhost", a name ending in ".localhost", or a literal address in 127.0.0.0/8 or ::1 (one
// trailing dot and the case are ignored; IPv6 literals may keep their brackets).
bool isLoopbackHost(std::string_view host);

// Pieces between "*" must appear in order; "*" alone matches everything; without "*" the texts
// must be equal.
bool wildcardMatch(std::string_view pattern, std::string_view text);

// One pattern of a bypass list or a site login against a host name without port: "<local>" for
// names without a dot, "*" wildcards, an exact name, or a domain that also matches its
// sub-domains ("example.com"), or only them (".example.com"). A scheme and a port in the pattern
// are ignored.
bool matchHostPattern(std::string_view pattern, std::string_view host);

// True when any of the patterns matches the host.
bool bypassMatch(const std::vector<std::string>& patterns, std::string_view host);

// Whether two host names belong to one site: equal (without regard to case), or one ends in "."
// followed by the other. Addresses given as numbers are one site only with themselves. Logins,
// Authorization headers and captured cookies go only to the site they were given for.
bool sameSite(std::string_view a, std::string_view b);

// ---- Site logins -------------------------------------------------------------------------------

// A user name and its password. Never logged, never put into an error message.
struct Login {
  std::string user;
  std::string pass;
};

// The first site login, in list order, with a user name whose host pattern matches the host.
std::optional<Login> loginFor(const Settings& settings, std::string_view host);

// ---- Addresses ---------------------------------------------------------------------------------

// An http or https address taken apart the way requests use it.
struct UrlParts {
  std::string scheme;          // "http" or "https"
  std::string host;            // lower case, IPv6 literals without brackets
  std::string port;            // as written; empty when the scheme's own
  std::string path;            // as sent, percent-encoded
  std::optional<Login> login;  // the address's own user name and password, decoded
  std::string url;             // the address as sent: encoded, without login and fragment
};

// The parts of an http or https address; anything else fails with the transport's error for an
// address it refuses (classified as an invalid address). Blanks and non-ASCII bytes in the path
// and query are percent-encoded.
util::Result<UrlParts> parseURL(std::string_view url);

// ---- Requests and answers ----------------------------------------------------------------------

// Header fields in their order; a name may repeat.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of the field (the name compared without case), or none.
const std::string* findHeader(const HeaderList& headers, std::string_view name);

// Where a body's bytes may go as they arrive instead of waiting for a reader: called on the
// transport's thread, in the order of the body, while the stream's lock is held, so it must
// not wait long nor call back into the stream.
class BodySink {
 public:
  enum class Take {
    more,  // taken; go on
    wake,  // taken; wake the reader waiting in BodyStream::await
    stop,  // no more wanted (this delivery is dropped): the transfer ends
  };
  virtual ~BodySink() = default;
  virtual Take take(const char* data, size_t n) = 0;
};

// A byte stream of an answer's body. Reads honour the context the answer was opened with and
// the idle time-out; the owner closes it (destroying it closes it too).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Up to n bytes into buf; 0 at the end of the body.
  virtual util::Result<size_t> read(char* buf, size_t n) = 0;
  // Like read into an empty buffer of `size` bytes, at most `most` of them, but a stream that
  // queues what it receives in a buffer of that same size may hand its queue over instead of
  // copying it: `buf` then owns the queued bytes from its start, and the stream keeps the
  // caller's buffer for what comes next. Either way the bytes start at buf.get().
  virtual util::Result<size_t> exchange(std::unique_ptr<char[]>& buf, size_t size, size_t most) {
    (void)size;
    return read(buf.get(), most);
  }
  // From now on the bytes go to `sink` as they arrive (those queued first), not to read; false
  // when this stream cannot do that, and nothing changed. The sink stays in use until detach,
  // close or the end of the transfer.
  virtual bool attach(BodySink* sink) {
    (void)sink;
    return false;
  }
  // Stops giving bytes to the sink; once it returns, the sink is not called again and later
  // bytes wait for read.
  virtual void detach() {}
  // With a sink attached: waits until the body has ended (true), or `until` passed or the sink
  // asked for a wake-up (false). A failed transfer gives its failure; the context and the idle
  // time-out are the caller's to watch.
  virtual util::Result<bool> await(std::chrono::steady_clock::time_point until) {
    (void)until;
    return std::unexpected(util::plain("the body has no sink"));
  }
  // Releases the body; an unread rest is dropped together with its connection. Idempotent.
  virtual util::Result<> close() = 0;
};

// One GET request.
struct HttpRequest {
  std::string url;     // http or https; a login in it is not used (give `auth` instead)
  HeaderList headers;  // sent as they are; the caller has checked names and values
  std::string cookie;  // a Cookie value captured elsewhere, sent beside the client's own cookies
  std::optional<Login> auth;  // HTTP Basic authentication
  // The most body bytes read from the connection at once, and about as many queued for the
  // reader before the transfer pauses; 0: the transport's own 512 KiB.
  size_t receiveBuffer = 0;
};

struct HttpResponse {
  int status = 0;
  HeaderList headers;
  std::string url;  // the address that was finally answered, after redirects, without a login
  std::unique_ptr<BodyStream> body;

  // The first value of the field, or the empty text.
  std::string header(std::string_view name) const;
  // Every value of the field in order.
  std::vector<std::string> values(std::string_view name) const;
};

class Transport;
struct NetShared;
struct CookieJar;

// A client over a transport: its own cookie store (cookies that servers set live as long as the
// client and go back only to the hosts that may have them), redirects followed up to 11 times,
// and on a redirect to another site or from https to http the request's Authorization header,
// Basic login and captured cookie are left behind. Safe for concurrent requests.
class HttpClient {
 public:
  HttpClient(std::shared_ptr<Transport> transport, std::shared_ptr<NetShared> shared);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and follows redirects; gives the answer once its head has arrived, the
  // body still to be read. Failures are the transport's own errors, for classifyNetErr: a
  // cancelled context gives the canceled error, a passed deadline "the server did not answer
  // in time".
  util::Result<HttpResponse> get(const util::Context& ctx, HttpRequest req);

 private:
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<NetShared> shared_;
  std::shared_ptr<CookieJar> jar_;
};

// Where one request goes when not direct: "http://host:port", "https://host:port" or
// "socks5://host:port", and the login for the proxy.
struct ProxyChoice {
  std::string url;
  std::string user;
  std::string pass;
  bool operator==(const ProxyChoice&) const = default;
};

// The transport state the Manager owns: the shared transport (made on first use, dropped by
// resetTransport), the system proxy read at most every 15 s, and the proxy choice and site
// logins of the settings in force. Every method is safe from any thread.
class NetState {
 public:
  using SettingsFn = std::function<std::shared_ptr<const Settings>()>;
  using SystemProxyFn = std::function<plat::ProxyInfo()>;

  // settings gives the published settings at each call (none: the defaults); systemProxy reads
  // the system's proxy (none: the platform's).
  NetState(const Options& options, SettingsFn settings, SystemProxyFn systemProxy = {});
  ~NetState();
  NetState(const NetState&) = delete;
  NetState& operator=(const NetState&) = delete;

  // A new client over the shared transport, with an empty cookie store.
  std::shared_ptr<HttpClient> newClient();
  // Drops the transport and the cached system proxy, then closes the idle connections of the
  // dropped transport; clients made before keep it for their requests.
  void resetTransport();
  // The proxy for a request to the address; none for a direct connection. A manual proxy that
  // cannot be read fails with "invalid proxy address".
  util::Result<std::optional<ProxyChoice>> proxyFor(std::string_view url);
  // The system's proxy, read again when the cached one is older than 15 s.
  plat::ProxyInfo systemProxy();
  // The site login of the settings in force for the host.
  std::optional<Login> loginFor(std::string_view host) const;

 private:
  std::shared_ptr<NetShared> shared_;
};

// ---- Errors ------------------------------------------------------------------------------------

// The category of libcurl's result codes, carried in Error::sys by the transport's failures.
const std::error_category& curlCategory();

// The transport's failure for a libcurl result code and its detail text, exactly as requests
// report it; for classification tests that must not touch the network.
util::Error curlError(int curlCode, std::string_view detail);

}  // namespace qlm::core
