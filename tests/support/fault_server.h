// The fault-injecting HTTP/1.1 server the download tests talk to: resources registered by path
// (literal bytes or deterministic generated bodies of any size), single byte ranges with
// validators and If-Range, per-resource faults that can be changed while the server runs, and a
// record of what was asked and what was actually sent. It listens on 127.0.0.1 only, on a free
// port, and owns its threads: the destructor closes every connection and joins them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qlm::testing {

// Header fields in the order they are sent or were received; a name may repeat (Set-Cookie).
using Headers = std::vector<std::pair<std::string, std::string>>;

// Byte `index` of the generated body with this seed. Cheap and without a short period, so that a
// range served from the wrong offset never compares equal to the expected bytes.
std::uint8_t generated_byte(std::uint64_t seed, std::int64_t index);

// The bytes of a resource. Generated bodies are computed as they are sent and never held in
// memory, so a 4 GiB resource costs nothing; copies share literal data.
class Body {
 public:
  Body() = default;  // empty
  static Body bytes(std::string data);
  // Throws std::invalid_argument for a negative size.
  static Body generated(std::int64_t size, std::uint64_t seed);

  std::int64_t size() const { return size_; }
  // Fills `out` with the bytes from `offset`; the span must lie inside the body
  // (std::out_of_range otherwise).
  void read(std::int64_t offset, std::span<char> out) const;
  // The expected bytes of [offset, offset + count), clipped at the end of the body; for checks.
  std::string slice(std::int64_t offset, std::int64_t count) const;
  std::string all() const { return slice(0, size_); }

 private:
  std::shared_ptr<const std::string> data_;  // null for a generated body
  std::int64_t size_ = 0;
  std::uint64_t seed_ = 0;
};

enum class Encoding { identity, gzip, deflate };  // deflate is raw deflate, without zlib framing

// The data compressed as the server sends it with that Content-Encoding.
std::string compress(std::string_view data, Encoding encoding);

// How the end of a body is told to the client.
enum class Framing {
  content_length,  // Content-Length, keep-alive possible
  chunked,         // Transfer-Encoding: chunked, no Content-Length
  close,           // neither: the body ends when the server closes the connection
};

// A fixed answer in place of the resource: any status, headers and body.
struct Reply {
  int status = 500;
  Headers headers;
  std::string body;
};

// 503 with the Retry-After value (seconds or an HTTP date); no header when empty.
Reply service_unavailable(std::string retry_after);

struct Redirect {
  int status = 302;      // 301, 302, 303, 307, 308
  std::string location;  // a path on this server or any absolute URL (ftp://, https://, ...)
};

struct BasicAuth {
  std::string user;
  std::string password;
  std::string realm = "quillmere";
};

// From the given request on, the resource answers with another body and validators, as a file
// replaced on the server would.
struct Change {
  int after = 1;  // the first `after` requests see the original
  Body body;
  std::string etag;
  std::string last_modified;
};

// Faults of one resource. They are checked in this order: delay, raw, basic_auth,
// require_cookie, reply, redirect; a request that passes them all gets the content, shaped by
// the remaining fields. Counts such as reply_times start again when the faults are set.
struct Faults {
  std::chrono::milliseconds delay{0};  // before anything is written

  // Written verbatim in place of a response, then the connection is closed: garbage status
  // lines, header lines without a colon, oversized headers.
  std::optional<std::string> raw;

  std::optional<BasicAuth> basic_auth;  // 401 with WWW-Authenticate unless the credentials match
  std::string require_cookie;           // "name=value" that the Cookie header must carry, else 403

  std::optional<Reply> reply;
  int reply_times = -1;  // the first N requests get the reply; -1: all of them

  std::optional<Redirect> redirect;

  bool ignore_range = false;               // 200 with the whole body, no Accept-Ranges
  Encoding encoding = Encoding::identity;  // the whole body compressed, sent as 200, any range
                                           // ignored; for bodies that fit in memory
  Framing framing = Framing::content_length;

  // Content-Length announced as the true length plus this; the connection is closed after the
  // true bytes, since the framing is broken either way.
  std::int64_t content_length_delta = 0;
  // Content-Range of a 206 with both ends moved by this many bytes (the bytes stay right).
  std::int64_t content_range_shift = 0;
  std::optional<std::string> content_range;  // or this value verbatim

  std::int64_t throttle = 0;  // body bytes per second on each connection; 0: unlimited

  // Close the connection after this many body bytes (-1: never), for the first drop_times
  // responses whose body is longer than that (-1: every time).
  std::int64_t drop_after = -1;
  int drop_times = -1;

  // Stop sending after this many body bytes and keep the connection open until the client or
  // the server closes it (-1: never).
  std::int64_t stall_after = -1;

  std::optional<Change> change;
};

struct Resource {
  Body body;
  std::string content_type = "application/octet-stream";  // omitted when empty
  std::string etag;           // as sent, quotes included: "\"v1\"" or "W/\"v1\""; empty: none
  std::string last_modified;  // an HTTP date; empty: none
  bool accept_ranges = true;  // send Accept-Ranges: bytes
  Headers headers;            // sent on every answer: Content-Disposition, Digest, Set-Cookie, ...
  Faults faults;
};

// One request as it arrived.
struct Request {
  std::uint64_t connection = 0;  // server-side id of the connection, from 1
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // target without the query
  int version = 11;    // 10 or 11
  Headers headers;
  std::chrono::steady_clock::time_point at;

  // The first value of the field (name compared without case); empty when absent.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
};

// One answer: which bytes of which representation were sent, and how far it got.
struct Served {
  std::uint64_t connection = 0;
  std::string path;
  int status = 0;            // 0 for a raw answer, whose bytes are counted as body
  std::int64_t start = 0;    // offset of the first body byte in the representation sent
  std::int64_t length = 0;   // body bytes meant for this answer (before any drop or stall)
  std::int64_t written = 0;  // body bytes actually written
  bool complete = false;     // all `length` bytes went out
};

class FaultServer {
 public:
  // Listens on 127.0.0.1 with a free port; throws std::runtime_error when it cannot.
  FaultServer();
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port><path>".
  std::string url(std::string_view path) const;

  // Adds or replaces the resource at the path (which starts with '/'; std::invalid_argument
  // otherwise). The target of a request is matched first whole, then without its query.
  void add(std::string path, Resource resource);
  // Shortcut: a resource that only redirects.
  void add_redirect(std::string path, int status, std::string location);
  // Replaces the faults of a registered resource (std::invalid_argument when there is none).
  void set_faults(std::string_view path, Faults faults);
  void remove(std::string_view path);

  // Copies of the records, oldest first; with a path, only those for it (query left out).
  std::vector<Request> requests() const;
  std::vector<Request> requests(std::string_view path) const;
  std::vector<Served> served() const;
  std::vector<Served> served(std::string_view path) const;

  std::size_t open_connections() const;
  std::size_t peak_connections() const;      // most open at once since start or reset
  std::size_t accepted_connections() const;  // since start or reset
  // Clears the records and the connection counts (the peak starts again from the open ones).
  void reset_counters();

  // Bounded waits for the records; true when the condition held before the timeout. Served
  // records are added after the last byte is handed to the system, so a client can finish
  // reading before its record is there.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_served(std::size_t count, std::chrono::milliseconds timeout) const;
  // Until exactly `count` connections are open.
  bool wait_for_open_connections(std::size_t count, std::chrono::milliseconds timeout) const;

  // Closes the listener and every connection, then joins the threads. Idempotent; the
  // destructor calls it.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qlm::testing
