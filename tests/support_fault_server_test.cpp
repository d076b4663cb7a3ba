// Checks of the fault-injecting test server itself, through a small blocking HTTP/1.1 client
// written here with Beast, so that the download tests can trust what the server claims to do.
#include "support/fault_server.h"

#include <zlib.h>

#include <array>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace qlm::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What one request brought back. The fields past ec and complete are filled as soon as the header
// was parsed, so a cut answer still shows its status and partial body.
struct Answer {
  beast::error_code ec;   // of reading the answer: partial_message when the body was cut
  bool complete = false;  // the whole message arrived as framed
  int status = 0;
  http::fields headers;
  std::string body;

  // An absent header and an empty one both give an empty string here; has() tells them apart. For
  // a repeated name only one value is returned.
  std::string header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
  bool has(std::string_view name) const { return headers.find(name) != headers.end(); }
};

// One connection to the server; every operation is bounded by the timeout.
class Client {
 public:
  // Throws when the connection fails, so a constructed Client is connected. Asynchronous calls are
  // used throughout because the timeouts of a Beast tcp_stream do not act on blocking ones. Each
  // handler may write to locals by reference, since run() returns only after the handler has been
  // called.
  explicit Client(std::uint16_t port, Clock::duration timeout = 10s)
      : stream_(ioc_), timeout_(timeout) {
    beast::error_code ec;
    stream_.expires_after(timeout_);
    stream_.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                          [&](beast::error_code e) { ec = e; });
    run();
    if (ec) throw std::runtime_error("cannot connect to the fault server: " + ec.message());
  }

  // Sends one GET and reads one answer. The connection stays open afterwards if the server keeps
  // it, so get() can be called again on the same Client.
  Answer get(std::string_view target, const Headers& headers = {}) {
    // The 11 is Beast's notation for HTTP/1.1, which keeps connections alive by default.
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    // insert() adds a field even when the name is already there, where set() would replace it.
    for (const auto& [name, value] : headers) req.insert(name, value);
    Answer a;
    stream_.expires_after(timeout_);
    http::async_write(stream_, req, [&](beast::error_code e, std::size_t) { a.ec = e; });
    run();
    // When the request could not be sent there is nothing to read: the answer has status 0 and
    // complete is false.
    if (a.ec) return a;
    http::response_parser<http::string_body> parser;
    // Beast's parser limits the body size by default; lifting the limit lets a test fetch bodies
    // of any length.
    parser.body_limit(boost::none);
    stream_.expires_after(timeout_);
    // buffer_ is a member because a read may take in bytes beyond this message, and those belong
    // to the next get() or to read_to_end().
    http::async_read(stream_, buffer_, parser, [&](beast::error_code e, std::size_t) { a.ec = e; });
    run();
    a.complete = parser.is_done();
    // Checked apart from ec: after a cut body the read fails, yet the header and the bytes that
    // arrived are still worth comparing.
    if (parser.is_header_done()) {
      auto& msg = parser.get();
      a.status = msg.result_int();
      a.headers = static_cast<const http::fields&>(msg);
      a.body = msg.body();
    }
    return a;
  }

  // A write error is dropped here; the tests judge by what read_to_end() gives back.
  void send_raw(std::string_view text) {
    stream_.expires_after(timeout_);
    asio::async_write(stream_, asio::buffer(text), [](beast::error_code, std::size_t) {});
    run();
  }

  // Everything until the server closes the connection (or the timeout). Not after an answer
  // whose read already met the end of the stream: Asio does not report it a second time.
  std::string read_to_end() {
    // Starts with bytes an earlier get() read past its message. When a length announces 600 of
    // 1000 bytes, part of the other 400 may already sit in buffer_.
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.clear();
    std::array<char, 64 * 1024> chunk;
    beast::error_code ec;
    // Ends at the first error of any kind. n is then 0 as a rule, so nothing stale from chunk is
    // appended.
    while (!ec) {
      std::size_t n = 0;
      stream_.expires_after(timeout_);
      stream_.async_read_some(asio::buffer(chunk), [&](beast::error_code e, std::size_t got) {
        ec = e;
        n = got;
      });
      run();
      out.append(chunk.data(), n);
    }
    // Kept so that a test can tell a closed connection (eof) from a reset or a timeout; the
    // returned text alone does not show it.
    last_error_ = ec;
    return out;
  }
  beast::error_code last_error() const { return last_error_; }

 private:
  void run() {
    // An io_context that has run out of work stays stopped, and run() would return at once without
    // calling the next handler; restart() clears that state.
    ioc_.restart();
    ioc_.run();
  }

  asio::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  Clock::duration timeout_;
  beast::error_code last_error_;
};

// Uses a fresh connection for each request and closes it on return, so every call adds one to the
// server's accepted connections.
Answer fetch(const FaultServer& server, std::string_view target, const Headers& headers = {}) {
  Client c(server.port());
  return c.get(target, headers);
}

// Decodes a whole zlib, gzip or raw deflate stream, as window_bits selects. Failures come back as
// marker text rather than an exception, so the comparison in the test prints the reason.
std::string inflate_all(std::string_view data, int window_bits) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return "<inflateInit2 failed>";
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::array<char, 16 * 1024> chunk;
  int rc = Z_OK;
  // Each round fills at most one chunk. If the input ends too early, inflate can make no progress
  // and returns Z_BUF_ERROR, so the loop ends on truncated data as well.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is what was left unused, so the difference is what this round wrote.
    out.append(chunk.data(), chunk.size() - zs.avail_out);
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return "<inflate failed: " + std::to_string(rc) + ">";
  return out;
}

// The expected ranges below are written out for this size: the last byte is 99999 and the total in
// Content-Range is 100000. Changing it means changing those strings.
constexpr std::int64_t kSize = 100'000;
constexpr std::uint64_t kSeed = 7;

// The common resource: both validators are set, so the If-Range and change tests have an entity
// tag and a date to compare with.
Resource generated(std::int64_t size = kSize, std::uint64_t seed = kSeed) {
  Resource r;
  r.body = Body::generated(size, seed);
  r.etag = "\"v1\"";
  r.last_modified = "Tue, 01 Oct 2024 10:00:00 GMT";
  return r;
}

// Checks the generator that the other tests use as their reference: a body must be the same
// whether read whole, in slices or byte by byte, and must differ when the seed or offset does.
TEST(FaultServerBody, GeneratedBytesDependOnSeedAndOffset) {
  Body a = Body::generated(4096, 1);
  std::string all = a.all();
  ASSERT_EQ(all.size(), 4096u);
  // The offsets 7, 8 and 9 lie around an 8-byte boundary; 0 and 4095 are the two ends.
  for (std::int64_t i : {0, 1, 7, 8, 9, 4095})
    EXPECT_EQ(std::uint8_t(all[i]), generated_byte(1, i));
  // Reads that start mid-word must agree with whole reads.
  EXPECT_EQ(a.slice(13, 100), all.substr(13, 100));
  EXPECT_NE(a.slice(0, 64), Body::generated(4096, 2).slice(0, 64));
  // A shift by one byte must show, or a wrong-offset range would pass unnoticed.
  EXPECT_NE(a.slice(0, 64), a.slice(1, 64));
  // A slice is cut at the end of the body: from 4000 only 4096 - 4000 = 96 of the 500 bytes exist.
  // A start beyond the end throws instead.
  EXPECT_EQ(a.slice(4000, 500).size(), 96u);
  EXPECT_THROW(a.slice(5000, 1), std::out_of_range);
  EXPECT_THROW(Body::generated(-1, 0), std::invalid_argument);
}

// Walks through the forms of the Range header and checks status, Content-Range, length and bytes
// together, so a right header over wrong bytes fails too.
TEST(FaultServerRanges, ServesTheRequestedBytes) {
  FaultServer server;
  server.add("/f", generated());
  const Body body = Body::generated(kSize, kSeed);
  struct Case {
    const char* range;  // nullptr: no Range header
    int status;
    std::int64_t start;
    std::int64_t length;
    std::string content_range;
  };
  // Three outcomes are covered. A usable range gives 206, clipped to the body: 99990-200000 ends
  // at 99999 and so has 10 bytes, and a suffix of 200000 becomes the whole body. A start at or
  // past the end, or an empty suffix, gives 416 with the total size. Several ranges, a reversed
  // one, nonsense or an unknown unit are ignored and give 200.
  const std::vector<Case> cases = {
      {nullptr, 200, 0, kSize, ""},
      {"bytes=0-99", 206, 0, 100, "bytes 0-99/100000"},
      {"bytes=500-", 206, 500, kSize - 500, "bytes 500-99999/100000"},
      {"bytes=-100", 206, kSize - 100, 100, "bytes 99900-99999/100000"},
      {"bytes=-200000", 206, 0, kSize, "bytes 0-99999/100000"},
      {"bytes=99990-200000", 206, 99990, 10, "bytes 99990-99999/100000"},
      {"bytes=99999-99999", 206, 99999, 1, "bytes 99999-99999/100000"},
      {"bytes=100000-", 416, 0, 0, "bytes */100000"},
      {"bytes=200000-300000", 416, 0, 0, "bytes */100000"},
      {"bytes=-0", 416, 0, 0, "bytes */100000"},
      {"bytes=0-1,5-6", 200, 0, kSize, ""},
      {"bytes=9-3", 200, 0, kSize, ""},
      {"bytes=abc", 200, 0, kSize, ""},
      {"items=0-1", 200, 0, kSize, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range ? c.range : "no range");
    Headers h;
    if (c.range) h.emplace_back("Range", c.range);
    Answer a = fetch(server, "/f", h);
    ASSERT_FALSE(a.ec) << a.ec.message();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("Content-Range"), c.content_range);
    EXPECT_EQ(a.header("Content-Length"), std::to_string(c.length));
    // A 416 case has length 0 and start 0, and its body must be empty rather than a slice.
    EXPECT_EQ(a.body, c.length ? body.slice(c.start, c.length) : "");
    EXPECT_EQ(a.header("ETag"), "\"v1\"");
    EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
  }
}

// A range is honoured only when If-Range matches the current tag or date; otherwise the client
// must get the whole body, or it would join pieces of two versions.
TEST(FaultServerRanges, IfRangeDecidesBetweenPartAndWhole) {
  FaultServer server;
  server.add("/strong", generated());
  // The weak tag is tried against itself below: even identical text must not match, since a weak
  // tag does not promise equal bytes.
  Resource weak = generated();
  weak.etag = "W/\"v1\"";
  server.add("/weak", weak);
  struct Case {
    const char* path;
    const char* if_range;
    int status;
  };
  const std::vector<Case> cases = {
      {"/strong", "\"v1\"", 206},
      {"/strong", "\"v0\"", 200},
      {"/strong", "W/\"v1\"", 200},  // weak tags never match
      {"/weak", "W/\"v1\"", 200},
      {"/strong", "Tue, 01 Oct 2024 10:00:00 GMT", 206},
      {"/strong", "Mon, 30 Sep 2024 10:00:00 GMT", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " If-Range: " + c.if_range);
    Answer a = fetch(server, c.path, {{"Range", "bytes=10-19"}, {"If-Range", c.if_range}});
    EXPECT_EQ(a.status, c.status);
    // Bytes 10 to 19 are 10 bytes; a refused range brings all 100000.
    EXPECT_EQ(a.body.size(), c.status == 206 ? 10u : std::size_t(kSize));
  }
  // A mismatching If-Range makes the range void before it is judged: the whole body, not 416.
  Answer a = fetch(server, "/strong", {{"Range", "bytes=900000-"}, {"If-Range", "\"old\""}});
  EXPECT_EQ(a.status, 200);
}

// Offsets must survive beyond 32 bits, and the body is generated on demand, so a test can ask for
// the end of a 4 GiB file at once.
TEST(FaultServerRanges, HugeGeneratedBodyIsServedWithoutHoldingIt) {
  // 4 << 30 is 4294967296, one more than the largest unsigned 32-bit number.
  constexpr std::int64_t kHuge = std::int64_t(4) << 30;
  FaultServer server;
  server.add("/huge", generated(kHuge, 99));
  const Body body = Body::generated(kHuge, 99);
  Answer tail = fetch(server, "/huge", {{"Range", "bytes=-1000"}});
  EXPECT_EQ(tail.status, 206);
  // The last 1000 bytes start at 4294967296 - 1000 = 4294966296.
  EXPECT_EQ(tail.header("Content-Range"), "bytes 4294966296-4294967295/4294967296");
  EXPECT_EQ(tail.body, body.slice(kHuge - 1000, 1000));
  // The start of 3000000000 is above the signed 32-bit maximum of 2147483647, and the range is
  // 65536 bytes long because both ends count.
  Answer middle = fetch(server, "/huge", {{"Range", "bytes=3000000000-3000065535"}});
  EXPECT_EQ(middle.body, body.slice(3'000'000'000, 65536));
}

TEST(FaultServerConnections, KeepAliveCarriesSeveralRequests) {
  FaultServer server;
  server.add("/f", generated());
  // A single Client is used instead of fetch(), which would open a new connection for the second
  // request.
  Client c(server.port());
  Answer first = c.get("/f", {{"Range", "bytes=0-9"}});
  Answer second = c.get("/f", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(second.status, 206);
  EXPECT_EQ(second.body, Body::generated(kSize, kSeed).slice(10, 10));
  EXPECT_EQ(server.accepted_connections(), 1u);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The recorded connection numbers must agree too, so tests can tell from the records which
  // requests shared a connection.
  EXPECT_EQ(requests[0].connection, requests[1].connection);
}

TEST(FaultServerConnections, PeakCountsConcurrentClients) {
  FaultServer server;
  server.add("/f", generated());
  {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<Client>(server.port()));
    // A client is connected before the server has necessarily counted it, so the test waits for
    // the count instead of reading it at once.
    ASSERT_TRUE(server.wait_for_open_connections(8, 5s)) << server.open_connections();
    EXPECT_EQ(server.peak_connections(), 8u);
    EXPECT_EQ(server.accepted_connections(), 8u);
    // Shrinking the vector destroys five clients, which closes their sockets. The peak must stay
    // at 8 while the open count falls to 3.
    clients.resize(3);
    ASSERT_TRUE(server.wait_for_open_connections(3, 5s)) << server.open_connections();
    EXPECT_EQ(server.peak_connections(), 8u);
    // Resetting starts the peak from the connections still open, 3 here, and not from 0, while
    // accepted starts again at 0.
    server.reset_counters();
    EXPECT_EQ(server.peak_connections(), 3u);
    EXPECT_EQ(server.accepted_connections(), 0u);
  }
  EXPECT_TRUE(server.wait_for_open_connections(0, 5s)) << server.open_connections();
}

// Many clients each fetch their own slice at the same time. Checks that no answer is mixed up with
// another and that the server keeps one full record for each.
TEST(FaultServerConnections, ParallelRangedClientsGetTheirSlices) {
  FaultServer server;
  Resource r = generated();
  r.faults.throttle = 40'000;  // long enough for the transfers to overlap
  server.add("/f", r);
  const Body body = Body::generated(kSize, kSeed);
  constexpr int kClients = 32;  // as many as the engine opens at most
  // 100000 / 32 is exactly 3125, so the slices cover the body with no remainder. At 40000 bytes a
  // second each takes about 78 ms.
  constexpr std::int64_t kSlice = kSize / kClients;
  std::vector<Answer> answers(kClients);
  {
    // The jthreads join at the end of this block, so the answers are read only after all of them
    // are written. Each thread writes its own element, so no lock is needed.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        std::string range =
            "bytes=" + std::to_string(i * kSlice) + "-" + std::to_string((i + 1) * kSlice - 1);
        answers[i] = fetch(server, "/f", {{"Range", range}});
      });
    }
  }
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].status, 206);
    EXPECT_EQ(answers[i].body, body.slice(i * kSlice, kSlice));
  }
  // Only some overlap is demanded: how many of the 32 are open at one moment depends on the
  // scheduler.
  EXPECT_GE(server.peak_connections(), 2u);
  EXPECT_EQ(server.accepted_connections(), std::size_t(kClients));
  // A client can have its whole answer before the server has noted it, so the records are read
  // only after this wait.
  ASSERT_TRUE(server.wait_for_served(kClients, 5s));
  std::set<std::int64_t> starts;
  for (const Served& s : server.served()) {
    EXPECT_TRUE(s.complete);
    EXPECT_EQ(s.written, kSlice);
    starts.insert(s.start);
  }
  // Distinct starts show that each slice was served once and none twice in place of another.
  EXPECT_EQ(starts.size(), std::size_t(kClients));
}

// stop() must end both kinds of waiting connection, one stalled in the middle of a body and one
// idle between requests, without leaving the clients to their timeouts.
TEST(FaultServerConnections, StopClosesConnectionsPromptly) {
  auto server = std::make_unique<FaultServer>();
  Resource r = generated();
  r.faults.stall_after = 1000;
  server->add("/stall", r);
  server->add("/f", generated());
  // The 20 second timeouts exceed the 10 second limits checked below, so a client that merely
  // timed out fails the test.
  Client idle(server->port(), 20s);
  ASSERT_EQ(idle.get("/f").status, 200);
  Client stalled(server->port(), 20s);
  std::jthread stopper([&] {
    // The first record is the idle client's finished answer, the second the stalled one. Waiting
    // for both means stop() comes only after the stalled answer has been noted.
    if (server->wait_for_served(2, 5s)) server->stop();
  });
  auto began = Clock::now();
  Answer a = stalled.get("/stall");
  EXPECT_LT(Clock::now() - began, 10s);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, Body::generated(kSize, kSeed).slice(0, 1000));
  EXPECT_FALSE(a.complete);
  // The thread uses the server, so it must be finished before the server is destroyed below.
  stopper.join();
  // The idle keep-alive connection was closed too.
  began = Clock::now();
  EXPECT_EQ(idle.read_to_end(), "");
  EXPECT_LT(Clock::now() - began, 10s);
  // An orderly close is expected, not a reset and not a timeout.
  EXPECT_EQ(idle.last_error(), asio::error::eof);
  auto served = server->served("/stall");
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].written, 1000);
  server.reset();  // the destructor after stop() must not hang or fail
}

// Plays an interrupted download and its resumption: the first answer breaks off after 1000 bytes,
// the second serves the rest from there.
TEST(FaultServerFaults, DropCutsTheBodyForTheFirstTimes) {
  FaultServer server;
  Resource r = generated();
  r.faults.drop_after = 1000;
  r.faults.drop_times = 1;
  server.add("/f", r);
  const Body body = Body::generated(kSize, kSeed);
  Answer cut = fetch(server, "/f");
  EXPECT_EQ(cut.status, 200);
  // The header announced 100000 bytes, so the early end shows as partial_message and not as a
  // normal end.
  EXPECT_EQ(cut.ec, http::error::partial_message);
  EXPECT_EQ(cut.body, body.slice(0, 1000));
  Answer whole = fetch(server, "/f", {{"Range", "bytes=1000-"}});
  EXPECT_TRUE(whole.complete);
  // The slice asks for more than is left and is cut to the remaining 99000 bytes.
  EXPECT_EQ(whole.body, body.slice(1000, kSize));
  ASSERT_TRUE(server.wait_for_served(2, 5s));
  auto served = server.served();
  EXPECT_EQ(served[0].written, 1000);
  EXPECT_EQ(served[0].length, kSize);
  EXPECT_FALSE(served[0].complete);
  EXPECT_EQ(served[1].start, 1000);
  EXPECT_EQ(served[1].written, kSize - 1000);

  // Every time, and a body no longer than the cut is sent whole.
  r.faults.drop_times = -1;
  server.set_faults("/f", r.faults);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(fetch(server, "/f").body.size(), 1000u);
  EXPECT_TRUE(fetch(server, "/f", {{"Range", "bytes=0-999"}}).complete);
}

// 40000 bytes at 80000 a second take about 0.5 s. The lower bound is well below that to allow for
// bursts and timer error, the upper one only catches a hang.
TEST(FaultServerFaults, ThrottleLimitsTheRate) {
  FaultServer server;
  Resource r = generated(40'000);
  r.faults.throttle = 80'000;  // half a second for the body
  server.add("/f", r);
  auto began = Clock::now();
  Answer a = fetch(server, "/f");
  auto took = Clock::now() - began;
  EXPECT_EQ(a.body.size(), 40'000u);
  EXPECT_GT(took, 170ms);
  EXPECT_LT(took, 5s);
}

TEST(FaultServerFaults, DelayHoldsTheAnswer) {
  FaultServer server;
  Resource r = generated(10);
  r.faults.delay = 300ms;
  server.add("/f", r);
  auto began = Clock::now();
  EXPECT_EQ(fetch(server, "/f").status, 200);
  auto took = Clock::now() - began;
  // The bounds are wide around the 300 ms delay: the lower one proves that the answer was held,
  // the upper one allows for a slow machine.
  EXPECT_GT(took, 100ms);
  EXPECT_LT(took, 5s);
}

// A reply with reply_times stands in front of the real resource and is used up by requests: with 2
// the statuses run 503, 503, 200.
TEST(FaultServerFaults, UnavailableForTheFirstRequests) {
  FaultServer server;
  Resource r = generated();
  r.faults.reply = service_unavailable("2");
  r.faults.reply_times = 2;
  server.add("/f", r);
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    Answer a = fetch(server, "/f");
    statuses.push_back(a.status);
    if (a.status == 503) {
      EXPECT_EQ(a.header("Retry-After"), "2");
    }
  }
  EXPECT_EQ(statuses, (std::vector<int>{503, 503, 200}));
  // Setting the faults again starts the count again.
  r.faults.reply_times = 1;
  server.set_faults("/f", r.faults);
  EXPECT_EQ(fetch(server, "/f").status, 503);
  EXPECT_EQ(fetch(server, "/f").status, 200);
}

TEST(FaultServerFaults, FixedRepliesCarryStatusHeadersAndBody) {
  FaultServer server;
  const std::vector<Reply> cases = {
      {404, {}, "gone\n"},
      {403, {{"X-Reason", "denied"}}, ""},
      {500, {}, "boom"},
      {401, {{"WWW-Authenticate", "Digest realm=\"r\", nonce=\"n\""}}, "who?"},
  };
  for (const Reply& reply : cases) {
    SCOPED_TRACE(reply.status);
    Resource r = generated();
    r.faults.reply = reply;
    // Adding the same path again replaces the resource, so each case starts with its own reply.
    server.add("/f", r);
    Answer a = fetch(server, "/f");
    EXPECT_EQ(a.status, reply.status);
    EXPECT_EQ(a.body, reply.body);
    // Only the scripted headers are compared; the server may add others of its own.
    for (const auto& [name, value] : reply.headers) EXPECT_EQ(a.header(name), value);
  }
  EXPECT_EQ(fetch(server, "/nothing-here").status, 404);
}

TEST(FaultServerFaults, CompressedBodiesDecodeToTheOriginal) {
  struct Case {
    Encoding encoding;
    const char* name;
    int window_bits;
  };
  // For zlib, 15 is the largest window, adding 16 expects a gzip wrapper, and a negative value
  // means raw deflate with no wrapper. The second case thus fixes that "deflate" is sent raw.
  const std::vector<Case> cases = {{Encoding::gzip, "gzip", 16 + 15},
                                   {Encoding::deflate, "deflate", -15}};
  std::string text;
  // Repetitive text, so that the compressed body is certain to be shorter, which is checked below.
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of some text\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server;
    Resource r;
    r.body = Body::bytes(text);
    r.faults.encoding = c.encoding;
    server.add("/t", r);
    // Neither Accept-Encoding nor Range changes the answer.
    Answer a = fetch(server, "/t", {{"Range", "bytes=0-9"}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Encoding"), c.name);
    EXPECT_LT(a.body.size(), text.size());
    // Content-Length counts the compressed bytes on the wire, not the length of the text.
    EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
    EXPECT_EQ(inflate_all(a.body, c.window_bits), text);
    EXPECT_EQ(a.body, compress(text, c.encoding));
  }
}

// Follows Location headers as a client would, up to a bound; gives the paths visited.
std::vector<std::string> follow(const FaultServer& server, std::string target, Answer& last) {
  std::vector<std::string> visited;
  // The server's own address without a path; cutting it off turns an absolute Location into a
  // target that fetch() can use.
  const std::string base = server.url("");
  // The bound is what ends a redirect loop: after 10 requests the path list is returned as it is.
  for (int hop = 0; hop < 10; ++hop) {
    // Recorded before the fetch, so the list also holds the final path and the one whose redirect
    // was not followed.
    visited.push_back(target);
    last = fetch(server, target);
    if (last.status < 300 || last.status > 399) break;
    target = last.header("Location");
    // For a redirect to url("/c") this leaves "/c"; a Location that is already a path passes
    // unchanged.
    if (target.starts_with(base)) target = target.substr(base.size());
    if (!target.starts_with("/")) break;  // another scheme or host: not ours to follow
  }
  return visited;
}

// Covers a chain with both relative and absolute targets, a loop of two paths, and a redirect that
// leaves HTTP.
TEST(FaultServerFaults, RedirectChainsAndLoops) {
  FaultServer server;
  server.add_redirect("/a", 301, "/b");
  server.add_redirect("/b", 307, server.url("/c"));
  server.add("/c", generated(50));
  server.add_redirect("/x", 302, "/y");
  server.add_redirect("/y", 308, "/x");
  server.add_redirect("/away", 303, "ftp://127.0.0.1/file.bin");

  Answer last;
  EXPECT_EQ(follow(server, "/a", last), (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.body, Body::generated(50, kSeed).all());

  auto loop = follow(server, "/x", last);
  // The loop never reaches a final answer, so follow() stops at its bound with /x and /y taking
  // turns.
  EXPECT_EQ(loop.size(), 10u);
  EXPECT_EQ(loop[0], "/x");
  EXPECT_EQ(loop[1], "/y");
  EXPECT_EQ(loop[2], "/x");

  // An ftp address does not begin with a slash, so only /away itself is visited and its 303
  // remains the last answer.
  EXPECT_EQ(follow(server, "/away", last).size(), 1u);
  EXPECT_EQ(last.status, 303);
  EXPECT_EQ(last.header("Location"), "ftp://127.0.0.1/file.bin");
}

TEST(FaultServerFaults, BasicAuthChallenge) {
  FaultServer server;
  Resource r = generated(20);
  // The password holds a colon on purpose: only the first colon separates the user from the
  // password.
  r.faults.basic_auth = BasicAuth{.user = "ann", .password = "s3cret:x", .realm = "files"};
  server.add("/f", r);
  struct Case {
    const char* authorization;  // nullptr: none sent
    int status;
  };
  // "ann:s3cret:x" and "ann:wrong" in Base64.
  const std::vector<Case> cases = {
      {nullptr, 401},
      {"Basic YW5uOndyb25n", 401},
      {"Bearer YW5uOnMzY3JldDp4", 401},
      {"Basic YW5uOnMzY3JldDp4", 200},
      {"basic  YW5uOnMzY3JldDp4", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization ? c.authorization : "no Authorization");
    Headers h;
    if (c.authorization) h.emplace_back("Authorization", c.authorization);
    Answer a = fetch(server, "/f", h);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(a.header("WWW-Authenticate"), "Basic realm=\"files\"");
    } else {
      EXPECT_EQ(a.body, Body::generated(20, kSeed).all());
    }
  }
}

TEST(FaultServerFaults, CookiesAreSetAndRequired) {
  FaultServer server;
  Resource login;
  login.body = Body::bytes("welcome");
  // Two headers of the same name, which must reach the client as two fields and not be joined or
  // overwritten.
  login.headers = {{"Set-Cookie", "sid=abc; Path=/"}, {"Set-Cookie", "theme=dark"}};
  server.add("/login", login);
  Resource file = generated(20);
  file.faults.require_cookie = "sid=abc";
  server.add("/f", file);

  Answer a = fetch(server, "/login");
  std::vector<std::string> cookies;
  // Loops over all fields because Answer::header() gives just one value for a name.
  for (const auto& field : a.headers)
    if (field.name() == http::field::set_cookie) cookies.emplace_back(field.value());
  EXPECT_EQ(cookies, (std::vector<std::string>{"sid=abc; Path=/", "theme=dark"}));

  EXPECT_EQ(fetch(server, "/f").status, 403);
  // The cookie is compared as a whole pair: sid=abcd begins with the required text but is refused,
  // while the pair is found after another cookie.
  EXPECT_EQ(fetch(server, "/f", {{"Cookie", "sid=abcd"}}).status, 403);
  EXPECT_EQ(fetch(server, "/f", {{"Cookie", "theme=dark; sid=abc"}}).status, 200);
}

// Plays a file replaced on the server between two requests of a download. The size, bytes, tag and
// date all change together.
TEST(FaultServerFaults, ContentAndValidatorsChangeAfterRequests) {
  FaultServer server;
  Resource r = generated();
  // With after = 2 the first two requests still see the old version, and the third is the first to
  // see the new one.
  r.faults.change = Change{.after = 2,
                           .body = Body::generated(kSize + 5, 8),
                           .etag = "\"v2\"",
                           .last_modified = "Wed, 02 Oct 2024 10:00:00 GMT"};
  server.add("/f", r);
  const Body before = Body::generated(kSize, kSeed);
  const Body after = Body::generated(kSize + 5, 8);
  for (int i = 0; i < 2; ++i) {
    Answer a = fetch(server, "/f", {{"Range", "bytes=0-99"}});
    EXPECT_EQ(a.header("ETag"), "\"v1\"");
    EXPECT_EQ(a.body, before.slice(0, 100));
  }
  // A resumption with the old tag now gets the whole new body.
  Answer a = fetch(server, "/f", {{"Range", "bytes=100-"}, {"If-Range", "\"v1\""}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("ETag"), "\"v2\"");
  EXPECT_EQ(a.header("Last-Modified"), "Wed, 02 Oct 2024 10:00:00 GMT");
  // The new body is 5 bytes longer and has another seed, so neither old bytes nor the old length
  // could pass here.
  EXPECT_EQ(a.body, after.all());
}

TEST(FaultServerFaults, LyingContentLength) {
  FaultServer server;
  const Body body = Body::generated(1000, kSeed);
  struct Case {
    std::int64_t delta;
    std::size_t framed;  // what a client framing by Content-Length reads as the body
    bool complete;
  };
  // With +500 the header says 1500 but 1000 bytes come, so the client runs into the end of the
  // stream. With -400 it says 600, and the client regards the answer as complete after 600 bytes.
  const std::vector<Case> cases = {{+500, 1000, false}, {-400, 600, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delta);
    Resource r = generated(1000);
    r.faults.content_length_delta = c.delta;
    server.add("/f", r);
    // The Client is kept, since the bytes beyond the announced length are read from the same
    // connection afterwards.
    Client client(server.port());
    Answer a = client.get("/f");
    EXPECT_EQ(a.header("Content-Length"), std::to_string(1000 + c.delta));
    // The connection cannot be reused: after a wrong length the client would not know where the
    // next answer begins.
    EXPECT_EQ(a.header("Connection"), "close");
    EXPECT_EQ(a.complete, c.complete);
    EXPECT_EQ(a.body, body.slice(0, c.framed));
    if (c.complete) {
      // The true bytes follow what the length announced, then the server closes.
      EXPECT_EQ(client.read_to_end(), body.slice(c.framed, 1000));
      EXPECT_EQ(client.last_error(), asio::error::eof);
    } else {
      // The server closed after the true bytes: the parser saw the end of the stream.
      EXPECT_EQ(a.ec, http::error::partial_message);
    }
  }
}

// Only the header lies; the bytes are those of the range that was asked for. A client that trusts
// its own request without checking the header would not notice.
TEST(FaultServerFaults, ContentRangeCanLie) {
  FaultServer server;
  Resource r = generated();
  r.faults.content_range_shift = 1;
  server.add("/shift", r);
  // The shift is set back so that the fixed text alone decides the header of the second resource.
  r.faults.content_range_shift = 0;
  r.faults.content_range = "bytes 0-9/5";
  server.add("/fixed", r);
  Answer a = fetch(server, "/shift", {{"Range", "bytes=100-199"}});
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.header("Content-Range"), "bytes 101-200/100000");
  EXPECT_EQ(a.body, Body::generated(kSize, kSeed).slice(100, 100));
  EXPECT_EQ(fetch(server, "/fixed", {{"Range", "bytes=0-9"}}).header("Content-Range"),
            "bytes 0-9/5");
}

// Plays a server without range support: it answers 200 with everything and does not advertise
// ranges either.
TEST(FaultServerFaults, IgnoredRangeSendsTheWholeBody) {
  FaultServer server;
  Resource r = generated();
  r.faults.ignore_range = true;
  server.add("/f", r);
  Answer a = fetch(server, "/f", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(a.has("Accept-Ranges"));
  EXPECT_FALSE(a.has("Content-Range"));
  EXPECT_EQ(a.body.size(), std::size_t(kSize));
}

// Without Content-Length the end of the body is marked either by the last chunk or by closing the
// connection.
TEST(FaultServerFaults, FramingWithoutContentLength) {
  const Body body = Body::generated(200'000, kSeed);
  for (Framing framing : {Framing::chunked, Framing::close}) {
    SCOPED_TRACE(static_cast<int>(framing));
    FaultServer server;
    Resource r = generated(200'000);
    r.faults.framing = framing;
    server.add("/f", r);
    Answer a = fetch(server, "/f");
    // In the close case the end of the stream is the proper end of the message, so the answer
    // counts as complete and not as cut.
    EXPECT_TRUE(a.complete) << a.ec.message();
    EXPECT_FALSE(a.has("Content-Length"));
    EXPECT_EQ(a.header("Transfer-Encoding"), framing == Framing::chunked ? "chunked" : "");
    EXPECT_EQ(a.body, body.all());
  }
}

// The answers here break HTTP framing or carry a header of 1 MiB, so they are read as plain bytes
// with read_to_end() and not through the parser in get().
TEST(FaultServerFaults, RawAnswersAreWrittenVerbatim) {
  FaultServer server;
  const std::vector<std::string> cases = {
      "HTCPCP/9.9 whatever\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length 5\r\n\r\nhello",
      "HTTP/1.1 200 OK\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\nContent-Length: 0\r\n\r\n",
  };
  for (const std::string& raw : cases) {
    SCOPED_TRACE(raw.substr(0, 40));
    Resource r = generated();
    r.faults.raw = raw;
    server.add("/f", r);
    Client client(server.port());
    client.send_raw("GET /f HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Reading to the end works only because the server closes the connection after a raw answer.
    EXPECT_EQ(client.read_to_end(), raw);
    EXPECT_EQ(client.last_error(), asio::error::eof);
  }
}

// Download tests check what a client sent by way of these records, so each header must be kept as
// it came, along with the method, target and version.
TEST(FaultServerRecords, RequestsKeepWhatTheClientSent) {
  FaultServer server;
  server.add("/f", generated());
  const Headers sent = {{"User-Agent", "quillmere-test"},
                        {"Referer", "http://127.0.0.1/page"},
                        {"Range", "bytes=5-9"},
                        {"If-Range", "\"v1\""},
                        {"Cookie", "a=1"},
                        {"Accept-Encoding", "identity"}};
  Answer a = fetch(server, "/f?x=1&y=2", sent);
  EXPECT_EQ(a.status, 206);
  // The filter takes the path without its query, while the recorded target keeps the query.
  auto requests = server.requests("/f");
  ASSERT_EQ(requests.size(), 1u);
  const Request& rq = requests[0];
  EXPECT_EQ(rq.method, "GET");
  EXPECT_EQ(rq.target, "/f?x=1&y=2");
  EXPECT_EQ(rq.version, 11);
  for (const auto& [name, value] : sent) EXPECT_EQ(rq.header(name), value) << name;
  // Header names are looked up without regard to case.
  EXPECT_EQ(rq.header("user-agent"), "quillmere-test");
  EXPECT_FALSE(rq.has("Authorization"));
  ASSERT_TRUE(server.wait_for_served(1, 5s));
  EXPECT_EQ(server.served()[0].start, 5);
  // Bytes 5 to 9 with both ends counted are 5 bytes.
  EXPECT_EQ(server.served()[0].written, 5);

  server.reset_counters();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(server.served().empty());
  EXPECT_EQ(server.accepted_connections(), 0u);
}

// Bad input from a client must get an error answer, and bad input from a test must throw when it
// is registered, not fail later while serving.
TEST(FaultServerInput, BadRequestsGetAClearAnswer) {
  FaultServer server;
  server.add("/f", generated(10));
  {
    Client client(server.port());
    client.send_raw("HELLO THERE\r\n\r\n");
    std::string answer = client.read_to_end();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
    EXPECT_NE(answer.find("bad request: "), std::string::npos) << answer;
  }
  {
    Client client(server.port());
    // Connection: close makes the server end the connection after its answer, so read_to_end()
    // does not wait for the timeout.
    client.send_raw("DELETE /f HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string answer = client.read_to_end();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 405 ")) << answer;
  }
  EXPECT_EQ(fetch(server, "/f").status, 200);  // and the server carries on

  Resource bad_status = generated();
  // 42 is not a three-digit HTTP status, so the reply could not be sent as a valid status line.
  bad_status.faults.reply = Reply{.status = 42, .headers = {}, .body = {}};
  Resource bad_header = generated();
  // A line break inside a value would put a second header on the wire, so the server refuses it.
  bad_header.headers = {{"X-Split", "a\r\nInjected: yes"}};
  Resource bad_redirect;
  bad_redirect.faults.redirect = Redirect{.status = 200, .location = "/f"};
  // Each call breaks one rule: a path must begin with a slash, a reply needs a valid status,
  // header values hold no line breaks, a redirect needs a redirect status, and faults can only be
  // set on a path already added.
  EXPECT_THROW(server.add("no-slash", generated()), std::invalid_argument);
  EXPECT_THROW(server.add("/s", bad_status), std::invalid_argument);
  EXPECT_THROW(server.add("/h", bad_header), std::invalid_argument);
  EXPECT_THROW(server.add("/r", bad_redirect), std::invalid_argument);
  EXPECT_THROW(server.set_faults("/missing", Faults{}), std::invalid_argument);
  EXPECT_EQ(fetch(server, "/s").status, 404);  // nothing half-registered
}

}  // namespace
}  // namespace qlm::testing
