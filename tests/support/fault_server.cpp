// The fault-injecting HTTP/1.1 server: an io_context with a small pool of threads, one coroutine
// per connection on its own strand, answers written byte by byte by ourselves so that every
// header can lie exactly as a fault asks.
#include "support/fault_server.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace qlm::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kThreads = 4;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kHeaderLimit = 256 * 1024;  // generous: tests send big cookies
constexpr std::uint64_t kRequestBodyLimit = 1024 * 1024;
// Compression works on the whole body in memory; beyond this a test has made a mistake.
constexpr std::int64_t kMaxCompressedBody = 256 * 1024 * 1024;

// splitmix64's finaliser: every input bit reaches every output bit, at a few cycles a word.
std::uint64_t mix(std::uint64_t x) {
  // Unsigned arithmetic wraps by definition, so the result is the same on every platform. Changing
  // a constant changes every generated body.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// ASCII only and independent of the locale, which is what header names need.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Our own encoder rather than the program's, so that a fault in the client's Base64 cannot be
// mirrored here and pass unnoticed.
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size, since size - 2 would wrap for inputs shorter than two bytes. The loop
  // leaves i at the first byte not yet encoded.
  for (; i + 2 < in.size(); i += 3) {
    // The casts to an unsigned byte keep values above 127 from being sign-extended over their
    // neighbours.
    std::uint32_t v =
        (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and two pads: "M" becomes "TQ==".
  if (i + 1 == in.size()) {
    std::uint32_t v = std::uint8_t(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    // Two bytes left give three characters and one pad: "Ma" becomes "TWE=".
    std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Accepts decimal digits filling the whole text. from_chars takes a minus sign, hence the check on
// v, but no plus sign; a number beyond 64 bits sets ec and is refused as well.
std::optional<std::int64_t> parse_offset(std::string_view s) {
  s = trim(s);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

struct ByteRange {
  enum Kind { none, single, unsatisfiable } kind = none;
  std::int64_t first = 0;
  std::int64_t last = 0;  // inclusive
};

// One byte range against a body of `total` bytes. Anything we do not serve as a single range
// (other units, several ranges, bad syntax) is none: the whole body, as the rules allow.
ByteRange parse_range(std::string_view value, std::int64_t total) {
  value = trim(value);
  constexpr std::string_view kUnit = "bytes=";
  if (value.size() < kUnit.size() || !iequals(value.substr(0, kUnit.size()), kUnit)) return {};
  value.remove_prefix(kUnit.size());
  if (value.find(',') != std::string_view::npos) return {};
  auto dash = value.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view first_text = trim(value.substr(0, dash));
  std::string_view last_text = trim(value.substr(dash + 1));
  if (first_text.empty()) {  // suffix: the last n bytes
    // With a total of 1000, "bytes=-200" gives 800 to 999, and "bytes=-5000" is held to 0 to 999.
    // A suffix of zero bytes, or any suffix of an empty body, cannot be satisfied.
    auto n = parse_offset(last_text);
    if (!n) return {};
    if (*n == 0 || total == 0) return {ByteRange::unsatisfiable};
    return {ByteRange::single, std::max<std::int64_t>(0, total - *n), total - 1};
  }
  auto first = parse_offset(first_text);
  if (!first) return {};
  std::int64_t last = total - 1;
  if (!last_text.empty()) {
    auto parsed = parse_offset(last_text);
    if (!parsed || *parsed < *first) return {};
    // An end past the body is cut back to its last byte; only a start past the body makes the
    // range unsatisfiable.
    last = std::min(*parsed, total - 1);
  }
  if (*first >= total) return {ByteRange::unsatisfiable};
  return {ByteRange::single, *first, last};
}

// If-Range holds an entity tag or a date. Weak tags never match, and a date matches only the
// exact Last-Modified we sent.
bool if_range_matches(std::string_view value, const std::string& etag,
                      const std::string& last_modified) {
  value = trim(value);
  if (value.starts_with("W/")) return false;
  // Comparison needs a strong tag on both sides, so a resource whose own ETag is weak never
  // matches either.
  if (value.starts_with("\"")) return !etag.empty() && !etag.starts_with("W/") && value == etag;
  return !last_modified.empty() && value == last_modified;
}

// Matches a whole "name=value" pair, case included. For "a=1; sid=x" the first pass sees "a=1" and
// the second " sid=x", which is trimmed before the comparison.
bool has_cookie(std::string_view header, std::string_view wanted) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view pair = trim(header.substr(0, semi));
    if (pair == wanted) return true;
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return false;
}

std::string reason_phrase(int status) {
  std::string_view r = http::obsolete_reason(static_cast<http::status>(status));
  // Beast returns "<unknown-status>" for codes it does not know; such a code gets a plain phrase,
  // so 299 becomes "Status 299".
  if (r.empty() || r.starts_with("<")) return "Status " + std::to_string(status);
  return std::string(r);
}

// A colon in a name, or a line break in either part, would end the field early and shift what the
// client reads as the next header or the body.
void check_headers(const Headers& headers, std::string_view what) {
  for (const auto& [name, value] : headers) {
    bool bad = name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
               value.find_first_of("\r\n") != std::string::npos;
    if (bad) {
      throw std::invalid_argument("fault server: " + std::string(what) + " header \"" + name +
                                  "\" would break the framing; use Faults::raw for malformed "
                                  "answers");
    }
  }
}

// Runs in both add() and set_faults(), so a mistake in a test throws from the test's own call
// instead of surfacing later in a connection's coroutine.
void check_resource(const std::string& path, const Resource& r) {
  if (path.empty() || path.front() != '/')
    throw std::invalid_argument("fault server: path \"" + path + "\" does not start with '/'");
  check_headers(r.headers, "resource");
  const Faults& f = r.faults;
  if (f.delay < 0ms) throw std::invalid_argument("fault server: negative delay");
  if (f.throttle < 0) throw std::invalid_argument("fault server: negative throttle");
  if (f.reply) {
    if (f.reply->status < 100 || f.reply->status > 999)
      throw std::invalid_argument("fault server: reply status " + std::to_string(f.reply->status) +
                                  " is not three digits");
    check_headers(f.reply->headers, "reply");
  }
  if (f.redirect && (f.redirect->status < 300 || f.redirect->status > 399))
    throw std::invalid_argument("fault server: redirect status " +
                                std::to_string(f.redirect->status) + " is not 3xx");
  if (f.redirect && f.redirect->location.find_first_of("\r\n") != std::string::npos)
    throw std::invalid_argument("fault server: redirect location holds a line break");
  if (f.content_range && f.content_range->find_first_of("\r\n") != std::string::npos)
    throw std::invalid_argument("fault server: Content-Range value holds a line break");
  if (f.change && f.change->after < 0)
    throw std::invalid_argument("fault server: change after a negative number of requests");
}

}  // namespace

// Bytes come from 64-bit words, lowest byte first. Index 13 lies in word 1 (13 >> 3) at byte 5 (13
// & 7), so the word is shifted right by 40. Body::read repeats this rule for whole stretches, and
// the two must stay in step.
std::uint8_t generated_byte(std::uint64_t seed, std::int64_t index) {
  std::uint64_t word = mix(mix(seed) + static_cast<std::uint64_t>(index >> 3));
  return static_cast<std::uint8_t>(word >> (8 * (index & 7)));
}

Body Body::bytes(std::string data) {
  Body b;
  // The size is taken before the move empties the string. Copies of the Body share one immutable
  // text, so copying it into a plan is cheap.
  b.size_ = static_cast<std::int64_t>(data.size());
  b.data_ = std::make_shared<const std::string>(std::move(data));
  return b;
}

// Only the size and the seed are kept, so a body of many gigabytes takes no memory; read()
// computes its bytes on demand.
Body Body::generated(std::int64_t size, std::uint64_t seed) {
  if (size < 0) throw std::invalid_argument("fault server: negative body size");
  Body b;
  b.size_ = size;
  b.seed_ = seed;
  return b;
}

void Body::read(std::int64_t offset, std::span<char> out) const {
  auto count = static_cast<std::int64_t>(out.size());
  // Comparing with size_ - offset, after offset is known to lie within the body, avoids the
  // overflow that offset + count could have.
  if (offset < 0 || offset > size_ || count > size_ - offset) {
    throw std::out_of_range("fault server: read of " + std::to_string(count) + " bytes at " +
                            std::to_string(offset) + " outside a body of " + std::to_string(size_));
  }
  if (out.empty()) return;
  if (data_) {
    std::memcpy(out.data(), data_->data() + offset, out.size());
    return;
  }
  std::uint64_t key = mix(seed_);
  std::size_t k = 0;
  std::int64_t i = offset;
  // Each word is mixed once and used for up to eight bytes. Ten bytes from offset 13 take bytes 5
  // to 7 of word 1, then bytes 0 to 6 of word 2; after the first word each one starts at byte 0.
  while (k < out.size()) {
    std::uint64_t word = mix(key + static_cast<std::uint64_t>(i >> 3));
    for (int b = static_cast<int>(i & 7); b < 8 && k < out.size(); ++b, ++i)
      out[k++] = static_cast<char>(static_cast<std::uint8_t>(word >> (8 * b)));
  }
}

std::string Body::slice(std::int64_t offset, std::int64_t count) const {
  if (offset < 0 || offset > size_ || count < 0) {
    throw std::out_of_range("fault server: slice of " + std::to_string(count) + " bytes at " +
                            std::to_string(offset) + " of a body of " + std::to_string(size_));
  }
  // Unlike read(), a count running past the end is shortened: 50 bytes at offset 90 of a 100-byte
  // body give 10. An offset equal to the size gives an empty string.
  count = std::min(count, size_ - offset);
  std::string out(static_cast<std::size_t>(count), '\0');
  read(offset, out);
  return out;
}

std::string compress(std::string_view data, Encoding encoding) {
  if (encoding == Encoding::identity) return std::string(data);
  z_stream zs{};
  // In zlib, adding 16 to the window bits asks for a gzip header and trailer, and a negative value
  // for a raw deflate stream with neither.
  int window_bits = encoding == Encoding::gzip ? 16 + 15 : -15;
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    throw std::runtime_error("fault server: deflateInit2 failed");
  std::string out;
  std::array<char, kChunk> chunk;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  // Bytes not yet handed to zlib, as opposed to bytes it has not yet consumed. It reaches zero
  // when the last piece is handed over, so that piece already goes in with Z_FINISH. Empty input
  // starts with Z_FINISH and still yields a valid stream.
  std::size_t left = data.size();
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // zlib counts in uInt; feed large inputs in pieces.
    if (zs.avail_in == 0 && left > 0) {
      auto piece = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
      zs.avail_in = piece;
      left -= piece;
    }
    zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_out = static_cast<uInt>(chunk.size());
    rc = deflate(&zs, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    // The output buffer is fresh on every turn, so the loop simply calls again until the stream
    // ends. The state must be released before the throw, since nothing else owns it.
    if (rc == Z_STREAM_ERROR) {
      deflateEnd(&zs);
      throw std::runtime_error("fault server: deflate failed");
    }
    out.append(chunk.data(), chunk.size() - zs.avail_out);
  }
  deflateEnd(&zs);
  return out;
}

Reply service_unavailable(std::string retry_after) {
  Reply r{.status = 503, .headers = {}, .body = "try again later\n"};
  // An empty argument leaves the header out, giving a 503 with no hint of when to retry.
  if (!retry_after.empty()) r.headers.emplace_back("Retry-After", std::move(retry_after));
  return r;
}

// Gives the first match when a header is repeated. Absent and empty look alike here; has() tells
// them apart.
std::string Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return {};
}

bool Request::has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

namespace {

// add() and set_faults() replace the whole entry, and that is what sets both counters back to
// zero.
struct Entry {
  Resource resource;
  int requests = 0;  // requests that reached this resource since it or its faults were set
  int drops = 0;     // answers cut by drop_after since then
};

// Everything one answer needs, decided under the lock from a copy of the resource, so that the
// sending itself runs unlocked while tests change faults.
struct Plan {
  std::string path;
  std::optional<std::string> raw;
  int status = 200;
  Headers headers;
  Body body;
  // First byte of the body to send; with length it selects a range. The log reports the same two
  // numbers.
  std::int64_t start = 0;
  std::int64_t length = 0;
  Encoding encoding = Encoding::identity;
  Framing framing = Framing::content_length;
  // Added to the announced length only; the number of bytes sent stays the same.
  std::int64_t content_length_delta = 0;
  std::int64_t throttle = 0;
  // A negative value means no cut, here and in stall_after. In drop_times a negative value means
  // that every eligible answer is cut.
  std::int64_t drop_after = -1;
  int drop_times = -1;
  std::int64_t stall_after = -1;
  std::chrono::milliseconds delay{0};
  bool close_after = false;
};

Plan text_answer(std::string path, int status, std::string text) {
  Plan p;
  p.path = std::move(path);
  p.status = status;
  p.headers.emplace_back("Content-Type", "text/plain");
  p.body = Body::bytes(std::move(text));
  // length does not follow the body by itself: left at zero, it would send an empty answer.
  p.length = p.body.size();
  return p;
}

}  // namespace

struct FaultServer::Impl {
  struct Connection {
    // Members are built in the order they are declared, so the socket already holds its strand
    // when the timer takes its executor from it.
    Connection(Impl* owner, tcp::socket s)
        : owner(owner), socket(std::move(s)), timer(socket.get_executor()), chunk(kChunk) {}
    // A connection leaves `live` when its last reference goes, which is after its coroutine has
    // finished. stop() and the connection counts rely on this.
    ~Connection() { owner->unregister_connection(id); }

    Impl* owner;
    tcp::socket socket;  // on its own strand; every use of the fields below runs there
    asio::steady_timer timer;
    std::vector<char> chunk;
    // Given by register_connection(), counting from 1. Zero marks a connection that was never
    // registered, and its destructor then touches no shared state.
    std::uint64_t id = 0;
    bool closed = false;
  };

  // State shared with the tests. Declared before the io_context so that handlers destroyed
  // with it can still reach the lock.
  mutable std::mutex mu;                    // guards the fields up to `stopping`
  mutable std::condition_variable changed;  // records, connection counts
  std::map<std::string, Entry, std::less<>> resources;
  std::vector<Request> requests;
  std::vector<Served> served;
  // Weak references, so that the table never keeps a finished connection alive; an owning one
  // would stop the destructor from ever removing its entry.
  std::map<std::uint64_t, std::weak_ptr<Connection>> live;
  std::size_t peak = 0;
  std::size_t accepted = 0;
  std::uint64_t next_id = 1;
  bool stopping = false;

  std::once_flag stop_once;
  asio::io_context ioc{static_cast<int>(kThreads)};
  tcp::acceptor acceptor{asio::make_strand(ioc)};
  // Keeps run() from returning while there is nothing to do; stop() lets it go.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // Declared after the io_context, so the threads are joined before it is destroyed.
  std::vector<std::jthread> threads;
  // Written in start() before the threads exist and not changed afterwards, so it is read without
  // the lock.
  std::uint16_t port = 0;

  void start();
  void stop();

  bool register_connection(const std::shared_ptr<Connection>& c);
  void unregister_connection(std::uint64_t id);
  Request request_of(std::uint64_t connection, const http::request<http::string_body>& req);
  void record_request(const Request& rq);
  void record_served(Served s);
  Plan plan_for(const Request& rq);
  bool take_drop(const std::string& path, int times);

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::shared_ptr<Connection> c);
  asio::awaitable<bool> send(Connection& c, Plan& p);
  static asio::awaitable<bool> pause_until(Connection& c, std::chrono::steady_clock::time_point t);
  static asio::awaitable<bool> write(Connection& c, std::span<const asio::const_buffer> buffers);
  static asio::awaitable<bool> write(Connection& c, std::string_view text);
  static void close(Connection& c);
};

namespace {

// Completion handler of the coroutines: an exception that got out of one is printed, and the other
// connections go on.
void report(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "fault server: %s\n", x.what());
  }
}

}  // namespace

void FaultServer::Impl::start() {
  error_code ec;
  // Port 0 lets the system choose a free one, which is read back once the bind is done; test
  // programs running side by side do not collide.
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("fault server: cannot listen on 127.0.0.1: " + ec.message());
  port = acceptor.local_endpoint().port();
  work.emplace(ioc.get_executor());
  // Nothing runs yet: the coroutine waits for the first thread below to enter run(). The backlog
  // already takes connections from listen() on.
  asio::co_spawn(acceptor.get_executor(), accept_loop(), [](std::exception_ptr e) { report(e); });
  for (std::size_t i = 0; i < kThreads; ++i) {
    threads.emplace_back([this] {
      try {
        ioc.run();
      } catch (const std::exception& x) {
        std::fprintf(stderr, "fault server: %s\n", x.what());
      }
    });
  }
}

void FaultServer::Impl::stop() {
  // Both the destructor and a test may call stop(). A second caller waits for the first to finish
  // and then does nothing.
  std::call_once(stop_once, [this] {
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::scoped_lock lock(mu);
      // From here register_connection() refuses newcomers, so the list collected below is complete
      // even if an accept is just finishing.
      stopping = true;
      for (auto& [id, weak] : live)
        if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    asio::post(acceptor.get_executor(), [this] {
      error_code ec;
      acceptor.close(ec);
    });
    // Sockets and timers may be touched only on their own strand, so each close is posted there
    // instead of being done from this thread.
    for (auto& c : open) asio::post(c->socket.get_executor(), [c] { close(*c); });
    // These references would keep the connections alive, and `live` would not empty until the wait
    // below ran out.
    open.clear();
    work.reset();
    {
      // Closed connections end within a few handler runs; the bound only keeps a stuck
      // handler from hanging the test.
      std::unique_lock lock(mu);
      // The wait gives up the lock while it sleeps, which the connections' destructors need to
      // take themselves out of the table.
      changed.wait_for(lock, 5s, [this] { return live.empty(); });
    }
    // Drops whatever handlers are left so that run() returns; clearing the vector then joins each
    // thread.
    ioc.stop();
    threads.clear();
  });
}

bool FaultServer::Impl::register_connection(const std::shared_ptr<Connection>& c) {
  std::scoped_lock lock(mu);
  if (stopping) return false;
  c->id = next_id++;
  // The id and the entry are set under one lock together with the `stopping` check, so stop()
  // either sees this connection or has it refused.
  live[c->id] = c;
  ++accepted;
  peak = std::max(peak, live.size());
  changed.notify_all();
  return true;
}

void FaultServer::Impl::unregister_connection(std::uint64_t id) {
  // A connection turned away during shutdown was never entered in the table.
  if (id == 0) return;
  std::scoped_lock lock(mu);
  live.erase(id);
  changed.notify_all();
}

Request FaultServer::Impl::request_of(std::uint64_t connection,
                                      const http::request<http::string_body>& req) {
  Request rq;
  rq.connection = connection;
  rq.method = std::string(req.method_string());
  rq.target = std::string(req.target());
  // "/f?x=1" gives the path "/f". Without a question mark find() returns npos and the whole target
  // is kept.
  rq.path = rq.target.substr(0, rq.target.find('?'));
  rq.version = static_cast<int>(req.version());
  // Repeated headers stay separate and in the order they came, so tests can check what the client
  // really sent.
  for (const auto& field : req)
    rq.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  rq.at = std::chrono::steady_clock::now();
  return rq;
}

void FaultServer::Impl::record_request(const Request& rq) {
  std::scoped_lock lock(mu);
  requests.push_back(rq);
  changed.notify_all();
}

void FaultServer::Impl::record_served(Served s) {
  std::scoped_lock lock(mu);
  served.push_back(std::move(s));
  changed.notify_all();
}

// Uses up one of the allowed cuts. With times at 2 the first two eligible answers are cut and the
// third goes out whole. A negative value cuts without counting. It takes the lock itself, so the
// caller must not hold it.
bool FaultServer::Impl::take_drop(const std::string& path, int times) {
  if (times < 0) return true;
  std::scoped_lock lock(mu);
  auto it = resources.find(path);
  if (it == resources.end() || it->second.drops >= times) return false;
  ++it->second.drops;
  return true;
}

// The first rule that applies decides the answer: raw bytes, then credentials, cookie, canned
// reply, redirect, and last the body itself. Requests by other methods or for unknown paths leave
// the resource counters alone.
Plan FaultServer::Impl::plan_for(const Request& rq) {
  if (rq.method != "GET") {
    Plan p = text_answer(rq.path, 405, "only GET is served here\n");
    p.headers.emplace_back("Allow", "GET");
    return p;
  }
  std::scoped_lock lock(mu);
  // The full target is tried first, so "/f?v=2" can be a resource of its own while other queries
  // on "/f" fall back to the bare path.
  auto it = resources.find(rq.target);
  if (it == resources.end()) it = resources.find(rq.path);
  if (it == resources.end()) return text_answer(rq.path, 404, "not found\n");

  Entry& entry = it->second;
  const Resource& r = entry.resource;
  const Faults& f = r.faults;
  // The number of earlier requests, so the first one has index 0. Requests refused below for a
  // missing login or cookie count as well and use up turns of reply_times and change.
  const int index = entry.requests++;

  const std::string& path = it->first;
  if (f.raw) {
    Plan p;
    p.path = path;
    p.delay = f.delay;
    p.raw = *f.raw;
    // The server cannot know how a client will frame arbitrary bytes, so nothing may follow them
    // on the same connection.
    p.close_after = true;
    return p;
  }

  // Shared ending of every answer but the raw one: the resource's own headers go on refusals and
  // redirects too. The path becomes the resource's key, which take_drop() needs to find the entry
  // again.
  auto finish = [&](Plan answer) {
    answer.path = path;
    answer.delay = f.delay;
    answer.headers.insert(answer.headers.end(), r.headers.begin(), r.headers.end());
    return answer;
  };

  if (f.basic_auth) {
    const std::string header = rq.header("Authorization");
    // A view into `header`, which therefore has to be a named variable and not a temporary.
    std::string_view auth = trim(header);
    auto space = auth.find(' ');
    bool ok =
        space != std::string_view::npos && iequals(auth.substr(0, space), "basic") &&
        trim(auth.substr(space + 1)) == base64(f.basic_auth->user + ":" + f.basic_auth->password);
    if (!ok) {
      Plan a = text_answer(path, 401, "authentication required\n");
      a.headers.emplace_back("WWW-Authenticate", "Basic realm=\"" + f.basic_auth->realm + "\"");
      return finish(std::move(a));
    }
  }
  if (!f.require_cookie.empty() && !has_cookie(rq.header("Cookie"), f.require_cookie))
    return finish(text_answer(path, 403, "cookie required\n"));
  // With reply_times at 2, indexes 0 and 1 get the reply and index 2 goes on to the redirect or
  // the body. A negative value repeats the reply for good.
  if (f.reply && (f.reply_times < 0 || index < f.reply_times)) {
    Plan a;
    a.status = f.reply->status;
    a.headers = f.reply->headers;
    a.body = Body::bytes(f.reply->body);
    a.length = a.body.size();
    return finish(std::move(a));
  }
  if (f.redirect) {
    Plan a;
    a.status = f.redirect->status;
    a.headers.emplace_back("Location", f.redirect->location);
    return finish(std::move(a));
  }

  Body body = r.body;
  std::string etag = r.etag;
  std::string last_modified = r.last_modified;
  // With after at 3, indexes 0 to 2 see the old body and index 3 the new one. The validators
  // change along with it, so an If-Range carrying the old tag no longer matches and the client
  // gets the new body whole.
  if (f.change && index >= f.change->after) {
    body = f.change->body;
    etag = f.change->etag;
    last_modified = f.change->last_modified;
  }
  const std::int64_t total = body.size();
  Plan p;
  if (!r.content_type.empty()) p.headers.emplace_back("Content-Type", r.content_type);
  if (!etag.empty()) p.headers.emplace_back("ETag", etag);
  if (!last_modified.empty()) p.headers.emplace_back("Last-Modified", last_modified);
  // This governs the advertisement only: the range branch below does not look at accept_ranges.
  if (r.accept_ranges && !f.ignore_range && f.encoding == Encoding::identity)
    p.headers.emplace_back("Accept-Ranges", "bytes");
  p.body = body;
  p.start = 0;
  p.length = total;

  // A compressed answer is made from the whole body, so a range request is answered in full when
  // an encoding is set.
  if (f.encoding == Encoding::identity && !f.ignore_range && rq.has("Range")) {
    ByteRange range = parse_range(rq.header("Range"), total);
    // When If-Range names an older version the range is ignored, even an unsatisfiable one, and
    // the answer stays a 200 with everything.
    bool validators_hold =
        !rq.has("If-Range") || if_range_matches(rq.header("If-Range"), etag, last_modified);
    if (validators_hold && range.kind == ByteRange::unsatisfiable) {
      p.status = 416;
      p.headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
      p.body = Body();
      p.length = 0;
      return finish(std::move(p));
    }
    if (validators_hold && range.kind == ByteRange::single) {
      p.status = 206;
      p.start = range.first;
      // Both ends are inclusive: 100 to 199 is 100 bytes.
      p.length = range.last - range.first + 1;
      // The faults change only what is announced. With a shift of 5, the range 100 to 199 of 1000
      // is sent unchanged but labelled "bytes 105-204/1000". A given content_range replaces the
      // whole value and the shift with it.
      std::string value = f.content_range.value_or(
          "bytes " + std::to_string(range.first + f.content_range_shift) + "-" +
          std::to_string(range.last + f.content_range_shift) + "/" + std::to_string(total));
      p.headers.emplace_back("Content-Range", std::move(value));
    }
  }

  // The transfer faults are copied only on this path, so refusals, canned replies, redirects and
  // 416 answers go out whole with a correct Content-Length.
  p.encoding = f.encoding;
  p.framing = f.framing;
  p.content_length_delta = f.content_length_delta;
  p.throttle = f.throttle;
  p.drop_after = f.drop_after;
  p.drop_times = f.drop_times;
  p.stall_after = f.stall_after;
  return finish(std::move(p));
}

asio::awaitable<void> FaultServer::Impl::accept_loop() {
  for (;;) {
    // The strand belongs to this connection alone: its handlers never overlap, while the pool
    // still serves several connections at once.
    tcp::socket socket(asio::make_strand(ioc));
    error_code ec;
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Closing the acceptor in stop() ends the loop here.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors and the like: try again shortly rather than spin.
      asio::steady_timer pause(acceptor.get_executor(), 10ms);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Small pieces leave at once instead of being held back and merged, which throttled and cut
    // answers depend on. A failure is ignored.
    socket.set_option(tcp::no_delay(true), ec);
    auto c = std::make_shared<Connection>(this, std::move(socket));
    if (!register_connection(c)) {
      // No coroutine uses this socket yet, so it can be closed directly from here.
      close(*c);
      continue;
    }
    // The coroutine's argument owns the connection; when serve() ends, the last reference normally
    // goes with it.
    asio::co_spawn(c->socket.get_executor(), serve(c), [](std::exception_ptr e) { report(e); });
  }
}

asio::awaitable<void> FaultServer::Impl::serve(std::shared_ptr<Connection> c) {
  // Lives across requests, because a read may already have taken in the start of the next one.
  beast::flat_buffer buffer;
  for (;;) {
    // A Beast parser handles a single message, so each request needs a fresh one.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kRequestBodyLimit);
    error_code ec;
    co_await http::async_read(c->socket, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Ordinary endings: the client closed between requests or reset the connection, or close()
      // cancelled the read. Nobody is left to answer, unlike with a malformed or oversized
      // request.
      bool client_left = ec == http::error::end_of_stream || ec == asio::error::eof ||
                         ec == asio::error::connection_reset ||
                         ec == asio::error::operation_aborted || c->closed;
      if (!client_left) {
        int status = ec == http::error::header_limit ? 431
                     : ec == http::error::body_limit ? 413
                                                     : 400;
        Plan p = text_answer("", status, "bad request: " + ec.message() + "\n");
        // After a parse error the start of the next request is unknown, so the connection cannot
        // be reused.
        p.close_after = true;
        co_await send(*c, p);
      }
      close(*c);
      co_return;
    }
    Request rq = request_of(c->id, parser.get());
    Plan plan;
    try {
      plan = plan_for(rq);
    } catch (const std::exception& x) {
      // An error in planning becomes a visible 500 with its text, not a connection that breaks off
      // without a word.
      plan = text_answer(rq.path, 500, std::string("fault server: ") + x.what() + "\n");
    }
    // Logged once its answer is planned: a test that sees the request and then changes the
    // faults changes them for the next request only.
    record_request(rq);
    if (!parser.get().keep_alive()) plan.close_after = true;
    bool keep = co_await send(*c, plan);
    if (!keep || c->closed) {
      close(*c);
      co_return;
    }
  }
}

// False means the connection was closed meanwhile and the caller must stop. A time already past
// completes without waiting.
asio::awaitable<bool> FaultServer::Impl::pause_until(Connection& c,
                                                     std::chrono::steady_clock::time_point t) {
  if (c.closed) co_return false;
  c.timer.expires_at(t);
  error_code ec;
  co_await c.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // The flag is checked as well because the timer may have expired just before close() cancelled
  // it, in which case ec holds no error.
  co_return !ec && !c.closed;
}

// Sends all the buffers or reports failure. They only point at the bytes, so the caller has to
// keep those alive until the await returns.
asio::awaitable<bool> FaultServer::Impl::write(Connection& c,
                                               std::span<const asio::const_buffer> buffers) {
  if (c.closed) co_return false;
  error_code ec;
  co_await asio::async_write(c.socket, buffers, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<bool> FaultServer::Impl::write(Connection& c, std::string_view text) {
  // Kept in this coroutine's frame, so the array lasts as long as the write that refers to it.
  std::array<asio::const_buffer, 1> buffers{asio::buffer(text)};
  co_return co_await write(c, buffers);
}

void FaultServer::Impl::close(Connection& c) {
  // Set first, so that operations ended by the calls below find it when they resume. Errors are
  // ignored, which makes a second close harmless.
  c.closed = true;
  error_code ec;
  c.timer.cancel();
  c.socket.shutdown(tcp::socket::shutdown_both, ec);
  c.socket.close(ec);
}

// Sends the answer; false when the connection must not carry another one.
asio::awaitable<bool> FaultServer::Impl::send(Connection& c, Plan& p) {
  Served rec{.connection = c.id, .path = p.path, .status = p.status};
  // A connection closed during the delay leaves no entry in the served log, since no answer was
  // begun.
  if (p.delay > 0ms && !co_await pause_until(c, std::chrono::steady_clock::now() + p.delay))
    co_return false;

  if (p.raw) {
    bool ok = co_await write(c, *p.raw);
    // Zero tells the log's reader that no status was composed; whatever stands in the raw bytes is
    // not parsed.
    rec.status = 0;
    rec.length = static_cast<std::int64_t>(p.raw->size());
    rec.written = ok ? rec.length : 0;
    rec.complete = ok;
    record_served(rec);
    co_return false;
  }

  if (p.encoding != Encoding::identity) {
    if (p.body.size() > kMaxCompressedBody) {
      std::string path = p.path;
      // The new plan starts from the defaults, so the resource's other faults do not distort the
      // error message.
      p = text_answer(path, 500, "fault server: body too large to compress\n");
      rec.status = 500;
    } else {
      // From here on every position counts compressed bytes, including those of drop_after and
      // stall_after.
      p.body = Body::bytes(compress(p.body.all(), p.encoding));
      p.start = 0;
      p.length = p.body.size();
      p.headers.emplace_back("Content-Encoding", p.encoding == Encoding::gzip ? "gzip" : "deflate");
    }
  }

  switch (p.framing) {
    case Framing::content_length:
      p.headers.emplace_back("Content-Length", std::to_string(std::max<std::int64_t>(
                                                   0, p.length + p.content_length_delta)));
      // The announced length no longer shows where this answer ends, so the connection cannot
      // carry another. A length of 100 with a delta of -150 is announced as 0, never as a negative
      // number.
      if (p.content_length_delta != 0) p.close_after = true;
      break;
    case Framing::chunked:
      p.headers.emplace_back("Transfer-Encoding", "chunked");
      break;
    case Framing::close:
      // With neither a length nor chunks, the end of the connection is what marks the end of the
      // body.
      p.close_after = true;
      break;
  }
  if (p.close_after) p.headers.emplace_back("Connection", "close");

  // How far the body goes before a drop or a stall cuts it.
  std::int64_t limit = p.length;
  bool dropped = false;
  bool stalled = false;
  // A stall or drop at or beyond the end of the body has no effect.
  if (p.stall_after >= 0 && p.stall_after < limit) {
    limit = p.stall_after;
    stalled = true;
  }
  // The earlier of the two wins. For 1000 bytes with a stall at 600, a drop at 400 cuts there,
  // while a drop at 700 is never reached. take_drop() stands last so that only a cut that will
  // happen is counted.
  if (p.drop_after >= 0 && p.drop_after < limit && take_drop(p.path, p.drop_times)) {
    limit = p.drop_after;
    dropped = true;
    stalled = false;
  }

  std::string head =
      "HTTP/1.1 " + std::to_string(p.status) + " " + reason_phrase(p.status) + "\r\n";
  for (const auto& [name, value] : p.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  // Set before the first write, so that a failed one is still logged with the range it was meant
  // to send.
  rec.start = p.start;
  rec.length = p.length;
  if (!co_await write(c, head)) {
    record_served(rec);
    co_return false;
  }

  const bool chunked = p.framing == Framing::chunked;
  // A throttle of 100000 bytes a second gives steps of 5000. A throttle of 10 would give 0 and
  // never advance, hence the lower bound of 1; the upper bound is the size of the connection's
  // buffer.
  std::size_t step = kChunk;
  if (p.throttle > 0)  // about twenty writes a second keeps the rate smooth
    step = static_cast<std::size_t>(std::clamp<std::int64_t>(p.throttle / 20, 1, kChunk));
  const auto began = std::chrono::steady_clock::now();
  while (rec.written < limit) {
    auto n = static_cast<std::size_t>(std::min<std::int64_t>(step, limit - rec.written));
    p.body.read(p.start + rec.written, std::span(c.chunk.data(), n));
    char size_line[24];
    // A chunk starts with its size in hexadecimal: 65536 bytes are announced as "10000". The line
    // is built for the other framings too, but subspan(1, 1) then picks the data alone.
    int size_len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    std::array<asio::const_buffer, 3> framed{asio::buffer(size_line, size_len),
                                             asio::buffer(c.chunk.data(), n),
                                             asio::buffer("\r\n", 2)};
    std::span<const asio::const_buffer> buffers =
        chunked ? std::span<const asio::const_buffer>(framed)
                : std::span<const asio::const_buffer>(framed).subspan(1, 1);
    if (!co_await write(c, buffers)) {
      record_served(rec);
      co_return false;
    }
    rec.written += static_cast<std::int64_t>(n);
    if (p.throttle > 0) {
      // Measured from the start of the body, not from the last write, so delays do not add up. At
      // 100000 bytes a second, 50000 bytes are due half a second after the start; a late write is
      // followed by a shorter pause or none.
      auto due = began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(double(rec.written) / p.throttle));
      if (due > std::chrono::steady_clock::now() && !co_await pause_until(c, due)) {
        record_served(rec);
        co_return false;
      }
    }
  }

  if (dropped) {
    record_served(rec);
    // serve() closes the connection on false. The client sees fewer bytes than announced, or
    // chunks without their end.
    co_return false;
  }
  if (stalled) {
    // Logged before the hold, so a test can wait for the stall with wait_for_served() while the
    // connection is still open.
    record_served(rec);
    // Hold the connection until the client gives up or the server stops.
    std::array<char, 512> scratch;
    error_code ec;
    while (!ec && !c.closed)
      co_await c.socket.async_read_some(asio::buffer(scratch),
                                        asio::redirect_error(asio::use_awaitable, ec));
    co_return false;
  }
  if (chunked) {
    // The empty chunk marks a complete body. Cut and stalled answers return before this point and
    // never send it.
    if (!co_await write(c, "0\r\n\r\n")) {
      record_served(rec);
      co_return false;
    }
  }
  rec.complete = true;
  record_served(rec);
  co_return !p.close_after;
}

// The port is bound and listening when the constructor returns, so a test may connect straight
// away.
FaultServer::FaultServer() : impl_(std::make_unique<Impl>()) { impl_->start(); }

FaultServer::~FaultServer() { stop(); }

void FaultServer::stop() { impl_->stop(); }

std::uint16_t FaultServer::port() const { return impl_->port; }

std::string FaultServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

void FaultServer::add(std::string path, Resource resource) {
  check_resource(path, resource);
  std::scoped_lock lock(impl_->mu);
  // Adding at a path already in use replaces the resource and starts its counters afresh. Answers
  // already planned go on with their own copy.
  impl_->resources.insert_or_assign(std::move(path), Entry{.resource = std::move(resource)});
}

void FaultServer::add_redirect(std::string path, int status, std::string location) {
  Resource r;
  r.faults.redirect = Redirect{.status = status, .location = std::move(location)};
  add(std::move(path), std::move(r));
}

void FaultServer::set_faults(std::string_view path, Faults faults) {
  std::scoped_lock lock(impl_->mu);
  auto it = impl_->resources.find(path);
  if (it == impl_->resources.end())
    throw std::invalid_argument("fault server: no resource at \"" + std::string(path) + "\"");
  // The change is made on a copy and checked before it is stored, so a rejected set of faults
  // leaves the old one in force.
  Resource changed = it->second.resource;
  changed.faults = std::move(faults);
  check_resource(it->first, changed);
  it->second = Entry{.resource = std::move(changed)};
}

void FaultServer::remove(std::string_view path) {
  std::scoped_lock lock(impl_->mu);
  // Removing an unknown path is no error. Later requests for a removed one get a 404.
  if (auto it = impl_->resources.find(path); it != impl_->resources.end())
    impl_->resources.erase(it);
}

// Returns a copy, so a test can go through it without the lock while connections keep adding
// entries.
std::vector<Request> FaultServer::requests() const {
  std::scoped_lock lock(impl_->mu);
  return impl_->requests;
}

std::vector<Request> FaultServer::requests(std::string_view path) const {
  std::scoped_lock lock(impl_->mu);
  std::vector<Request> out;
  // Compares the path without its query, whereas served() goes by the key of the resource. For a
  // resource added as "/f?v=2", ask here for "/f" and there for "/f?v=2".
  for (const auto& r : impl_->requests)
    if (r.path == path) out.push_back(r);
  return out;
}

std::vector<Served> FaultServer::served() const {
  std::scoped_lock lock(impl_->mu);
  return impl_->served;
}

std::vector<Served> FaultServer::served(std::string_view path) const {
  std::scoped_lock lock(impl_->mu);
  std::vector<Served> out;
  for (const auto& s : impl_->served)
    if (s.path == path) out.push_back(s);
  return out;
}

// Counts connections until their coroutines have ended, which can be slightly after the client
// closed its side.
std::size_t FaultServer::open_connections() const {
  std::scoped_lock lock(impl_->mu);
  return impl_->live.size();
}

std::size_t FaultServer::peak_connections() const {
  std::scoped_lock lock(impl_->mu);
  return impl_->peak;
}

std::size_t FaultServer::accepted_connections() const {
  std::scoped_lock lock(impl_->mu);
  return impl_->accepted;
}

void FaultServer::reset_counters() {
  std::scoped_lock lock(impl_->mu);
  impl_->requests.clear();
  impl_->served.clear();
  impl_->accepted = 0;
  // Connections still open count towards the new peak, so it starts from their number and not from
  // zero. The counters inside each resource, which drive reply_times, change and drop_times, are
  // left alone.
  impl_->peak = impl_->live.size();
}

// The condition is checked before sleeping, so requests that came earlier count and the call may
// return at once. False means that the time ran out. After reset_counters() the count starts again
// from zero.
bool FaultServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

// An answer is logged when its sending ends, in success or failure, so this waits for a later
// moment than wait_for_requests().
bool FaultServer::wait_for_served(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->served.size() >= count; });
}

bool FaultServer::wait_for_open_connections(std::size_t count,
                                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Equality, because this number can fall as well as rise: waiting for 0 means waiting until the
  // last connection has gone.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->live.size() == count; });
}

}  // namespace qlm::testing
