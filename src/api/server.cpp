// The listener, the connections and their limits, the owner check of every client, the router,
// the request wrapper with its checks and answers, the preflight, the static pages, window codes
// and windows, the record of polling pages and the reactions to the manager's events.
#include "api/server.h"

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <future>

#include "plat/limits.h"
#include "plat/plat.h"
#include "util/encoding.h"
#include "util/random.h"
#include "util/strings.h"

namespace qlm::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// ---- Small shared operations ------------------------------------------------------------------

std::optional<std::string_view> MapFS::read(std::string_view name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return std::string_view(it->second);
}

Fail httpError(int status, std::string msg) { return Fail{status, util::plain(std::move(msg))}; }
Fail bad(std::string msg) { return httpError(400, std::move(msg)); }
Fail fromManager(util::Error err) { return Fail{0, std::move(err)}; }

std::string randHex(size_t n) { return util::randomToken(n); }

bool isExtensionOrigin(std::string_view origin) {
  for (std::string_view p :
       {"chrome-extension://", "moz-extension://", "safari-web-extension://", "extension://"}) {
    if (origin.starts_with(p)) return true;
  }
  return false;
}

bool tokenEqual(std::string_view sent, std::string_view expected) {
  if (sent.empty() || expected.empty() || sent.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < sent.size(); i++) {
    diff |= static_cast<unsigned char>(sent[i]) ^ static_cast<unsigned char>(expected[i]);
  }
  return diff == 0;
}

std::string jsonText(const bj::value& v) {
  std::string raw = bj::serialize(v);
  // Most answers hold none of the bytes escaped below: they go out as they are, uncopied. The
  // text holds no NUL (the serializer escapes it), so the C library's search can find them.
  const char* hit = std::strpbrk(raw.c_str(), "<>&\xe2");
  if (!hit) return raw;
  size_t first = static_cast<size_t>(hit - raw.c_str());
  std::string out;
  out.reserve(raw.size() + 16);
  out.append(raw, 0, first);
  // These bytes occur only inside strings, so escaping them keeps the JSON intact.
  for (size_t i = first; i < raw.size(); i++) {
    char ch = raw[i];
    if (ch == '<') {
      out += "\\u003c";
    } else if (ch == '>') {
      out += "\\u003e";
    } else if (ch == '&') {
      out += "\\u0026";
    } else if (ch == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += ch;
    }
  }
  return out;
}

std::string escapeRoute(std::string_view route) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : route) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

std::string mimeByExt(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> table = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".json", "application/json; charset=utf-8"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
  };
  auto slash = name.rfind('/');
  auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  auto it = table.find(util::to_lower(base.substr(dot)));
  return it == table.end() ? "application/octet-stream" : it->second;
}

std::string Request::header(std::string_view name) const {
  auto it = headers.find(beast::string_view(name.data(), name.size()));
  if (it == headers.end()) return {};
  return std::string(it->value());
}

bool Request::hasHeader(std::string_view name) const {
  return headers.find(beast::string_view(name.data(), name.size())) != headers.end();
}

std::string Request::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::string Request::queryValue(const std::string& name) const {
  auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

std::expected<std::optional<bj::value>, Fail> decodeValue(const Request& req,
                                                          const std::vector<std::string>& keys) {
  if (req.contentLength && *req.contentLength == 0) return std::nullopt;
  if (!req.readBody) return std::nullopt;
  auto body = req.readBody();
  if (!body) return std::unexpected(bad("invalid request: " + body.error().msg));
  if (body->empty()) {
    if (!req.contentLength) return std::nullopt;
    return std::unexpected(bad("invalid request: unexpected EOF"));
  }
  // One value is read; whatever follows it is left unread, as a stream decoder would.
  bj::stream_parser p;
  boost::system::error_code ec;
  p.write_some(body->data(), body->size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) {
    std::string msg = ec == bj::error::incomplete ? "unexpected EOF" : ec.message();
    return std::unexpected(bad("invalid request: " + msg));
  }
  bj::value v = p.release();
  if (v.is_object() && !keys.empty()) {
    bj::object& o = v.as_object();
    bj::object fixed;
    for (auto& kv : o) {
      std::string key(kv.key());
      bool exact = std::find(keys.begin(), keys.end(), key) != keys.end();
      if (!exact) {
        for (const auto& k : keys) {
          if (util::equal_fold(k, key)) {
            key = k;
            break;
          }
        }
      }
      // An exact key wins over a key that matches only without regard to case.
      if (!exact && o.contains(key)) continue;
      if (!exact && fixed.contains(key)) continue;
      fixed[key] = kv.value();
    }
    v = std::move(fixed);
  }
  return std::optional<bj::value>(std::move(v));
}

// ---- Answers ------------------------------------------------------------------------------------

struct Answer {
  int status = 200;
  http::fields headers;
  std::string body;
  bool close = false;  // close the connection after this answer
};

struct Dispatch {
  // The route of a request (its parameters filled in); none for a preflight or a page.
  static const Server::Route* find(Server& s, Request& req, bool& preflight);
  static void run(Server& s, Request& req, const Server::Route* r, bool preflight, Answer& a);
  static void handle(Server& s, const Server::Route& r, Request& req, Answer& a);
  static void preflight(Server& s, const Request& req, Answer& a);
  static void serveStatic(Server& s, Request& req, Answer& a);
};

namespace {

void setCommonHeaders(http::fields& h) {
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Referrer-Policy", "no-referrer");
  h.set("X-Frame-Options", "DENY");
  h.set("Cross-Origin-Resource-Policy", "same-origin");
  h.set("Cross-Origin-Opener-Policy", "same-origin");
}

void writeJSON(Answer& a, int status, const bj::value& v) {
  a.headers.set(http::field::content_type, "application/json; charset=utf-8");
  a.headers.set(http::field::cache_control, "no-store");
  a.status = status;
  a.body = jsonText(v);
  a.body += '\n';
}

void writeErr(Answer& a, int status, std::string_view msg) {
  writeJSON(a, status, bj::object{{"error", msg}});
}

void writeText(Answer& a, int status, std::string_view msg) {
  a.headers.set(http::field::content_type, "text/plain; charset=utf-8");
  a.status = status;
  a.body = std::string(msg) + "\n";
}

void setCORS(http::fields& h, const std::string& origin) {
  h.set("Access-Control-Allow-Origin", origin);
  h.set("Access-Control-Allow-Headers", "Content-Type, X-QLM-Token");
  h.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  h.set("Access-Control-Max-Age", "600");
  auto vary = h.find(http::field::vary);
  if (vary == h.end()) {
    h.set(http::field::vary, "Origin");
  } else {
    h.set(http::field::vary, std::string(vary->value()) + ", Origin");
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a query component ("+" is a blank); nothing when malformed.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> parseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto k = queryUnescape(part.substr(0, eq));
    auto v = queryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!k || !v) continue;
    out.emplace(*k, *v);  // the first value of a key is kept
  }
  return out;
}

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') i = 1;
  while (i <= path.size()) {
    auto slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    out.emplace_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

// The lexical clean form of an absolute URL path: "." and ".." resolved, doubled and trailing
// slashes dropped.
std::string cleanURLPath(std::string_view p) {
  std::vector<std::string> parts;
  for (auto& seg : splitPath(p)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto& s : parts) out += "/" + s;
  return out.empty() ? "/" : out;
}

bool validTreeName(std::string_view name) {
  if (name.empty()) return false;
  for (auto& seg : splitPath("/" + std::string(name))) {
    if (seg.empty() || seg == "." || seg == "..") return false;
  }
  return true;
}

}  // namespace

// ---- The listener and the connections ---------------------------------------------------------

namespace {

// The loops move bytes and run the handlers that never wait; two, so that a handler that waits
// a moment for the manager's lock does not hold every connection up.
constexpr size_t kLoopThreads = 2;
// The threads that run handlers, at most; a thread with nothing to do for a while ends.
constexpr size_t kWorkerThreads = 32;
constexpr auto kWorkerLinger = 30s;
// A body nobody read is skipped up to this size; past it the connection is given up.
constexpr uint64_t kSkipBodyBytes = 256 * 1024;

// The threads that run handlers and owner checks, apart from the threads that serve the sockets:
// a handler may wait for a long time (a folder dialog, a tool, a pairing decision), and while it
// waits every other connection must still be served. The pool grows with the work up to its cap.
class Workers {
 public:
  Workers(size_t cap, std::chrono::milliseconds linger) : cap_(cap), linger_(linger) {}
  ~Workers() { stop(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void post(std::function<void()> fn) {
    std::vector<std::jthread> ended;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->done) {
          ended.push_back(std::move(it->thread));
          it = threads_.erase(it);
        } else {
          ++it;
        }
      }
      work_.push_back(std::move(fn));
      if (idle_ < work_.size() && threads_.size() < cap_) {
        auto& t = threads_.emplace_back();
        t.thread = std::jthread([this, &t] { run(t); });
      } else {
        cv_.notify_one();
      }
    }
  }

  // Drops the work not yet started and joins every thread.
  void stop() {
    std::list<Thread> all;
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      dropped.swap(work_);
      all.splice(all.end(), threads_);
    }
    cv_.notify_all();
    dropped.clear();
    for (auto& t : all) {
      if (t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();
      } else if (t.thread.joinable()) {
        t.thread.join();
      }
    }
  }

 private:
  struct Thread {
    std::jthread thread;
    bool done = false;  // guarded by mu_
  };

  void run(Thread& self) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (work_.empty() && !stopping_) {
        idle_++;
        cv_.wait_for(lock, linger_, [&] { return stopping_ || !work_.empty(); });
        idle_--;
      }
      if (stopping_ || work_.empty()) {
        self.done = true;
        return;
      }
      auto fn = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      try {
        fn();
      } catch (...) {
        // The work catches and reports its own failures; nothing may end the thread.
      }
      fn = nullptr;  // what the work held goes before the lock is taken again
      lock.lock();
    }
  }

  const size_t cap_;
  const std::chrono::milliseconds linger_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  std::list<Thread> threads_;
  size_t idle_ = 0;  // threads waiting for work
  bool stopping_ = false;
};

// A message that may come often is written at most once a minute, with the count of the ones
// left out since.
struct LogEvery {
  std::optional<std::chrono::steady_clock::time_point> last;
  size_t quiet = 0;

  // The suffix to write now, or nothing when this one is left out.
  std::optional<std::string> due() {
    auto t = std::chrono::steady_clock::now();
    if (last && t - *last < 60s) {
      quiet++;
      return std::nullopt;
    }
    last = t;
    std::string more = quiet ? fmt::format(" ({} more since the last report)", quiet) : "";
    quiet = 0;
    return more;
  }
};

// How many connections may be open at once: the descriptor limit less a margin for the
// downloads' sockets and files, the tools' pipes and the program's own files.
size_t connectionCap(int64_t fileLimit) {
  int64_t margin = std::max<int64_t>(fileLimit / 4, 256);
  return static_cast<size_t>(std::max<int64_t>(fileLimit - margin, 64));
}

}  // namespace

struct Server::Impl {
  Impl() : loops(makeLoops()), acceptor(*loops[0]), retry(*loops[0]) {}

  std::mutex connsMu;      // guards the two lists, the Conns' places in them and the two LogEverys
  std::list<Conn*> conns;  // every open connection
  std::list<Conn*> idle;   // the connections without a request in progress, idle longest first
  LogEvery acceptLog;
  LogEvery evictLog;
  size_t cap = 0;  // open connections at most; fixed by New

  // One loop per thread, each run by its own thread alone: a connection stays on the loop it was
  // given, so its reads, the handlers that never wait and its writes follow one another on one
  // thread, with no hand-over (and no wake-up of another thread) between them.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  size_t nextLoop = 0;     // the loop of the next connection; only touched by the accepting loop
  tcp::acceptor acceptor;  // on the first loop
  asio::steady_timer retry;
  std::atomic<bool> closing{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> running{false};  // the loops are being run by Serve
  // Destroyed before the loops: work in progress holds connections whose sockets use them.
  Workers workers{kWorkerThreads, kWorkerLinger};

  static std::vector<std::unique_ptr<asio::io_context>> makeLoops() {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (size_t i = 0; i < kLoopThreads; i++) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }
};

// One connection: its requests are read and answered on its loop. A handler that never waits
// runs there too; one that may wait runs on a worker, which hands the answer back to the loop.
struct Server::Conn : std::enable_shared_from_this<Server::Conn> {
  Conn(Server& server, asio::io_context& io, tcp::socket sock)
      : s(server),
        im(*server.impl_),
        loop(io),
        stream(std::move(sock)),
        bodyTimer(stream.get_executor()),
        clock(stream.get_executor()) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Server& s;
  Impl& im;                // outlives the connection: the loop that holds it is inside
  asio::io_context& loop;  // the one that serves this connection
  beast::tcp_stream stream;
  beast::flat_buffer buf;
  std::optional<http::request_parser<http::empty_body>> head;
  std::optional<http::request_parser<http::string_body>> body;
  std::optional<http::response<http::string_body>> res;  // a refusal
  std::string outHead, outBody;                          // an answer being written
  // The body's own time limit: unlike the stream's, it leaves the socket open for the answer.
  asio::steady_timer bodyTimer;
  bool bodyTimedOut = false;
  // The time limit of the wait for a request (idle, then its headers). Moving it later is only
  // a note that the timer reads when it fires, so a request that comes in time costs no timer
  // change at all; the timer is set again only to move it earlier.
  asio::steady_timer clock;
  std::chrono::steady_clock::time_point due = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point clockAt;  // when the waiting timer fires
  bool clockSet = false;                          // a wait of the timer is pending
  bool timedOut = false;                          // the limit passed; the read was cancelled
  std::chrono::steady_clock::time_point headerDue;
  // Keeps the loop running while a handler works off it, so that its answer is still written
  // after Close stopped the accepting; given up when the connection is closed.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  // The request in progress, from its headers to its answer.
  struct Exchange {
    // Declared, so that std::optional<Exchange> below can see that it is default
    // constructible before this class is complete (clang asks then).
    Exchange() {}
    Request req;
    const Route* route = nullptr;  // none: a preflight, a page or a path that cannot be read
    bool preflight = false;
    bool badPath = false;
    bool keepAlive = false;
    bool headOnly = false;
    bool expectContinue = false;
    bool bodyRead = false;    // the handler asked for the body
    bool bodyBroken = false;  // reading it failed
    bool bodyLate = false;    // it did not arrive in time
    std::optional<util::Result<std::string>> bodyResult;
  };

  // On the loop only, apart from the request in progress: a worker that runs its handler owns
  // it (and the body's parser) between the post that hands it over and the post that hands the
  // answer back.
  bool first = true;
  bool busy = false;  // a request is in progress
  bool closedSock = false;
  std::chrono::steady_clock::time_point bodyDeadline;
  std::optional<Exchange> ex;

  // Guarded by Impl::connsMu.
  std::list<Conn*>::iterator connsAt;
  std::list<Conn*>::iterator idleAt;
  bool linked = false;
  bool inIdle = false;

  void start();
  void nextRequest();
  void readHeader();
  void parseHeader();
  void onHeader(beast::error_code ec);
  void arm(std::chrono::steady_clock::time_point at);
  void onClock(beast::error_code ec);
  // Reads what has arrived into buf; the limit passing ends it as a time-out.
  template <class Done>
  void readSome(Done done);
  void prepare();
  void bodyArrived(beast::error_code ec);
  void dispatch();
  void serve(bool onLoop);
  void respond(Answer a, bool skipBody, bool keepAlive, bool headOnly);
  void write(Answer a, bool keepAlive, bool headOnly);
  void written(beast::error_code ec, bool keep);
  void refuse(unsigned status, std::string_view text);
  void close();
  void setIdle(bool idle);
  // A look at the socket without taking anything from it.
  std::pair<beast::error_code, size_t> peek();
  // Reads the rest of the body until the body's deadline; a late body ends in a time-out.
  template <class Done>
  void readBodyRest(Done done);
  // Runs one asynchronous operation on the loop from a worker and waits for its end; an
  // operation that cannot run any more (the loop has ended) ends as aborted.
  template <class Start>
  std::pair<beast::error_code, size_t> await(Start start);
};

Server::Conn::~Conn() {
  std::lock_guard lock(im.connsMu);
  if (inIdle) im.idle.erase(idleAt);
  if (linked) im.conns.erase(connsAt);
}

void Server::Conn::setIdle(bool idle) {
  std::lock_guard lock(im.connsMu);
  // A connection idle already keeps its place: it has been idle since then.
  if (inIdle == idle) return;
  if (inIdle) im.idle.erase(idleAt);
  inIdle = idle;
  if (idle) idleAt = im.idle.insert(im.idle.end(), this);
}

void Server::Conn::close() {
  work.reset();
  if (closedSock) return;
  closedSock = true;
  due = std::chrono::steady_clock::time_point::max();
  clock.cancel();
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

std::pair<beast::error_code, size_t> Server::Conn::peek() {
  beast::error_code ec;
  char one;
  // The socket does not block (see start): nothing waiting is would_block.
  size_t n = stream.socket().receive(asio::buffer(&one, 1), tcp::socket::message_peek, ec);
  return {ec, n};
}

template <class Done>
void Server::Conn::readBodyRest(Done done) {
  stream.expires_never();
  bodyTimedOut = false;
  bodyTimer.expires_at(bodyDeadline);
  bodyTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec) return;
    self->bodyTimedOut = true;
    beast::error_code ignored;
    self->stream.socket().cancel(ignored);
  });
  http::async_read(
      stream, buf, *body,
      [self = shared_from_this(), done = std::move(done)](beast::error_code ec, size_t n) mutable {
        self->bodyTimer.cancel();
        if (self->bodyTimedOut) ec = beast::error::timeout;
        done(ec, n);
      });
}

template <class Start>
std::pair<beast::error_code, size_t> Server::Conn::await(Start start) {
  using Outcome = std::pair<beast::error_code, size_t>;
  if (!im.running) return {asio::error::operation_aborted, 0};
  auto done = std::make_shared<std::promise<Outcome>>();
  auto outcome = done->get_future();
  asio::post(stream.get_executor(), [self = shared_from_this(), start, done]() mutable {
    start([done](beast::error_code ec, size_t n) { done->set_value({ec, n}); });
  });
  while (outcome.wait_for(50ms) != std::future_status::ready) {
    if (!im.running) return {asio::error::operation_aborted, 0};
  }
  return outcome.get();
}

void Server::Conn::start() {
  if (im.closing) return close();
  // A direct write or look on the loop must never wait for the client; the asynchronous
  // operations are not affected.
  beast::error_code ec;
  stream.socket().non_blocking(true, ec);
  if (ec) return close();
  nextRequest();
}

void Server::Conn::arm(std::chrono::steady_clock::time_point at) {
  due = at;
  timedOut = false;
  if (clockSet && clockAt <= at) return;
  clockSet = true;
  clockAt = at;
  clock.expires_at(at);
  clock.async_wait([self = shared_from_this()](beast::error_code ec) { self->onClock(ec); });
}

void Server::Conn::onClock(beast::error_code ec) {
  // Cancelled: set again earlier (a newer wait is pending) or closed.
  if (ec) return;
  clockSet = false;
  if (closedSock || due == std::chrono::steady_clock::time_point::max()) return;
  if (std::chrono::steady_clock::now() < due) return arm(due);
  timedOut = true;
  beast::error_code ignored;
  stream.socket().cancel(ignored);
}

template <class Done>
void Server::Conn::readSome(Done done) {
  stream.socket().async_read_some(
      buf.prepare(beast::read_size(buf, 65536)),
      [self = shared_from_this(), done = std::move(done)](beast::error_code ec, size_t n) mutable {
        self->buf.commit(n);
        if (ec && self->timedOut) ec = beast::error::timeout;
        done(ec);
      });
}

void Server::Conn::nextRequest() {
  busy = false;
  work.reset();
  setIdle(true);
  if (im.closing) return close();
  if (first || buf.size() > 0) return readHeader();
  arm(std::chrono::steady_clock::now() + s.opts_.limits.idle);
  readSome([self = shared_from_this()](beast::error_code ec) {
    if (ec) return self->close();
    self->readHeader();
  });
}

void Server::Conn::readHeader() {
  const Limits& lim = s.opts_.limits;
  first = false;
  headerDue = std::chrono::steady_clock::now() + lim.headerRead;
  head.emplace();
  head->header_limit(static_cast<std::uint32_t>(lim.headerBytes));
  head->body_limit(boost::none);
  parseHeader();
}

void Server::Conn::parseHeader() {
  // Headers that have arrived whole (as they nearly always do) are parsed at once, with no
  // read and no timer.
  if (buf.size() > 0) {
    beast::error_code ec;
    size_t used = head->put(buf.data(), ec);
    buf.consume(used);
    if (ec == http::error::need_more) ec = {};
    if (ec || head->is_header_done()) return onHeader(ec);
  }
  arm(headerDue);
  readSome([self = shared_from_this()](beast::error_code ec) {
    if (ec == asio::error::eof) {
      // The end of input inside a request's headers is a broken request; before any of it,
      // the client is done.
      if (!self->head->got_some()) return self->onHeader(http::error::end_of_stream);
      beast::error_code pe;
      self->head->put_eof(pe);
      if (!pe && !self->head->is_header_done()) pe = http::error::partial_message;
      return self->onHeader(pe);
    }
    if (ec) return self->onHeader(ec);
    self->parseHeader();
  });
}

void Server::Conn::refuse(unsigned status, std::string_view text) {
  res.emplace(static_cast<http::status>(status), 11);
  setCommonHeaders(res->base());
  res->set(http::field::content_type, "text/plain; charset=utf-8");
  res->keep_alive(false);
  res->body() = std::string(text) + "\n";
  res->prepare_payload();
  stream.expires_after(s.opts_.limits.headerRead);
  http::async_write(stream, *res, [self = shared_from_this()](beast::error_code, size_t) {
    beast::error_code ignored;
    self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    self->close();
  });
}

void Server::Conn::onHeader(beast::error_code ec) {
  due = std::chrono::steady_clock::time_point::max();
  if (ec) {
    // A request that cannot be read is refused and the connection closed; a time-out, an
    // end of input or a close by Close ends it without a word.
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return refuse(431, "431 Request Header Fields Too Large");
    }
    if (ec != beast::error::timeout && ec != http::error::end_of_stream && ec != asio::error::eof &&
        ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor &&
        ec != asio::error::connection_reset) {
      return refuse(400, "400 Bad Request");
    }
    return close();
  }
  // Two Host headers could name two different hosts: which one counts would be a guess, and a
  // check of one while another is used is no check.
  if (head->get().count(http::field::host) > 1) return refuse(400, "400 Bad Request");
  busy = true;
  work.emplace(loop.get_executor());
  setIdle(false);
  // The body has as long to arrive after the headers as the headers had.
  bodyDeadline = std::chrono::steady_clock::now() + s.opts_.limits.headerRead;
  body.emplace(std::move(*head));
  head.reset();
  body->body_limit(s.opts_.limits.bodyBytes);
  prepare();
  // A small body of a declared length is read before the handler runs: read by the handler or
  // skipped after it, it is read whole before the answer either way, and this way the handler
  // finds it ready instead of waiting for it.
  const auto& x = *ex;
  if (!body->is_done() && x.req.contentLength && *x.req.contentLength <= s.opts_.limits.bodyBytes &&
      *x.req.contentLength <= kSkipBodyBytes && !x.expectContinue) {
    return readBodyRest([self = shared_from_this()](beast::error_code rec, size_t) {
      self->bodyArrived(rec);
      self->dispatch();
    });
  }
  dispatch();
}

void Server::Conn::prepare() {
  const auto& msg = body->get();
  auto& x = ex.emplace();
  Request& req = x.req;
  x.keepAlive = msg.keep_alive();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  // The fields move over: the parser needs only its own state (and the body) from here on.
  req.headers = std::move(body->get().base());
  x.headOnly = req.method == "HEAD";
  auto qpos = req.target.find('?');
  std::string_view rawPath = std::string_view(req.target).substr(0, qpos);
  auto decoded = util::percent_decode(rawPath);
  if (qpos != std::string::npos) {
    req.query = parseQuery(std::string_view(req.target).substr(qpos + 1));
  }
  if (body->chunked()) {
    req.contentLength = std::nullopt;
  } else {
    req.contentLength = body->content_length().value_or(0);
  }
  x.expectContinue = util::equal_fold(req.header("Expect"), "100-continue");
  if (!decoded || rawPath.empty() || rawPath[0] != '/') {
    x.badPath = true;
    return;
  }
  req.path = std::move(*decoded);
  x.route = Dispatch::find(s, req, x.preflight);
}

void Server::Conn::bodyArrived(beast::error_code ec) {
  auto& x = *ex;
  if (ec) {
    x.bodyBroken = true;
    x.bodyLate = ec == beast::error::timeout;
    x.bodyResult = std::unexpected(
        util::plain(ec == http::error::body_limit ? "http: request body too large" : ec.message()));
  } else {
    x.bodyResult = std::move(body->get().body());
  }
}

void Server::Conn::dispatch() {
  const auto& x = *ex;
  // On the loop only when nothing in the handler can wait: neither the handler itself nor the
  // reading of a body that has not arrived yet.
  bool bodyReady = body->is_done() || x.bodyResult ||
                   (x.req.contentLength && *x.req.contentLength > s.opts_.limits.bodyBytes);
  bool mayWait = x.route && x.route->mayWait;
  if (bodyReady && !mayWait) {
    try {
      serve(true);
    } catch (const std::exception& e) {
      s.opts_.logf("control server: connection: {}", e.what());
      close();
    }
    return;
  }
  im.workers.post([self = shared_from_this()] {
    try {
      self->serve(false);
    } catch (const std::exception& e) {
      self->s.opts_.logf("control server: connection: {}", e.what());
      asio::post(self->stream.get_executor(), [self] { self->close(); });
    }
  });
}

namespace {

Answer lateBody() {
  Answer a;
  setCommonHeaders(a.headers);
  writeText(a, 408, "408 Request Timeout");
  a.close = true;
  return a;
}

}  // namespace

void Server::Conn::serve(bool onLoop) {
  auto& bp = *body;
  auto& x = *ex;
  Request& req = x.req;
  const Limits& lim = s.opts_.limits;

  req.readBody = [this, &x, &bp, &lim]() -> util::Result<std::string> {
    if (x.bodyResult) return *x.bodyResult;
    if (bp.is_done()) {
      x.bodyResult = bp.get().body();
    } else if (x.req.contentLength && *x.req.contentLength > lim.bodyBytes) {
      // A declared length over the limit is refused before anything is read.
      x.bodyBroken = true;
      x.bodyResult = std::unexpected(util::plain("http: request body too large"));
    } else {
      // Only on a worker: a handler runs on the loop only with its body read already.
      if (x.expectContinue) {
        static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
        await([this](auto h) {
          stream.expires_at(bodyDeadline);
          asio::async_write(stream, asio::buffer(cont), h);
        });
      }
      auto [rec, rn] = await([this](auto h) { readBodyRest(h); });
      (void)rn;
      if (rec) {
        x.bodyBroken = true;
        x.bodyLate = rec == beast::error::timeout;
        x.bodyResult = std::unexpected(util::plain(
            rec == http::error::body_limit ? "http: request body too large" : rec.message()));
      } else {
        x.bodyResult = bp.get().body();
      }
    }
    x.bodyRead = true;
    return *x.bodyResult;
  };

  req.gone = [this, onLoop]() -> bool {
    if (im.closing) return true;
    // The end of input means the client hung up; bytes waiting are its next request.
    auto [pec, got] = onLoop ? peek() : await([this](auto h) {
      auto [ec, n] = peek();
      h(ec, n);
    });
    if (pec == asio::error::would_block || pec == asio::error::try_again) return false;
    return pec || got == 0;
  };

  Answer a;
  if (x.badPath) {
    setCommonHeaders(a.headers);
    writeText(a, 400, "400 Bad Request");
    a.close = true;
  } else {
    Dispatch::run(s, req, x.route, x.preflight, a);
  }

  // A body nobody read is skipped when it is small, else the connection is given up.
  bool skipBody = !x.bodyRead && !x.bodyBroken && !bp.is_done();
  if (skipBody && (x.expectContinue || !req.contentLength || *req.contentLength > kSkipBodyBytes)) {
    skipBody = false;
    a.close = true;
  }
  if (x.bodyBroken) a.close = true;
  if (x.bodyLate) a = lateBody();
  bool keepAlive = x.keepAlive, headOnly = x.headOnly;
  ex.reset();
  if (onLoop) return respond(std::move(a), skipBody, keepAlive, headOnly);
  asio::post(stream.get_executor(),
             [self = shared_from_this(), a = std::move(a), skipBody, keepAlive,
              headOnly]() mutable { self->respond(std::move(a), skipBody, keepAlive, headOnly); });
}

void Server::Conn::respond(Answer a, bool skipBody, bool keepAlive, bool headOnly) {
  if (!skipBody) return write(std::move(a), keepAlive, headOnly);
  readBodyRest([self = shared_from_this(), a = std::move(a), keepAlive, headOnly](
                   beast::error_code ec, size_t) mutable {
    if (ec == beast::error::timeout) {
      a = lateBody();
    } else if (ec) {
      a.close = true;
    }
    self->write(std::move(a), keepAlive, headOnly);
  });
}

void Server::Conn::write(Answer a, bool keepAlive, bool headOnly) {
  body.reset();
  bool keep = keepAlive && !a.close && !im.closing;
  // The head is written out directly, as an HTTP/1.1 serializer would write it: the status
  // line, the answer's fields in their order, the connection's end and the length.
  std::string& head = outHead;
  head.clear();
  auto status = static_cast<http::status>(a.status);
  auto reason = http::obsolete_reason(status);
  head += "HTTP/1.1 ";
  head += fmt::format_int(a.status).c_str();
  head += ' ';
  head.append(reason.data(), reason.size());
  head += "\r\n";
  for (const auto& f : a.headers) {
    auto name = f.name_string();
    auto value = f.value();
    head.append(name.data(), name.size());
    head += ": ";
    head.append(value.data(), value.size());
    head += "\r\n";
  }
  if (!keep) head += "Connection: close\r\n";
  if (a.status != 204 && a.status != 304) {
    head += "Content-Length: ";
    head += fmt::format_int(a.body.size()).c_str();
    head += "\r\n";
  }
  head += "\r\n";
  outBody = headOnly ? std::string() : std::move(a.body);
  // Most answers fit into the socket's buffer at once: written directly, they need no
  // asynchronous write and no further turn of the loop. The rest of a longer one follows
  // asynchronously.
  asio::const_buffer h = asio::buffer(outHead), b = asio::buffer(outBody);
  beast::error_code ec;
  size_t sent = stream.socket().write_some(std::array<asio::const_buffer, 2>{h, b}, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    sent = 0;
  }
  if (ec || sent == h.size() + b.size()) return written(ec, keep);
  if (sent < h.size()) {
    h += sent;
  } else {
    b += sent - h.size();
    h = asio::const_buffer();
  }
  asio::async_write(stream, std::array<asio::const_buffer, 2>{h, b},
                    [self = shared_from_this(), keep](beast::error_code wec, size_t) {
                      self->written(wec, keep);
                    });
}

void Server::Conn::written(beast::error_code ec, bool keep) {
  outBody = std::string();
  if (ec || !keep) {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    return close();
  }
  // A request that came right behind this one is taken on the next turn of the loop, so that
  // a long run of them cannot go deeper and deeper into the stack.
  if (buf.size() > 0) {
    return asio::post(stream.get_executor(), [self = shared_from_this()] { self->nextRequest(); });
  }
  nextRequest();
}

Server::Server(Options opts) : opts_(std::move(opts)), impl_(std::make_unique<Impl>()) {}

Server::~Server() {
  Close();
  // Handlers still running see the server closing; the connections they hold go with the loop.
  impl_->workers.stop();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(threadsMu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    // The last owner may let go on one of these threads (a quit that ends the program); that
    // thread is already finishing and cannot wait for itself.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
  }
  threads.clear();
  impl_.reset();
}

std::chrono::system_clock::time_point Server::now() const {
  return opts_.clock ? opts_.clock() : std::chrono::system_clock::now();
}

util::Result<std::shared_ptr<Server>> Server::New(Options opts) {
  if (!opts.manager) return std::unexpected(util::plain("the control server needs a manager"));
  std::shared_ptr<Server> s(new Server(std::move(opts)));
  s->secret_ = randHex(24);
  if (!s->opts_.shutdown) s->opts_.shutdown = [](int64_t sec) { return plat::Shutdown(sec); };
  if (!s->opts_.abort) s->opts_.abort = [] { return plat::AbortShutdown(); };
  s->m_ = s->opts_.manager;
  s->impl_->cap = s->opts_.limits.connections > 0 ? s->opts_.limits.connections
                                                  : connectionCap(plat::OpenFileLimit());

  std::vector<int> tries;
  if (s->opts_.port >= 1) {
    tries = {s->opts_.port};
  } else {
    tries = s->opts_.ports.empty() ? Ports : s->opts_.ports;
  }
  boost::system::error_code last;
  bool bound = false;
  for (int port : tries) {
    auto& acc = s->impl_->acceptor;
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    if (acc.is_open()) acc.close(ec);
    acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = ec;
      continue;
    }
    s->port_ = acc.local_endpoint().port();
    bound = true;
    break;
  }
  if (!bound) {
    util::Error inner = util::plain(fmt::format("listen tcp 127.0.0.1: {}", last.message()));
    inner.sys = last;
    return std::unexpected(util::wrap("no free port for the local server", inner));
  }
  s->routes();
  std::weak_ptr<Server> weak = s;
  s->m_->Listen([weak](const core::Event& e) {
    if (auto self = weak.lock()) self->onEvent(e);
  });
  return s;
}

std::string Server::BaseURL() const { return fmt::format("http://127.0.0.1:{}", port_); }

size_t Server::connectionCount() {
  std::lock_guard lock(impl_->connsMu);
  return impl_->conns.size();
}

void Server::makeRoom(bool logIt, const Conn* spare) {
  auto& im = *impl_;
  std::shared_ptr<Conn> victim;
  std::optional<std::string> note;
  size_t open = 0;
  {
    std::lock_guard lock(im.connsMu);
    for (Conn* c : im.idle) {
      if (c == spare) continue;
      // One whose last owner is letting go right now is leaving anyway.
      victim = c->weak_from_this().lock();
      if (victim) break;
    }
    if (!victim) return;
    im.idle.erase(victim->idleAt);
    victim->inIdle = false;
    open = im.conns.size();
    if (logIt) note = im.evictLog.due();
  }
  if (note) {
    opts_.logf("control server: {} connections open, closed the one idle longest to make room{}",
               open, *note);
  }
  asio::post(victim->stream.get_executor(), [victim] {
    if (!victim->busy) victim->close();
  });
}

void Server::accept() {
  auto& im = *impl_;
  // The connections are dealt to the loops in turn.
  asio::io_context& loop = *im.loops[im.nextLoop++ % im.loops.size()];
  im.acceptor.async_accept(
      loop, [this, &im, &loop](boost::system::error_code ec, tcp::socket sock) {
        if (im.closing) return;
        if (ec) {
          if (ec == asio::error::operation_aborted) return;
          // Out of descriptors: an idle connection gives its own back.
          if (ec == asio::error::no_descriptors ||
              ec == boost::system::errc::too_many_files_open_in_system) {
            makeRoom(false, nullptr);
          }
          std::optional<std::string> note;
          {
            std::lock_guard lock(im.connsMu);
            note = im.acceptLog.due();
          }
          if (note) opts_.logf("control server: accept: {}{}", ec.message(), *note);
          // Try again shortly instead of spinning.
          im.retry.expires_after(50ms);
          im.retry.async_wait([this, &im](boost::system::error_code) {
            if (!im.closing) accept();
          });
          return;
        }
        beast::error_code e1, e2;
        auto remote = sock.remote_endpoint(e1);
        auto local = sock.local_endpoint(e2);
        auto c = std::make_shared<Conn>(*this, loop, std::move(sock));
        bool full = false;
        {
          std::lock_guard lock(im.connsMu);
          full = im.conns.size() >= im.cap;
          c->connsAt = im.conns.insert(im.conns.end(), c.get());
          c->linked = true;
          c->idleAt = im.idle.insert(im.idle.end(), c.get());
          c->inIdle = true;
        }
        // At the cap the connection idle longest makes room, so that a new client is served.
        if (full) makeRoom(true, c.get());
        bool known = !e1 && !e2;
        // The owner check asks the system and may take a moment: it runs off the loop.
        im.workers.post([this, c, known, remote, local] {
          // Loopback is shared by every account on the computer: only the user's own processes
          // are served, before any route is looked at.
          if (!known || !plat::PeerIsOwnUser(remote.address().to_string(), remote.port(),
                                             local.address().to_string(), local.port())) {
            opts_.logf("control server: refused a connection from another user's process");
            asio::post(c->stream.get_executor(), [c] { c->close(); });
            return;
          }
          asio::post(c->stream.get_executor(), [c] { c->start(); });
        });
        accept();
      });
}

util::Result<> Server::Serve() {
  auto& im = *impl_;
  if (im.closing) return {};
  im.running = true;
  accept();
  std::string failure;
  std::mutex failureMu;
  auto run = [&](asio::io_context& loop) {
    try {
      loop.run();
    } catch (const std::exception& e) {
      std::lock_guard lock(failureMu);
      if (failure.empty()) failure = e.what();
      for (auto& l : im.loops) l->stop();
    }
  };
  {
    // The other loops have nothing to do until connections reach them: they are kept running
    // until the accepting one ends, and then until their own connections have ended.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> kept;
    std::vector<std::jthread> others;
    for (size_t i = 1; i < im.loops.size(); i++) {
      kept.push_back(asio::make_work_guard(*im.loops[i]));
      others.emplace_back([&run, &im, i] { run(*im.loops[i]); });
    }
    run(*im.loops[0]);
    kept.clear();
    // others are joined here
  }
  im.running = false;
  // Failed accepts are retried, so serving ends only through Close.
  if (!failure.empty()) return std::unexpected(util::plain("local server: " + failure));
  return {};
}

void Server::Close() {
  auto& im = *impl_;
  if (im.closed.exchange(true)) return;
  im.closing = true;
  asio::post(*im.loops[0], [&im] {
    boost::system::error_code ec;
    im.acceptor.close(ec);
    im.retry.cancel();
  });
  // Without Serve running the acceptor is closed here.
  if (!im.running) {
    boost::system::error_code ec;
    im.acceptor.close(ec);
  }
  auto closeConns = [&im](bool force) {
    std::vector<std::shared_ptr<Conn>> open;
    {
      std::lock_guard lock(im.connsMu);
      for (Conn* c : im.conns) {
        if (auto held = c->weak_from_this().lock()) open.push_back(std::move(held));
      }
    }
    for (auto& c : open) {
      asio::post(c->stream.get_executor(), [c, force] {
        if (!c->busy || force) c->close();
      });
    }
  };
  closeConns(false);
  auto deadline = std::chrono::steady_clock::now() + opts_.limits.closeWait;
  for (;;) {
    if (connectionCount() == 0 || !im.running || std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    // Connections that became idle meanwhile are closed too.
    closeConns(false);
    std::this_thread::sleep_for(10ms);
  }
  closeConns(true);
}

// ---- Routing and the request wrapper -----------------------------------------------------------

void Server::route(std::string method, std::string pattern, Level level, Handler h) {
  routes_.push_back(Route{std::move(method), splitPath(pattern), level, std::move(h)});
}

void Server::neverBlocks(std::string_view method, std::string_view pattern) {
  auto segments = splitPath(pattern);
  for (auto& r : routes_) {
    if (r.method == method && r.segments == segments) r.mayWait = false;
  }
}

bool Server::hostOK(const Request& req) const {
  std::string host = util::to_lower(req.header("Host"));
  return host == fmt::format("127.0.0.1:{}", port_) || host == fmt::format("localhost:{}", port_);
}

bool Server::ownOrigin(std::string_view origin) const {
  return origin == fmt::format("http://127.0.0.1:{}", port_) ||
         origin == fmt::format("http://localhost:{}", port_);
}

const Server::Route* Server::match(const Request& req, std::map<std::string, std::string>& params,
                                   bool& pathKnown) const {
  auto segs = splitPath(req.path);
  std::string method = req.method == "HEAD" ? "GET" : req.method;
  pathKnown = false;
  for (const auto& r : routes_) {
    if (r.segments.size() != segs.size()) continue;
    std::map<std::string, std::string> got;
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; i++) {
      const auto& p = r.segments[i];
      if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
        if (segs[i].empty()) ok = false;
        got[p.substr(1, p.size() - 2)] = segs[i];
      } else if (p != segs[i]) {
        ok = false;
      }
    }
    if (!ok) continue;
    pathKnown = true;
    if (r.method != method) continue;
    params = std::move(got);
    return &r;
  }
  return nullptr;
}

const Server::Route* Dispatch::find(Server& s, Request& req, bool& preflight) {
  preflight = req.method == "OPTIONS" && req.path.starts_with("/api/");
  if (preflight) return nullptr;
  bool known = false;
  std::map<std::string, std::string> params;
  const auto* r = s.match(req, params, known);
  if (r) req.params = std::move(params);
  return r;
}

void Dispatch::run(Server& s, Request& req, const Server::Route* r, bool preflight, Answer& a) {
  if (preflight) return Dispatch::preflight(s, req, a);
  if (r) return handle(s, *r, req, a);
  serveStatic(s, req, a);
}

void Dispatch::preflight(Server& s, const Request& req, Answer& a) {
  setCommonHeaders(a.headers);
  std::string origin = req.header("Origin");
  bool allowed = s.hostOK(req) && isExtensionOrigin(origin) &&
                 (req.path.starts_with("/api/ext/") || req.path == "/api/ping");
  if (!allowed) {
    a.status = 403;
    return;
  }
  setCORS(a.headers, origin);
  a.status = 204;
}

namespace {

bool isManagerNotFound(const util::Error& e) {
  static const util::Error nf = core::ErrNotFound();
  return e.code.empty() && e.msg == nf.msg;
}

}  // namespace

void Dispatch::handle(Server& s, const Server::Route& r, Request& req, Answer& a) {
  setCommonHeaders(a.headers);
  if (!s.hostOK(req)) return writeErr(a, 403, "bad host");

  std::string origin = req.header("Origin");
  bool foreign = !origin.empty() && !s.ownOrigin(origin);
  if (foreign) {
    if (!isExtensionOrigin(origin) || (r.level != Level::open && r.level != Level::extension)) {
      return writeErr(a, 403, "origin not allowed");
    }
    setCORS(a.headers, origin);
  }

  std::string token = req.header("X-QLM-Token");
  switch (r.level) {
    case Level::open:
      break;
    case Level::extension: {
      if (tokenEqual(token, s.m_->UIToken())) break;
      std::string issued = token.empty() ? std::string() : s.m_->ExtTokenOrigin(token);
      if (issued.empty()) return writeErr(a, 401, "unauthorized");
      if (!origin.empty() && origin != issued) return writeErr(a, 401, "unauthorized");
      break;
    }
    case Level::ui:
      if (!tokenEqual(token, s.m_->UIToken())) return writeErr(a, 401, "unauthorized");
      break;
    case Level::internal:
      if (!tokenEqual(req.header("X-QLM-Instance"), s.secret_) || req.hasHeader("Origin")) {
        return writeErr(a, 401, "unauthorized");
      }
      break;
  }

  if (req.method == "POST" || req.method == "PUT") {
    bool hasBody = !req.contentLength || *req.contentLength != 0;
    if (hasBody && !req.header("Content-Type").starts_with("application/json")) {
      return writeErr(a, 415, "JSON expected");
    }
  }

  Response resp;
  Reply reply;
  try {
    reply = r.handler(resp, req);
  } catch (const std::exception& e) {
    s.opts_.logf("control server: {} {}: {}", req.method, req.path, e.what());
    reply = std::unexpected(httpError(500, "internal error"));
  }
  for (auto& f : resp.headers) a.headers.set(f.name_string(), f.value());
  if (!reply) {
    const Fail& f = reply.error();
    if (f.status != 0) return writeErr(a, f.status, f.err.msg);
    if (isManagerNotFound(f.err)) return writeErr(a, 404, "not found");
    if (!util::ErrorCode(f.err).empty()) {
      return writeJSON(a, 400, bj::object{{"error", f.err.msg}, {"code", f.err.code}});
    }
    return writeErr(a, 400, f.err.msg);
  }
  if (!*reply) return writeJSON(a, 200, bj::object{{"ok", true}});
  writeJSON(a, 200, **reply);
}

void Dispatch::serveStatic(Server& s, Request& req, Answer& a) {
  setCommonHeaders(a.headers);
  if (!s.hostOK(req)) return writeText(a, 403, "bad host");
  if (req.method == "OPTIONS") return preflight(s, req, a);
  if (req.method != "GET" && req.method != "HEAD") return writeText(a, 405, "method not allowed");
  if (req.path.size() >= 5 && req.path.starts_with("/api/")) return writeErr(a, 404, "not found");
  std::string name = cleanURLPath("/" + req.path);
  if (name == "/") name = "/index.html";
  name = name.substr(1);
  const auto& tree = s.opts_.webFS;
  std::optional<std::string_view> file;
  if (tree && validTreeName(name)) file = tree->read(name);
  if (!file) return writeText(a, 404, "404 page not found");
  a.headers.set(http::field::content_type, mimeByExt(name));
  a.headers.set(http::field::cache_control, "no-cache");
  a.headers.set("Content-Security-Policy", PageCSP);
  a.status = 200;
  a.body = std::string(*file);
}

// ---- Window codes and windows ----------------------------------------------------------------

std::string Server::NewCode() {
  std::string code = randHex(16);
  std::lock_guard lock(mu_);
  auto t = now();
  std::erase_if(codes_, [&](const auto& kv) { return t - kv.second > 120s; });
  codes_[code] = t;
  return code;
}

std::string Server::WindowURL(const std::string& route) {
  return BaseURL() + "/#c=" + NewCode() + "&r=" + escapeRoute(route);
}

void Server::OpenWindow(const std::string& route, int width, int height) {
  if (opts_.noWindows) return;
  std::string address = WindowURL(route);
  if (opts_.openWindow) {
    if (auto r = opts_.openWindow(address, width, height); !r) {
      opts_.logf("open window: {}", r.error().msg);
    }
    return;
  }
  std::string preferred;
  if (auto set = m_->settings()) preferred = set->uiBrowser;
  auto app = plat::OpenAppWindow(address, width, height, preferred);
  if (app) return;
  if (auto r = plat::OpenURL(address); !r) {
    opts_.logf("open window: {} / {}", app.error().msg, r.error().msg);
  }
}

void Server::ShowMain() {
  if (opts_.noWindows || opts_.openWindow || !plat::FocusWindow("Quillmere")) {
    OpenWindow("main", 1180, 720);
  }
}

void Server::OpenMain() { OpenWindow("main", 1180, 720); }

// ---- Polling pages -------------------------------------------------------------------------

void Server::touchClient(const Request& req) {
  std::string cid = req.queryValue("cid");
  if (cid.empty() || cid.size() > 64) return;
  std::string id = req.queryValue("id");
  {
    std::lock_guard lock(mu_);
    auto t = now();
    if (clients_.size() > 200) {
      std::erase_if(clients_, [&](const auto& kv) { return t - kv.second.seen > 60s; });
    }
    clients_[cid] = ClientInfo{t, req.queryValue("view"), id};
  }
  if (!id.empty()) m_->TouchPending(id);
}

bool Server::uiAlive() {
  std::lock_guard lock(mu_);
  auto t = now();
  for (const auto& [cid, c] : clients_) {
    if (c.view == "main" && t - c.seen < 5s) return true;
  }
  return false;
}

bool Server::dialogAlive(const std::string& id) {
  std::lock_guard lock(mu_);
  auto t = now();
  for (const auto& [cid, c] : clients_) {
    if (c.id == id && t - c.seen < 5s) return true;
  }
  return false;
}

bool Server::queueRunningFor(const std::string& id) {
  auto v = m_->Get(id);
  if (!v || v->queue.empty()) return false;
  for (const auto& q : m_->QueueStates()) {
    if (q.id == v->queue) return q.running;
  }
  return false;
}

std::optional<std::chrono::system_clock::time_point> Server::shutdownAt() {
  std::lock_guard lock(mu_);
  return shutdownAt_;
}

// ---- Events of the manager --------------------------------------------------------------------

void Server::spawn(std::function<void()> fn) {
  std::lock_guard lock(threadsMu_);
  threads_.emplace_back([fn = std::move(fn)] { fn(); });
}

void Server::onEvent(const core::Event& e) {
  auto set = m_->settings();
  bool notify = set && set->notify;
  bool completeDialog = set && set->completeDialog;
  if (e.type == core::event::failed) {
    if (notify) plat::Notify("Quillmere", "\u2717 " + e.name);
  } else if (e.type == core::event::completed) {
    if (notify) plat::Notify("Quillmere", "\u2713 " + e.name);
    if (completeDialog && !uiAlive() && !dialogAlive(e.id) && !queueRunningFor(e.id)) {
      OpenWindow("dlg/done/" + e.id, 560, 330);
    }
  } else if (e.type == core::event::queueDone) {
    if (e.action == "exit") {
      if (opts_.quit) spawn(opts_.quit);
    } else if (e.action == "shutdown") {
      {
        std::lock_guard lock(mu_);
        shutdownAt_ = now() + 60s;
      }
      if (auto r = opts_.shutdown(60); !r) {
        opts_.logf("shutdown: {}", r.error().msg);
        std::lock_guard lock(mu_);
        shutdownAt_.reset();
      } else if (!uiAlive()) {
        OpenWindow("main", 1180, 720);
      }
    }
  }
}

}  // namespace qlm::api
