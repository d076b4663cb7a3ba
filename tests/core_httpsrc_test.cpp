/*
 * Tests the HTTP download source in three layers. Pure parsers come first, fed with tables of
 * header values, then the mapping of transport errors onto a code, two flags and a message, and
 * last real transfers against a test server on this machine. The transfer tests share a fixture
 * that joins a settings publisher, a network state and a server. A test adds a resource under a
 * path, builds a source for it, opens a range and then checks the metadata, the body that was read
 * or the request the server recorded. In a requested range the end is exclusive, and zero or a
 * negative end means up to the end of the file.
 */
#include "core/httpsrc.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <thread>

#include "support/fault_server.h"
#include "support/peers.h"
#include "util/encoding.h"

namespace qlm::core {
namespace {

using namespace std::chrono_literals;
using qlm::testing::Body;
using qlm::testing::Encoding;
using qlm::testing::Faults;
using qlm::testing::FaultServer;
using qlm::testing::Reply;
using qlm::testing::Resource;

// ---- Parsers -----------------------------------------------------------------------------------

TEST(ParseTest, ContentRange) {
  struct Case {
    const char* value;
    std::optional<ContentRange> want;
  };
  // Both positions are inclusive, so the last one must be below the total: 0-99 fits a total of
  // 100 but not one of 99. A total of "*" parses and is stored as -1. The unit may be in capitals,
  // be followed by "=" and have blanks around it, but a range without a total or with a reversed
  // order is refused.
  const Case cases[] = {
      {"bytes 0-99/100", ContentRange{0, 99, 100}},
      {"bytes 0-99/*", ContentRange{0, 99, -1}},
      {"BYTES=5-9/10", ContentRange{5, 9, 10}},
      {"  bytes  0-0 / 1 ", ContentRange{0, 0, 1}},
      {"bytes 0-99/50", std::nullopt},
      {"bytes 0-99/99", std::nullopt},
      {"bytes -5/10", std::nullopt},
      {"bytes 9-5/10", std::nullopt},
      {"bytes 0-99", std::nullopt},
      {"items 0-1/2", std::nullopt},
      {"bytes", std::nullopt},
      {"bytes a-b/c", std::nullopt},
      {"bytes 0-99/1e3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseContentRange(c.value);
    // Stops the whole test when one side has a value and the other has none, since the lines below
    // dereference both.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.value;
    if (!got) continue;
    EXPECT_EQ(got->first, c.want->first) << c.value;
    EXPECT_EQ(got->last, c.want->last) << c.value;
    EXPECT_EQ(got->total, c.want->total) << c.value;
  }
}

// Writes a time as UTC in a strftime layout, so that a test can build header dates relative to its
// own "now". Fractions of a second are lost in the conversion, which is why callers pass times on
// a whole second.
std::string formatDate(std::chrono::system_clock::time_point t, const char* layout) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // strftime leaves the buffer unspecified when the text does not fit. The longest layout used
  // here gives at most 33 characters, as in "Wednesday, 06-Nov-94 08:49:37 GMT"; a longer one
  // needs a larger buffer.
  char buf[64];
  std::strftime(buf, sizeof buf, layout, &tm);
  return buf;
}

TEST(ParseTest, HttpDatesInTheirThreeForms) {
  // The same second that each accepted spelling below names, so the two-digit year 94 has to come
  // out as 1994 and the form without a zone has to be read as UTC.
  const auto want = std::chrono::system_clock::from_time_t(784111777);
  for (const char* v : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                        "Sun Nov  6 08:49:37 1994", " Sun, 06 Nov 1994 08:49:37 GMT "}) {
    auto got = parseHTTPDate(v);
    ASSERT_TRUE(got) << v;
    EXPECT_EQ(*got, want) << v;
  }
  // Near misses that must not be guessed at: a zone other than GMT, a day that the month does not
  // have, a one-digit day in the comma form, and the ISO layout.
  for (const char* v : {"Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
                        "Sun, 6 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z", "",
                        // beyond what the clock can measure a distance to
                        "Sun Nov  6 08:49:37 1694", "Sun, 06 Nov 4994 08:49:37 GMT"}) {
    EXPECT_FALSE(parseHTTPDate(v)) << v;
  }
}

TEST(ParseTest, RetryAfter) {
  // A whole second, so that the dates written with second precision land exactly.
  const auto now = std::chrono::system_clock::from_time_t(1700000000);
  struct Case {
    std::string value;
    std::chrono::milliseconds want;
  };
  // The result is a wait that lies between 0 and 300 s. Seconds count as they are, and a date
  // counts by its distance from now: one hour ahead is 3600 s and is cut to 300 s, one minute ago
  // gives 0. A number too long for an integer also ends at the cap instead of wrapping round. Text
  // that is neither a number nor a date means no wait. The layout with %e pads a one-digit day
  // with a blank, as the form without a comma requires.
  const Case cases[] = {
      {"", 0ms},
      {"   ", 0ms},
      {"0", 0ms},
      {"120", 120s},
      {" 45 ", 45s},
      {"9999", 300s},
      {"99999999999999999999999", 300s},
      {"-5", 0ms},
      {"soon", 0ms},
      {formatDate(now + 1h, "%a, %d %b %Y %H:%M:%S GMT"), 300s},
      {formatDate(now + 60s, "%a, %d %b %Y %H:%M:%S GMT"), 60s},
      {formatDate(now - 60s, "%a, %d %b %Y %H:%M:%S GMT"), 0ms},
      {formatDate(now + 30s, "%A, %d-%b-%y %H:%M:%S GMT"), 30s},
      {formatDate(now + 10s, "%a %b %e %H:%M:%S %Y"), 10s},
      {"Sun Nov  6 08:49:37 1694", 0ms},
      {"Sun, 06 Nov 1825 08:49:37 GMT", 0ms},
      {"Sun, 06 Nov 2115 08:49:37 GMT", 300s},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRetryAfter(c.value, now), c.want) << c.value;
}

TEST(ParseTest, DigestHeaders) {
  // Raw digests of the exact length of each algorithm, 16, 20, 32 and 64 bytes, because the length
  // is part of what is checked. Each has its own fill byte, so a digest paired with the wrong
  // algorithm shows up.
  const std::string md5(16, '\x11'), sha1(20, '\x22'), sha256(32, '\x33'), sha512(64, '\x44');
  auto b64 = [](const std::string& s) { return util::base64_encode(s); };
  struct Case {
    const char* name;
    HeaderList headers;
    int status;
    std::optional<std::pair<std::string, std::string>> want;  // algorithm, raw digest
  };
  // A candidate counts when its algorithm is known, its value decodes and its length fits;
  // otherwise the search goes on to the next one. A 16-byte value under sha-256 is therefore
  // passed over and the MD5 in the other header is taken. Content-MD5 covers the bytes of the body
  // that was sent, so it describes the file with status 200 but just a piece of it with 206. The
  // other digest headers still count for a 206.
  const Case cases[] = {
      {"strongest of one value",
       {{"Digest", "md5=" + b64(md5) + ", SHA-256=" + b64(sha256)}},
       200,
       std::pair{"sha256", sha256}},
      {"Repr-Digest first",
       {{"Digest", "sha-256=" + b64(sha256)}, {"Repr-Digest", "sha-512=:" + b64(sha512) + ":"}},
       200,
       std::pair{"sha512", sha512}},
      {"a wrong length does not count",
       {{"Repr-Digest", "sha-256=" + b64(md5)}, {"Digest", "MD5=" + b64(md5)}},
       206,
       std::pair{"md5", md5}},
      {"X-Goog-Hash",
       {{"X-Goog-Hash", "crc32c=AAAAAA==, md5=" + b64(md5)}},
       200,
       std::pair{"md5", md5}},
      {"the next value of the same header",
       {{"Digest", "sha-256=not base64!"}, {"Digest", "sha=" + b64(sha1) + ",sha1=" + b64(sha1)}},
       200,
       std::pair{"sha1", sha1}},
      {"Content-MD5 of a whole answer", {{"Content-MD5", b64(md5)}}, 200, std::pair{"md5", md5}},
      {"Content-MD5 of a range", {{"Content-MD5", b64(md5)}}, 206, std::nullopt},
      {"unknown algorithm", {{"Digest", "crc32c=AAAAAA=="}}, 200, std::nullopt},
      {"none", {{"ETag", "\"x\""}}, 200, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = digestFromHeaders(c.headers, c.status);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->algo, c.want->first);
    // The parser turns base64 into lower-level bytes and hands them on in hex, so the raw digest
    // of the case is encoded the same way before comparing.
    EXPECT_EQ(got->expected, util::hex_encode(c.want->second));
    // Marks a digest as taken from the answer's headers.
    EXPECT_TRUE(got->isAuto);
  }
}

// Each part between hyphens gets a capital first letter and small letters after it. A name with a
// blank is not a valid header name and comes back unchanged.
TEST(ParseTest, CanonicalHeaderNames) {
  EXPECT_EQ(canonicalHeaderName("x-custom-header"), "X-Custom-Header");
  EXPECT_EQ(canonicalHeaderName("USER-AGENT"), "User-Agent");
  EXPECT_EQ(canonicalHeaderName("etag"), "Etag");
  EXPECT_EQ(canonicalHeaderName("bad name"), "bad name");
}

// ---- Classification without the network -----------------------------------------------------

TEST(ClassifyTest, TransportAndSystemFailures) {
  struct Case {
    const char* name;
    Error in;
    std::string code;
    bool fatal;
    bool over;
    std::string msg;
  };
  // Builds an error that carries a system error number next to its text, with no curl code
  // involved. This shows that classification also works from the number.
  auto sys = [](int err, const char* text) {
    Error e = util::plain(text);
    e.sys = std::error_code(err, std::generic_category());
    return e;
  };
  // Already has a code and a fatal flag, so classification has to pass it through and must not
  // wrap it as a connection problem.
  Error disk = errf(code::disk, true, "cannot write the file: disk gone");
  // The over flag separates failures that look alike: a refused connection and a reset set it,
  // while a broken pipe, a failed handshake and a body that ends early do not. For a failed lookup
  // the message names the host, which is cut out of curl's own text. The entries made from plain
  // text alone, such as "forcibly closed" and "stopped after 12 redirects", are told apart by
  // their wording, so changing those strings changes the class.
  const Case cases[] = {
      {"lookup",
       curlError(CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: files.example.test"),
       code::dns, false, false,
       "cannot find the server \"files.example.test\" (check the internet connection)"},
      {"proxy lookup", curlError(CURLE_COULDNT_RESOLVE_PROXY, "Could not resolve proxy: px.test"),
       code::dns, false, false,
       "cannot find the server \"px.test\" (check the internet connection)"},
      {"connect",
       curlError(CURLE_COULDNT_CONNECT,
                 "Failed to connect to 10.9.9.9 port 80 after 3 ms: Connection refused"),
       code::network, false, true,
       "cannot connect: Failed to connect to 10.9.9.9 port 80 after 3 ms: Connection refused"},
      {"time-out", curlError(CURLE_OPERATION_TIMEDOUT, "Connection timed out after 20001 ms"),
       code::timeout, false, false, "the server did not answer in time"},
      {"certificate",
       curlError(CURLE_PEER_FAILED_VERIFICATION,
                 "SSL certificate problem: unable to get local issuer certificate"),
       code::tls, true, false,
       "the server's security certificate is not trusted: SSL certificate problem: unable to get "
       "local issuer certificate"},
      {"reset", curlError(CURLE_RECV_ERROR, "Recv failure: Connection reset by peer"),
       code::network, false, true, "connection problem: Recv failure: Connection reset by peer"},
      {"broken pipe", curlError(CURLE_SEND_ERROR, "Send failure: Broken pipe"), code::network,
       false, false, "connection problem: Send failure: Broken pipe"},
      {"handshake", curlError(CURLE_SSL_CONNECT_ERROR, "TLS connect error: wrong version number"),
       code::network, false, false, "connection problem: TLS connect error: wrong version number"},
      {"short body", curlError(CURLE_PARTIAL_FILE, "transfer closed with 5 bytes remaining"),
       code::network, false, false, "the connection ended early"},
      {"address", curlError(CURLE_URL_MALFORMAT, "no host in the address"), code::url, true, false,
       "invalid address: no host in the address"},
      {"curl's redirect limit", curlError(CURLE_TOO_MANY_REDIRECTS, "Maximum (11) redirects"),
       code::http, true, false, "too many redirects"},
      {"own redirect limit", util::plain("stopped after 12 redirects"), code::http, true, false,
       "too many redirects"},
      {"aborted", curlError(CURLE_ABORTED_BY_CALLBACK, "Callback aborted"), code::canceled, false,
       false, "canceled"},
      {"canceled", util::canceled(), code::canceled, false, false, "canceled"},
      {"carried", disk, code::disk, true, false, "cannot write the file: disk gone"},
      {"system refused", sys(ECONNREFUSED, "dial: connection refused"), code::network, false, true,
       "cannot connect: dial: connection refused"},
      {"system time-out", sys(ETIMEDOUT, "read: timed out"), code::timeout, false, false,
       "the server did not answer in time"},
      {"system reset", sys(ECONNRESET, "read: connection reset by peer"), code::network, false,
       true, "connection problem: read: connection reset by peer"},
      {"forcibly closed", util::plain("An existing connection was forcibly closed"), code::network,
       false, true, "connection problem: An existing connection was forcibly closed"},
      {"anything else", util::plain("something odd"), code::network, false, false,
       "connection problem: something odd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = classifyNetErr(c.in);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.fatal, c.fatal);
    EXPECT_EQ(e.over, c.over);
    EXPECT_EQ(e.msg, c.msg);
    // The second entry point must give the same code and message, also for an error that was
    // classified before it came in.
    Error same = asSrcErr(c.in);
    EXPECT_EQ(same.code, e.code);
    EXPECT_EQ(same.msg, e.msg);
  }
}

// ---- Over the test server ----------------------------------------------------------------------

class Published {
 public:
  Published() {
    Settings s;
    s.proxy.mode = "none";
    // Deliberately far from the 1 s that the fixture puts into its options. The "silent" case
    // expects a message about 1 second, so it shows that the option wins over this setting.
    s.idleTimeoutSec = 45;
    s_ = std::make_shared<const Settings>(std::move(s));
  }
  // The returned function keeps a plain pointer to this object, which must therefore outlive
  // whatever holds the function. Each call copies the shared pointer under the lock and so sees
  // the newest settings.
  NetState::SettingsFn fn() {
    return [this] {
      std::scoped_lock lock(mu_);
      return s_;
    };
  }
  void logins(std::vector<SiteLogin> l) {
    std::scoped_lock lock(mu_);
    // Works on a copy, because the published object is const and other threads may still be
    // reading it. Settings other than the logins carry over.
    Settings s = *s_;
    s.siteLogins = std::move(l);
    s_ = std::make_shared<const Settings>(std::move(s));
  }

 private:
  std::mutex mu_;
  std::shared_ptr<const Settings> s_;
};

// Reads until the stream reports 0 bytes, its sign for a regular end. An error drops what was
// collected so far, so a caller gets the complete body or the error and cannot mistake a cut body
// for a short one.
Result<std::string> readAll(BodyStream& body) {
  std::string out;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = body.read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    // A read may return less than the buffer holds, so only the first *n bytes are taken.
    out.append(buf.data(), *n);
  }
}

Resource bytes(std::string body, std::string contentType = "application/octet-stream") {
  Resource r;
  r.body = Body::bytes(std::move(body));
  r.content_type = std::move(contentType);
  return r;
}

// Wraps a fixed status, header list and body, for answers that the server's normal file handling
// would not produce.
Resource answer(Reply reply) {
  Resource r;
  r.faults.reply = std::move(reply);
  return r;
}

// Gives each test its own settings, network state and server, so request records and learned state
// do not leak from one test into the next.
class HttpSourceTest : public ::testing::Test {
 protected:
  HttpSourceTest() {
    Options o;
    // Keeps the test of a silent server short. It is also a limit for the others: a body that
    // pauses for a second fails with a time-out.
    o.idleTimeout = 1s;
    // The second function reports an empty system proxy, so the proxy settings of the machine
    // running the tests do not enter.
    net_ = std::make_unique<NetState>(o, pub_.fn(), [] { return plat::ProxyInfo{}; });
  }
  // Each call takes a new client from the shared network state. The headers, login and agent are
  // optional, so a test names just what it is about.
  HttpSource source(const std::string& path, std::map<std::string, std::string> headers = {},
                    std::string user = "", std::string pass = "", std::string ua = "",
                    std::string referer = "") {
    // The constructor takes the referer before the agent, while this helper has it last. Both are
    // strings, so swapping them would still compile.
    return HttpSource(net_->newClient(), server_.url(path), std::move(referer), std::move(ua),
                      std::move(headers), std::move(user), std::move(pass));
  }

  // Declared before the network state, which holds a function pointing into it. Members are
  // destroyed in reverse order, so the settings are still there while the network state goes away.
  Published pub_;
  std::unique_ptr<NetState> net_;
  FaultServer server_;
  util::Context ctx_;
};

// Every fault of a server and how it is reported: the code, the fatal flag and the Over mark,
// with the message and the HTTP status.
TEST_F(HttpSourceTest, FaultsBecomeTheirTransferErrors) {
  Resource body = bytes(std::string(4000, 'x'));
  // Copies the 4000-byte resource and lets the given function change its faults, so that no case
  // alters the resource of another.
  auto with = [&](auto change) {
    Resource r = body;
    change(r.faults);
    return r;
  };
  // The defaults describe the plainest failure: a request for the whole file, an error at the
  // open, neither flag set, and no status or delay.
  struct Case {
    const char* name;
    Resource resource;
    int64_t from = 0;
    int64_t end = 0;
    bool onRead = false;  // the error shows when the body is read, not at the open
    std::string code;
    bool fatal = false;
    bool over = false;
    std::string msg;  // a message ending in "…" is compared up to there
    // Errors found in the answer's head carry its status. Those met while reading the body keep 0,
    // as do a redirect loop and a redirect to an unsupported scheme.
    int status = 0;
    std::chrono::milliseconds retryAfter{0};
  };
  const std::string gz = qlm::testing::compress("<html>page</html>", Encoding::gzip);
  // The wrong-range cases show the check at work. A request from 100 of 4000 bytes should be
  // answered with 100-3999; shifted by 10 it reads 110-4009, which starts elsewhere. For the cut
  // gzip stream, the last 12 bytes are the 8-byte trailer and 4 bytes of the compressed data, so
  // the decoder runs out of input and reports an early end, not corrupt data. Text that is not
  // gzip at all fails at the open, while a corrupt deflate stream shows on the first reads.
  std::vector<Case> cases = {
      {"login asked", with([](Faults& f) {
         // A resource that demands a login, opened by a source that has none, gives the 401.
         f.basic_auth = qlm::testing::BasicAuth{"u", "p", "r"};
       }),
       0, 0, false, code::auth, true, false,
       "the server asks for a user name and password (HTTP 401)", 401},
      {"proxy login asked", answer({407, {}, ""}), 0, 0, false, code::auth, true, false,
       "the server asks for a user name and password (HTTP 407)", 407},
      {"denied", answer({403, {}, "no"}), 0, 0, false, code::gone, true, true,
       "access denied or link expired (HTTP 403)", 403},
      {"not found", answer({404, {}, "no"}), 0, 0, false, code::gone, true, false,
       "file not found on the server (HTTP 404)", 404},
      {"gone", answer({410, {}, ""}), 0, 0, false, code::gone, true, false,
       "file not found on the server (HTTP 410)", 410},
      {"shorter", answer({416, {}, ""}), 100, 0, false, code::changed, true, false,
       "the file on the server is shorter than before (HTTP 416)", 416},
      {"too many requests", answer({429, {}, ""}), 0, 0, false, code::overlimit, false, true,
       "server is busy or limits connections (HTTP 429)", 429},
      {"busy with a delay", answer(qlm::testing::service_unavailable("120")), 0, 0, false,
       code::overlimit, false, true, "server is busy or limits connections (HTTP 503)", 503, 120s},
      {"bandwidth", answer({509, {}, ""}), 0, 0, false, code::overlimit, false, true,
       "server is busy or limits connections (HTTP 509)", 509},
      {"request time-out", answer({408, {}, ""}), 0, 0, false, code::http, false, false,
       "server error (HTTP 408)", 408},
      {"too early", answer({425, {}, ""}), 0, 0, false, code::http, false, false,
       "server error (HTTP 425)", 425},
      {"server error", answer({500, {}, "oops"}), 0, 0, false, code::http, false, false,
       "server error (HTTP 500)", 500},
      {"bad gateway", answer({502, {}, ""}), 0, 0, false, code::http, false, false,
       "server error (HTTP 502)", 502},
      {"redirect without a target", answer({302, {}, ""}), 0, 0, false, code::http, true, false,
       "unexpected redirect (HTTP 302)", 302},
      {"multiple choices", answer({300, {{"Location", "/elsewhere"}}, ""}), 0, 0, false, code::http,
       true, false, "unexpected redirect (HTTP 300)", 300},
      {"no content", answer({204, {}, ""}), 0, 0, false, code::http, true, false,
       "request refused (HTTP 204)", 204},
      {"teapot", answer({418, {}, ""}), 0, 0, false, code::http, true, false,
       "request refused (HTTP 418)", 418},
      {"range from elsewhere", with([](Faults& f) { f.content_range_shift = 10; }), 100, 0, false,
       code::proto, false, false, "server sent a wrong range (\"bytes 110-4009/4000\")", 206},
      {"range beyond its total", with([](Faults& f) { f.content_range = "bytes 0-99/50"; }), 0, 100,
       false, code::proto, false, false, "server sent a wrong range (\"bytes 0-99/50\")", 206},
      {"partial without a range", answer({206, {}, "abc"}), 0, 0, false, code::proto, false, false,
       "server sent a wrong range (\"\")", 206},
      {"unknown encoding", answer({200, {{"Content-Encoding", "br"}}, "xx"}), 0, 0, false,
       code::proto, true, false, "unsupported content encoding \"br\"", 200},
      {"compressed range",
       answer({206, {{"Content-Range", "bytes 100-199/1000"}, {"Content-Encoding", "gzip"}}, gz}),
       100, 200, false, code::proto, true, false, "server compresses ranges: cannot resume", 206},
      {"not gzip data", answer({200, {{"Content-Encoding", "gzip"}}, "plain text, not gzip"}), 0, 0,
       false, code::proto, false, false, "bad gzip stream: …", 200},
      {"gzip cut short",
       answer({200, {{"Content-Encoding", "gzip"}}, gz.substr(0, gz.size() - 12)}), 0, 0, true,
       code::network, false, false, "the connection ended early"},
      {"corrupt deflate", answer({200, {{"Content-Encoding", "deflate"}}, "\xff\xff\xff\xff"}), 0,
       0, true, code::proto, false, false, "bad deflate stream: …"},
      {"no status line", with([](Faults& f) { f.raw = "garbage\r\n\r\n"; }), 0, 0, false,
       code::network, false, false, "connection problem: …"},
      {"bad status line", with([](Faults& f) { f.raw = "HTTP/1.1 abc OK\r\n\r\n"; }), 0, 0, false,
       code::network, false, false, "connection problem: …"},
      {"oversized head", with([](Faults& f) {
         // A single header line of 300000 bytes. The client has to give up on it, and the result
         // counts as a connection problem that may be tried again.
         f.raw = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(300000, 'a') + "\r\n\r\n";
       }),
       0, 0, false, code::network, false, false, "connection problem: …"},
      {"empty answer", with([](Faults& f) { f.raw = ""; }), 0, 0, false, code::network, false,
       false, "connection problem: …"},
      {"dropped", with([](Faults& f) { f.drop_after = 1000; }), 0, 0, true, code::network, false,
       false, "the connection ended early"},
      {"dropped, chunked", with([](Faults& f) {
         f.drop_after = 1000;
         // Without an announced length the client can notice the cut just by the missing final
         // chunk, a different path from the case above that ends in the same error.
         f.framing = qlm::testing::Framing::chunked;
       }),
       0, 0, true, code::network, false, false, "the connection ended early"},
      {"longer announced", with([](Faults& f) { f.content_length_delta = 100; }), 0, 0, true,
       code::network, false, false, "the connection ended early"},
      {"silent", with([](Faults& f) { f.stall_after = 100; }), 0, 0, true, code::timeout, false,
       false, "no data received for 1 seconds"},
      {"redirect loop", with([](Faults& f) {
         // Points back at its own path, which is why the loop below gives this case a fixed
         // address.
         f.redirect = qlm::testing::Redirect{302, "/case-loop"};
       }),
       0, 0, false, code::http, true, false, "too many redirects"},
      {"redirect to ftp", with([](Faults& f) {
         // Reported as a bad address, because the target parses but its scheme is not supported.
         // The script target below is treated differently: there the redirect itself is the error,
         // with its status 302.
         f.redirect = qlm::testing::Redirect{301, "ftp://127.0.0.1/f"};
       }),
       0, 0, false, code::url, true, false, "invalid address: unsupported protocol scheme \"ftp\""},
      {"redirect to a page script", with([](Faults& f) {
         f.redirect = qlm::testing::Redirect{302, "javascript:alert(1)"};
       }),
       0, 0, false, code::http, true, false, "unexpected redirect (HTTP 302)", 302},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A separate path for each case keeps the resources apart on the shared server. The redirect
    // loop is the exception, since its target was written down before the index was known.
    std::string path =
        std::string(c.name) == "redirect loop" ? "/case-loop" : "/case" + std::to_string(i);
    server_.add(path, c.resource);
    HttpSource src = source(path);
    auto o = src.open(ctx_, c.from, c.end);
    Error e;
    if (c.onRead) {
      // The open has to succeed here, which proves that the fault comes to light in the body and
      // not earlier.
      ASSERT_TRUE(o) << o.error().msg;
      auto r = readAll(*o->body);
      ASSERT_FALSE(r);
      e = r.error();
    } else {
      ASSERT_FALSE(o);
      e = o.error();
    }
    EXPECT_EQ(e.code, c.code) << e.msg;
    EXPECT_EQ(e.fatal, c.fatal);
    EXPECT_EQ(e.over, c.over);
    if (c.msg.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its length is measured and not assumed to be
      // 1.
      std::string prefix = c.msg.substr(0, c.msg.size() - std::string("…").size());
      EXPECT_TRUE(e.msg.starts_with(prefix)) << e.msg;
      // Some detail must follow the fixed part. Its wording comes from the libraries and is left
      // open.
      EXPECT_GT(e.msg.size(), prefix.size()) << e.msg;
    } else {
      EXPECT_EQ(e.msg, c.msg);
    }
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.retryAfter, c.retryAfter);
  }
}

TEST_F(HttpSourceTest, FailuresWithoutAnAnswer) {
  // A port that was free a moment ago: nothing listens there.
  HttpSource closed(net_->newClient(),
                    "http://127.0.0.1:" + std::to_string(qlm::testing::free_port()) + "/f", "", "",
                    {}, "", "");
  auto o = closed.open(ctx_, 0, 0);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().code, code::network);
  EXPECT_FALSE(o.error().fatal);
  // A refused connection sets the over flag but is not fatal, the same result as for curl's
  // connect error in the classification table.
  EXPECT_TRUE(o.error().over);
  EXPECT_TRUE(o.error().msg.starts_with("cannot connect: ")) << o.error().msg;

  // Four ways for an address to be unusable: a scheme that is not supported, no scheme, no host,
  // and a port above 65535. Repeating the attempt cannot help, so the error is fatal.
  for (const char* bad : {"ftp://127.0.0.1/f", "no scheme here", "http://", "http://h:99999/"}) {
    SCOPED_TRACE(bad);
    HttpSource src(net_->newClient(), bad, "", "", {}, "", "");
    auto r = src.open(ctx_, 0, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, code::url);
    EXPECT_TRUE(r.error().fatal);
    EXPECT_TRUE(r.error().msg.starts_with("invalid address: ")) << r.error().msg;
  }

  Resource slow = bytes("late");
  // Far longer than the 200 ms deadline below, so the deadline decides the outcome and not the
  // speed of the machine.
  slow.faults.delay = 20s;
  server_.add("/slow", slow);
  HttpSource src = source("/slow");
  // The deadline sits on a fresh context, which leaves the fixture's shared one without a limit.
  auto late = src.open(util::Context().with_timeout(200ms), 0, 0);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, code::timeout);
  EXPECT_EQ(late.error().msg, "the server did not answer in time");

  util::Context stopped;
  // Canceled before the open starts. The result must be the canceled code and not a time-out or a
  // network error, although the same source has just run into its deadline.
  stopped.cancel();
  auto cancelled = src.open(stopped, 0, 0);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, code::canceled);
  EXPECT_EQ(cancelled.error().msg, "canceled");
}

TEST_F(HttpSourceTest, RangeHeaders) {
  Resource file;
  // 3 << 20 is 3145728 bytes, large enough for the ranges in the table to start and end well
  // inside the file.
  file.body = Body::generated(3 << 20, 5);
  server_.add("/file", file);
  struct Case {
    int64_t from;
    int64_t end;
    const char* range;
  };
  // The exclusive end becomes the inclusive last position of the header: 1048576 to 2097152 is
  // sent as 1048576-2097151, which is 1048576 bytes. With an end of 0 or -1 the last position is
  // left out. Even the whole file is asked for with "bytes=0-", so the answer tells whether the
  // server supports ranges.
  const Case cases[] = {
      {0, 0, "bytes=0-"},     {5000, 0, "bytes=5000-"}, {1048576, 2097152, "bytes=1048576-2097151"},
      {0, 100, "bytes=0-99"}, {7, -1, "bytes=7-"},
  };
  HttpSource src = source("/file");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    // Clears the record, so that the count below proves that one open makes one request.
    server_.reset_counters();
    auto o = src.open(ctx_, c.from, c.end);
    ASSERT_TRUE(o) << o.error().msg;
    EXPECT_EQ(o->meta.status, 206);
    EXPECT_TRUE(o->meta.rangeOK);
    EXPECT_EQ(o->meta.total, 3 << 20);
    int64_t end = c.end > 0 ? c.end : 3 << 20;
    auto body = readAll(*o->body);
    ASSERT_TRUE(body) << body.error().msg;
    EXPECT_EQ(*body, file.body.slice(c.from, end - c.from));
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].header("Range"), c.range);
  }
}

// A 416 for a range from 0 cannot mean that the file became shorter, so the source asks again
// without a Range header. From a later position the same status is a fatal "changed" error, as the
// table of faults shows.
TEST_F(HttpSourceTest, A416ToTheWholeFileIsRetriedOnceWithoutRange) {
  Resource file = bytes("whole file");
  file.faults.reply = Reply{416, {}, ""};
  // The 416 is sent once; later requests get the normal file.
  file.faults.reply_times = 1;
  server_.add("/f", file);
  HttpSource src = source("/f");
  auto o = src.open(ctx_, 0, 0);
  ASSERT_TRUE(o) << o.error().msg;
  EXPECT_EQ(o->meta.status, 200);
  EXPECT_EQ(readAll(*o->body).value_or(""), "whole file");
  // This open goes straight out without a Range header, because the source remembers what it
  // learned. A start at 3 still needs the header, or the bytes would come from the wrong place.
  auto again = src.open(ctx_, 0, 0);
  ASSERT_TRUE(again);
  auto mid = src.open(ctx_, 3, 0);
  ASSERT_TRUE(mid);
  auto reqs = server_.requests("/f");
  // The refused request, its repeat, the second open and the one from position 3.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].header("Range"), "bytes=0-");
  EXPECT_FALSE(reqs[1].has("Range"));
  EXPECT_FALSE(reqs[2].has("Range"));
  EXPECT_EQ(reqs[3].header("Range"), "bytes=3-");
  // A copy for another address asks with ranges again.
  auto other = src.at(server_.url("/f"));
  ASSERT_TRUE(other->open(ctx_, 0, 0));
  EXPECT_EQ(server_.requests("/f").back().header("Range"), "bytes=0-");
}

// The exact name a header arrived with, or none.
std::optional<std::string> exactHeader(const qlm::testing::Request& r, const std::string& name) {
  for (const auto& [n, v] : r.headers) {
    // Compares with case, so a test can check the spelling that was sent. An empty value is a
    // match and differs from none.
    if (n == name) return v;
  }
  return std::nullopt;
}

TEST_F(HttpSourceTest, RequestHeaders) {
  server_.add("/f", bytes("data"));
  // Headers that the transfer itself controls, such as Range, Host and Connection, are ignored in
  // any spelling. Values with a carriage return, line feed or zero byte are dropped whole and not
  // cut, since the rest would otherwise become a header line of its own. Names that are not valid
  // header names go too, while an empty value is allowed. The zero byte needs the explicit length
  // 3, because a plain literal would end at "a".
  std::map<std::string, std::string> extra = {
      {"x-custom-header", "v1"},   {"RANGE", "bytes=5-"},
      {"host", "evil.test"},       {"Connection", "close"},
      {"accept-encoding", "gzip"}, {"Proxy-Authorization", "Basic eA=="},
      {"Expect", "100-continue"},  {"X-Broken", "a\r\nX-Injected: 1"},
      {"X-Feed", "a\nb"},          {"X-Nul", std::string("a\0b", 3)},
      {"Bad Name", "x"},           {"X-Colon: y", "z"},
      {"", "empty name"},          {"X-Empty", ""},
      {"accept", "text/html"},
  };
  HttpSource src = source("/f", extra, "", "", "", "https://page.test/");
  ASSERT_TRUE(src.open(ctx_, 0, 0));
  auto r = server_.requests("/f").back();
  EXPECT_EQ(r.header("User-Agent"), DefaultUserAgent);
  EXPECT_EQ(exactHeader(r, "Accept"), "text/html");
  // Asks for the file's bytes as they are, so lengths and positions refer to the file. The
  // caller's "gzip" must not replace it.
  EXPECT_EQ(r.header("Accept-Encoding"), "identity");
  EXPECT_EQ(r.header("Referer"), "https://page.test/");
  EXPECT_EQ(exactHeader(r, "X-Custom-Header"), "v1");
  EXPECT_EQ(r.header("Range"), "bytes=0-");
  EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
  // A caller's "close" would end the connection after the answer and prevent its use for later
  // ranges.
  EXPECT_NE(r.header("Connection"), "close");
  EXPECT_FALSE(r.has("Proxy-Authorization"));
  EXPECT_FALSE(r.has("Expect"));
  // libcurl removes a header that is given as a name and colon with nothing after it; an empty one
  // has to be passed in its own form, with a semicolon.
  EXPECT_EQ(exactHeader(r, "X-Empty"), "");
  for (const char* absent : {"X-Broken", "X-Injected", "X-Feed", "X-Nul", "Bad Name", "X-Colon",
                             "Bad", "Cookie", "Authorization"}) {
    EXPECT_FALSE(r.has(absent)) << absent;
  }

  struct Agent {
    std::string ua;
    std::string referer;
    std::map<std::string, std::string> headers;
    std::string wantUA;
    std::optional<std::string> wantReferer;
  };
  // A header in the map wins over the separate agent and referer arguments. An agent with a line
  // break or zero byte falls back to the default, while a referer with a line break is left out,
  // as it has no default.
  const Agent agents[] = {
      {"MyAgent/1", "", {}, "MyAgent/1", std::nullopt},
      {"Bad\r\nAgent", "https://a.test/\n", {}, DefaultUserAgent, std::nullopt},
      {std::string("Nul\0Agent", 9), "", {}, DefaultUserAgent, std::nullopt},
      {"MyAgent/1",
       "https://a.test/",
       {{"user-agent", "FromHeaders"}, {"Referer", "https://b/"}},
       "FromHeaders",
       "https://b/"},
  };
  for (const auto& a : agents) {
    SCOPED_TRACE(a.ua);
    HttpSource s = source("/f", a.headers, "", "", a.ua, a.referer);
    ASSERT_TRUE(s.open(ctx_, 0, 0));
    // The record grows with each open, so the last entry belongs to the request just made.
    auto got = server_.requests("/f").back();
    EXPECT_EQ(got.header("User-Agent"), a.wantUA);
    if (a.wantReferer) {
      EXPECT_EQ(got.header("Referer"), *a.wantReferer);
    } else {
      EXPECT_FALSE(got.has("Referer"));
    }
  }
}

TEST_F(HttpSourceTest, LoginsGoAsBasicAuthentication) {
  Resource guarded = bytes("secret data");
  // The characters are chosen to be awkward. Basic authentication splits at the first colon, so
  // "p:w" has to survive as a password, and "@" in the user name would end the login part of an
  // address if it were not escaped.
  guarded.faults.basic_auth = qlm::testing::BasicAuth{"u@x", "p:w", "r"};
  server_.add("/g", guarded);
  struct Case {
    const char* name;
    std::string url;
    std::string user;
    std::string pass;
    bool ok;
  };
  std::string host = "127.0.0.1:" + std::to_string(server_.port());
  // In an address the login is percent-encoded: u%40x:p%3Aw has to be decoded to "u@x" and "p:w"
  // before it is sent. The wrong login in the third address shows that the login given separately
  // takes precedence.
  const Case cases[] = {
      {"the download's login", "http://" + host + "/g", "u@x", "p:w", true},
      {"the address's login", "http://u%40x:p%3Aw@" + host + "/g", "", "", true},
      {"the download's login wins", "http://other:wrong@" + host + "/g", "u@x", "p:w", true},
      {"a wrong login", "http://" + host + "/g", "u@x", "nope", false},
      {"an Authorization header gives way to the login", "http://" + host + "/g", "u@x", "p:w",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The Authorization header is passed in every case, so each success also shows that it gives
    // way to a login, whether that came from the arguments or from the address.
    HttpSource src(net_->newClient(), c.url, "", "", {{"Authorization", "Basic bm9uZTpub25l"}},
                   c.user, c.pass);
    auto o = src.open(ctx_, 0, 0);
    if (!c.ok) {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error().code, code::auth);
      continue;
    }
    ASSERT_TRUE(o) << o.error().msg;
    EXPECT_EQ(readAll(*o->body).value_or(""), "secret data");
    // The address that reaches the records carries no login.
    EXPECT_EQ(o->meta.finalURL.find('@'), std::string::npos) << o->meta.finalURL;
  }
}

TEST_F(HttpSourceTest, WhatTheAnswerTeaches) {
  Resource full = bytes(std::string(100, 'a'), "text/plain; charset=utf-8");
  full.etag = "\"v1\"";
  full.last_modified = "Sun, 06 Nov 1994 08:49:37 GMT";
  full.headers = {{"Content-Disposition", "attachment; filename=\"a.txt\""}};
  server_.add("/full", full);
  Resource weak = full;
  // A weak tag promises equivalent content, not identical bytes, so it cannot vouch for joining
  // ranges and is reported as empty.
  weak.etag = "W/\"v1\"";
  server_.add("/weak", weak);
  Resource chunked = full;
  chunked.faults.framing = qlm::testing::Framing::chunked;
  // Ignoring the range gives a plain 200, and chunked framing announces no length. Together they
  // leave the total unknown, so the table expects -1.
  chunked.faults.ignore_range = true;
  server_.add("/chunked", chunked);
  const std::string hundred(100, 'b');
  server_.add("/star", answer({206, {{"Content-Range", "bytes 0-99/*"}}, hundred}));
  server_.add("/star100", answer({206, {{"Content-Range", "bytes 100-199/*"}}, hundred}));
  server_.add_redirect("/moved", 302, "/full");

  struct Case {
    const char* path;
    int64_t from;
    int64_t end;
    int status;
    int64_t total;
    bool rangeOK;
    bool acceptRange;
    std::string etag;
  };
  // For /star100 the answer starts at 100 and brings 100 bytes. Asked for without an end, this
  // gives a total of 100 + 100 = 200; asked for up to 200, the file may go on behind it, and the
  // total stays -1. The two range fields are separate facts: a fitting 206 sets rangeOK, while
  // acceptRange stays false for these fixed replies, whose one header is Content-Range.
  const Case cases[] = {
      {"/full", 0, 0, 206, 100, true, true, "\"v1\""},
      {"/full", 10, 20, 206, 100, true, true, "\"v1\""},
      {"/weak", 0, 0, 206, 100, true, true, ""},
      {"/chunked", 0, 0, 200, -1, false, false, "\"v1\""},
      // An unknown total: the length tells it only for a range to the end of the file.
      {"/star", 0, 0, 206, 100, true, false, ""},
      {"/star", 0, 100, 206, -1, true, false, ""},
      {"/star100", 100, 0, 206, 200, true, false, ""},
      {"/star100", 100, 200, 206, -1, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " from " + std::to_string(c.from) + " end " +
                 std::to_string(c.end));
    HttpSource src = source(c.path);
    auto o = src.open(ctx_, c.from, c.end);
    ASSERT_TRUE(o) << o.error().msg;
    EXPECT_EQ(o->meta.status, c.status);
    EXPECT_EQ(o->meta.total, c.total);
    EXPECT_EQ(o->meta.rangeOK, c.rangeOK);
    EXPECT_EQ(o->meta.acceptRange, c.acceptRange);
    EXPECT_EQ(o->meta.etag, c.etag);
    EXPECT_FALSE(o->meta.encoded);
  }

  HttpSource moved = source("/moved");
  auto o = moved.open(ctx_, 0, 0);
  ASSERT_TRUE(o) << o.error().msg;
  // After a redirect the metadata describes the place that answered, not the address that was
  // asked.
  EXPECT_EQ(o->meta.finalURL, server_.url("/full"));
  EXPECT_EQ(o->meta.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(o->meta.lastMod, "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(o->meta.disposition, "attachment; filename=\"a.txt\"");

  const std::string sha256(32, '\x5a');
  server_.add("/digest",
              answer({200, {{"Digest", "sha-256=" + util::base64_encode(sha256)}}, "body"}));
  auto d = source("/digest").open(ctx_, 0, 0);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->meta.digest);
  EXPECT_EQ(d->meta.digest->algo, "sha256");
  EXPECT_EQ(d->meta.digest->expected, util::hex_encode(sha256));
}

// A gzip encoding is undone unless the file is itself a gzip file, judged by its name or its
// content type. The suffix is matched without regard to case, so /data.GZ stays packed, and /blob
// stays packed because of its type alone.
TEST_F(HttpSourceTest, ContentEncodings) {
  const std::string page = "<html>" + std::string(200000, 'p') + "</html>";
  const Body large = Body::generated(1 << 20, 9);
  auto encoded = [](Body b, Encoding e, std::string type) {
    Resource r;
    r.body = std::move(b);
    r.content_type = std::move(type);
    r.faults.encoding = e;
    return r;
  };
  server_.add("/archive.tgz", encoded(Body::bytes(page), Encoding::gzip, "application/x-tar"));
  server_.add("/data.GZ", encoded(Body::bytes(page), Encoding::gzip, ""));
  server_.add("/blob", encoded(Body::bytes(page), Encoding::gzip, "application/gzip"));
  server_.add("/page.html", encoded(Body::bytes(page), Encoding::gzip, "text/html"));
  server_.add("/large", encoded(large, Encoding::gzip, "application/octet-stream"));
  server_.add("/deflated", encoded(Body::bytes(page), Encoding::deflate, "text/html"));
  // A gzip stream may consist of several members in a row. A decoder that stopped at the end of
  // the first would return "first," and lose the rest without an error.
  const std::string twoMembers = qlm::testing::compress("first,", Encoding::gzip) +
                                 qlm::testing::compress("second", Encoding::gzip);
  server_.add("/members", answer({200, {{"Content-Encoding", "x-gzip"}}, twoMembers}));

  struct Case {
    const char* path;
    bool decoded;
    std::string want;
  };
  // For the files that stay packed, the expected bytes come from compressing the same page with
  // the test support's own function, so the comparison relies on the server producing the
  // identical stream.
  const Case cases[] = {
      {"/archive.tgz", false, qlm::testing::compress(page, Encoding::gzip)},
      {"/data.GZ", false, qlm::testing::compress(page, Encoding::gzip)},
      {"/blob", false, qlm::testing::compress(page, Encoding::gzip)},
      {"/page.html", true, page},
      {"/large", true, large.all()},
      {"/deflated", true, page},
      {"/members", true, "first,second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The source is a temporary that is gone after this line, while the body is read further down.
    // The stream therefore has to keep alive what it needs.
    auto o = source(c.path).open(ctx_, 0, 0);
    ASSERT_TRUE(o) << o.error().msg;
    EXPECT_EQ(o->meta.encoded, c.decoded);
    if (c.decoded) {
      // The announced length counts packed bytes, and so would ranges and digests. None of them
      // describes the decoded data, so all are withheld.
      EXPECT_EQ(o->meta.total, -1);
      EXPECT_FALSE(o->meta.rangeOK);
      EXPECT_FALSE(o->meta.acceptRange);
      EXPECT_FALSE(o->meta.digest);
    } else {
      EXPECT_EQ(o->meta.total, static_cast<int64_t>(c.want.size()));
    }
    auto body = readAll(*o->body);
    ASSERT_TRUE(body) << body.error().msg;
    // Compares inside EXPECT_TRUE, so that a failure prints the two sizes and not up to a megabyte
    // of content.
    EXPECT_TRUE(*body == c.want) << "got " << body->size() << " bytes, want " << c.want.size();
  }
}

// Logins and captured cookies go only to the site they were given for: a redirect to another
// host name, served by a second server, takes neither along, while a redirect on the same host
// keeps both. Cookies that the first server sets stay with it too.
TEST_F(HttpSourceTest, RedirectsKeepLoginsAndCookiesOnTheirSite) {
  FaultServer other;
  other.add("/land", bytes("landed elsewhere"));
  // Another host name for a server of this machine: "localhost" is not the same site as
  // "127.0.0.1".
  std::string otherURL = "http://localhost:" + std::to_string(other.port()) + "/land";
  Resource away;
  // The cookie arrives with the redirect itself, so it is already stored when the next request
  // goes out.
  away.headers = {{"Set-Cookie", "fromA=1; Path=/"}};
  away.faults.redirect = qlm::testing::Redirect{302, otherURL};
  server_.add("/away", away);
  Resource near = away;
  // Same cookie as the copied resource, but the target is a path on this server. The status is 307
  // here and 302 above.
  near.faults.redirect = qlm::testing::Redirect{307, "/land"};
  server_.add("/near", near);
  server_.add("/land", bytes("landed here"));

  // Published after the network state was built. The lookup below finds it because the settings
  // are fetched through the function and not kept from the start.
  pub_.logins({{"127.0.0.1", "site-user", "site-pass", "", false}});
  auto login = net_->loginFor("127.0.0.1");
  ASSERT_TRUE(login);
  std::map<std::string, std::string> headers = {{"Cookie", "captured=1"}, {"X-Kept", "always"}};
  HttpSource src = source("/away", headers, login->user, login->pass);
  auto o = src.open(ctx_, 0, 0);
  ASSERT_TRUE(o) << o.error().msg;
  EXPECT_EQ(readAll(*o->body).value_or(""), "landed elsewhere");
  EXPECT_EQ(o->meta.finalURL, otherURL);
  auto there = other.requests("/land");
  ASSERT_EQ(there.size(), 1u);
  EXPECT_FALSE(there[0].has("Authorization"));
  EXPECT_FALSE(there[0].has("Cookie"));
  // An ordinary header does cross to the other host, so the two missing ones were removed on
  // purpose and not lost along with everything else.
  EXPECT_EQ(there[0].header("X-Kept"), "always");

  HttpSource same = source("/near", headers, login->user, login->pass);
  auto n = same.open(ctx_, 0, 0);
  ASSERT_TRUE(n) << n.error().msg;
  EXPECT_EQ(readAll(*n->body).value_or(""), "landed here");
  auto here = server_.requests("/land");
  ASSERT_EQ(here.size(), 1u);
  EXPECT_EQ(here[0].header("Authorization"), "Basic " + util::base64_encode("site-user:site-pass"));
  std::string cookie = here[0].header("Cookie");
  // Both cookies have to travel in the request. They are searched for one by one, so their order
  // does not matter.
  EXPECT_NE(cookie.find("captured=1"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("fromA=1"), std::string::npos) << cookie;

  // The address's own login stays behind as well.
  HttpSource withLogin(net_->newClient(),
                       "http://a:b@127.0.0.1:" + std::to_string(server_.port()) + "/away", "", "",
                       {}, "", "");
  ASSERT_TRUE(withLogin.open(ctx_, 0, 0));
  EXPECT_FALSE(other.requests("/land").back().has("Authorization"));
  // The first server did get the login from the address. Without this check its absence at the
  // second server could also mean that it was never sent.
  EXPECT_EQ(server_.requests("/away").back().header("Authorization"),
            "Basic " + util::base64_encode("a:b"));
}

TEST_F(HttpSourceTest, CopiesForOtherAddressesFollowTheSameSiteRule) {
  FaultServer other;
  other.add("/piece", bytes("piece"));
  server_.add("/piece", bytes("piece"));
  std::map<std::string, std::string> headers = {
      {"Cookie", "captured=1"}, {"Authorization", "Bearer t"}, {"X-Kept", "always"}};
  // The playlist address is not opened; it just sets the site that the copies below are compared
  // with.
  HttpSource src = source("/playlist", headers, "user", "pass", "Agent/2", "https://page.test/");

  auto near = src.at(server_.url("/piece"));
  ASSERT_TRUE(near->open(ctx_, 0, 0));
  auto n = server_.requests("/piece").back();
  EXPECT_EQ(n.header("Cookie"), "captured=1");
  // The login replaces the Bearer header in a copy too, as it does in the source it came from.
  EXPECT_EQ(n.header("Authorization"), "Basic " + util::base64_encode("user:pass"));

  auto far = src.at("http://localhost:" + std::to_string(other.port()) + "/piece");
  ASSERT_TRUE(far->open(ctx_, 0, 0));
  auto f = other.requests("/piece").back();
  // The other host gets neither the cookie nor any form of login, whether from the arguments or
  // from the header. The agent and referer do not belong to a site and stay.
  EXPECT_FALSE(f.has("Cookie"));
  EXPECT_FALSE(f.has("Authorization"));
  EXPECT_EQ(f.header("X-Kept"), "always");
  EXPECT_EQ(f.header("User-Agent"), "Agent/2");
  EXPECT_EQ(f.header("Referer"), "https://page.test/");
}

// Many ranges of one file open at once over one client, as the connection workers do: every
// byte where it belongs, and the connections used again for later ranges.
TEST_F(HttpSourceTest, ParallelRangesShareTheClient) {
  const int64_t size = 16 << 20;
  Resource file;
  file.body = Body::generated(size, 21);
  server_.add("/file", file);
  HttpSource src = source("/file");
  constexpr int kParts = 8;
  // The second round asks for the same ranges again, when the connections of the first are free
  // for reuse.
  for (int round = 0; round < 2; ++round) {
    // Each thread writes to its own element, so no lock is needed. Failures are collected as text
    // and checked on the main thread.
    std::vector<std::string> errors(kParts);
    {
      // Leaving this block destroys the threads, and a jthread joins on destruction. The results
      // are read after that, when all writes are done.
      std::vector<std::jthread> workers;
      for (int i = 0; i < kParts; ++i) {
        // The index is captured by value, because the loop changes it while the threads run.
        workers.emplace_back([&, i] {
          // Multiplying before dividing makes the end of one part the start of the next: part 1
          // runs from 2097152 to 4194304. The product is computed in 64 bits.
          int64_t from = size * i / kParts, end = size * (i + 1) / kParts;
          auto o = src.open(ctx_, from, end);
          if (!o) {
            errors[i] = o.error().msg;
            return;
          }
          auto body = readAll(*o->body);
          if (!body) {
            errors[i] = body.error().msg;
          } else if (*body != file.body.slice(from, end - from)) {
            errors[i] = "wrong bytes";
          }
        });
      }
    }
    for (int i = 0; i < kParts; ++i) EXPECT_EQ(errors[i], "") << "range " << i;
  }
  // Two rounds of 8 ranges are 16 requests. At most 8 accepted connections means that the second
  // round opened no more than the first left unused.
  EXPECT_LE(server_.accepted_connections(), static_cast<size_t>(kParts));
}

}  // namespace
}  // namespace qlm::core
