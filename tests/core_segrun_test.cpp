// The segmented engine against real peers: the fault-injecting server for every fault it must
// survive or report, and nginx for a large file over many connections.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "core/manager.h"
#include "core/segrun.h"
#include "support/fault_server.h"
#include "support/manager_fixture.h"
#include "support/peers.h"
#include "util/encoding.h"

namespace qlm::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qlm::testing::Body;
using qlm::testing::eventually;
using qlm::testing::Faults;
using qlm::testing::FaultServer;
using qlm::testing::req;
using qlm::testing::Resource;

// The buffer has room for the longest digest OpenSSL makes. Only the len bytes that EVP_Digest
// wrote are encoded, which for SHA-256 is 32 bytes and 64 hex digits.
std::string sha256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return util::hex_encode(std::string_view(reinterpret_cast<char*>(out), len));
}

// A file that cannot be read gives a text that no digest from sha256 can equal, so the comparison
// fails and prints the reason.
std::string fileSha(const std::string& path) {
  auto h = hashFile(util::Context(), path, "sha256");
  return h ? *h : "unreadable: " + h.error().msg;
}

// Each test starts its own manager with start, queues downloads with add and reads the outcome
// with settle. The checks are then made on the stored record, the files on disk and what the test
// server saw.
class SegTest : public qlm::testing::ManagerFixture {
 protected:
  // Fills in short times only where the test left a value at zero or below, so a fault plays out
  // in seconds and a test's own value, such as an idleTimeout of 1s, stands.
  std::shared_ptr<Manager> start(int64_t maxRetries = 3, Options o = {}) {
    if (o.retryBase <= 0ms) o.retryBase = 20ms;
    if (o.connectTimeout <= 0ms) o.connectTimeout = 3s;
    if (o.idleTimeout <= 0ms) o.idleTimeout = 2s;
    if (o.journalEvery <= 0ms) o.journalEvery = 500ms;
    auto m = open(o);
    Settings s = *m->settings();
    // Bounds how often a failing request is repeated: with 2, a server that never gets further is
    // asked three times, the first try included.
    s.maxRetries = maxRetries;
    s.autoRetry = false;
    EXPECT_TRUE(m->SetSettings(s));
    return m;
  }

  std::string dlDir() const { return tmp_.file("dl"); }

  // Reports a refused Add as a test failure and gives an empty id instead of reading a value that
  // is not there. With conns at 0 the limit comes from the maxConns setting, which
  // ThirtyTwoConnectionsRunAtOnce relies on.
  std::string add(const std::shared_ptr<Manager>& m, const std::string& url, int64_t conns = 8,
                  const std::string& checksum = "", bool startNow = true) {
    AddRequest r = req(url);
    r.dir = dlDir();
    r.start = startNow;
    r.maxConns = conns;
    r.checksum = checksum;
    auto v = m->Add(r);
    EXPECT_TRUE(v) << (v ? "" : v.error().msg);
    return v ? v->id : "";
  }

  // Waits until the run has ended; gives the record as the end left it.
  Download settle(const std::shared_ptr<Manager>& m, const std::string& id,
                  std::chrono::milliseconds within = 30s) {
    // A function that returns a value cannot use ASSERT, so after a timeout the record is still
    // returned and the caller's checks run on an unfinished download.
    EXPECT_TRUE(eventually([&] { return !running(m, id); }, within)) << "still running";
    return record(m, id);
  }

  std::string finalPath(const Download& d) { return d.dir + "/" + d.fileName; }
};

// ---- Faults the download must survive ----------------------------------------------------------

TEST_F(SegTest, CompletesWithTheSourcesBytesDespiteFaults) {
  struct Case {
    const char* name;
    int64_t size;
    // Applied after the body and the ETag are set, so a case may change any part of the resource
    // before the server gets it.
    std::function<void(Resource&)> shape;
    int64_t conns;
  };
  const Case cases[] = {
      {"connections dropped mid-range", 6 << 20,
       [](Resource& r) {
         // An even share of 6 MiB over 4 connections is 1.5 MiB, so a break after 300000 bytes
         // lands inside a range. Six breaks stay below the 8 retries given to start.
         r.faults.drop_after = 300000;
         r.faults.drop_times = 6;
       },
       4},
      {"connections dropped mid-range, 32 connections with their smaller buffers", 8 << 20,
       [](Resource& r) {
         // An even share of 8 MiB over 32 connections is 262144 bytes, so 200000 still falls
         // inside a range, though closer to its end than in the case above.
         r.faults.drop_after = 200000;
         r.faults.drop_times = 8;
       },
       32},
      {"503 with Retry-After", 3 << 20,
       [](Resource& r) {
         // The first two requests get a 503 that asks for a wait of one second; later ones get the
         // file.
         r.faults.reply = qlm::testing::service_unavailable("1");
         r.faults.reply_times = 2;
       },
       4},
      {"a trickle", 256 << 10, [](Resource& r) { r.faults.throttle = 200 << 10; }, 4},
      {"ranges ignored", 5 << 20,
       [](Resource& r) {
         // The two belong together: the server neither offers ranges nor honours one that is asked
         // for, so the file must come whole over one connection.
         r.faults.ignore_range = true;
         r.accept_ranges = false;
       },
       8},
      {"an answer that ends early, retried", 2 << 20,
       [](Resource& r) {
         // With a single connection no other worker can fill the gap, so the download completes
         // only if the broken request itself is taken up again.
         r.faults.drop_after = 100000;
         r.faults.drop_times = 1;
       },
       1},
      {"no size announced", 1 << 20,
       [](Resource& r) {
         // A chunked answer has no Content-Length, so the size is known only at its end. The check
         // that d.size equals c.size then shows that the counted size was stored.
         r.faults.framing = qlm::testing::Framing::chunked;
         r.faults.ignore_range = true;
         r.accept_ranges = false;
       },
       4},
  };
  FaultServer srv;
  auto m = start(8);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/f" + std::to_string(++n) + ".bin";
    Resource r;
    // The case number is also the seed, so each case has its own bytes and a file left by another
    // case cannot pass the digest check.
    r.body = Body::generated(c.size, static_cast<uint64_t>(n));
    r.etag = "\"v1\"";
    c.shape(r);
    srv.add(path, r);
    std::string id = add(m, srv.url(path), c.conns);
    Download d = settle(m, id);
    ASSERT_EQ(d.status, status::completed) << d.err;
    EXPECT_EQ(fileSha(finalPath(d)), sha256(r.body.all()));
    EXPECT_EQ(d.size, c.size);
    // Completion must leave only the file under its final name.
    EXPECT_FALSE(fs::exists(finalPath(d) + ".qlmpart"));
    if (r.faults.ignore_range) {
      // One connection, no split: every request asked for the whole file.
      for (const auto& s : srv.served(path)) EXPECT_EQ(s.start, 0);
    }
  }
}

TEST_F(SegTest, VaryingETagsAreSettledByComparingContent) {
  FaultServer srv;
  auto m = start(5);
  Resource r;
  r.body = Body::generated(3 << 20, 7);
  r.etag = "\"a\"";
  r.faults.throttle = 2 << 20;
  srv.add("/v.bin", r);
  std::string id = add(m, srv.url("/v.bin"), 1);
  // At 2 MiB/s the 3 MiB take about a second and a half, so the pause comes while the file is
  // incomplete but more than 400 KiB are there to compare with the server's.
  ASSERT_TRUE(eventually([&] { return record(m, id).done > (400 << 10); }));
  ASSERT_TRUE(m->Pause(id));
  Download paused = record(m, id);
  ASSERT_FALSE(paused.segments.empty());
  // The same bytes under a new ETag, without Last-Modified.
  Resource r2 = r;
  r2.etag = "\"b\"";
  // Drops the throttle for the second run. The body is copied from r, so besides this only the
  // ETag differs.
  r2.faults = {};
  srv.add("/v.bin", r2);
  ASSERT_TRUE(m->Start(id));
  Download d = settle(m, id);
  ASSERT_EQ(d.status, status::completed) << d.err;
  EXPECT_EQ(fileSha(finalPath(d)), sha256(r.body.all()));
  // A restart from byte 0 would also give the right digest. The log line is what shows that the
  // engine compared the content and went on.
  bool noted = false;
  for (const auto& l : logged()) {
    if (l.find("the server sends varying ETags") != std::string::npos) noted = true;
  }
  EXPECT_TRUE(noted);
}

// ---- Faults that must end the download with its error ------------------------------------------

TEST_F(SegTest, AChangeBetweenRunsIsFatalAndKeepsThePartFile) {
  struct Case {
    const char* name;
    int64_t newSize;
    std::string newLastMod;
    std::string message;
  };
  // The first row adds five bytes and keeps the date; the second keeps the length and moves the
  // date by one day. In both the ETag changes too, so the message shows which difference was
  // reported.
  const Case cases[] = {
      {"size", (2 << 20) + 5, "Mon, 01 Jan 2024 00:00:00 GMT",
       "the file on the server has changed (different size)"},
      {"version", 2 << 20, "Tue, 02 Jan 2024 00:00:00 GMT",
       "the file on the server has changed (different version)"},
  };
  FaultServer srv;
  auto m = start(3);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/c" + std::to_string(++n) + ".bin";
    Resource r;
    r.body = Body::generated(2 << 20, 11);
    r.etag = "\"v1\"";
    r.last_modified = "Mon, 01 Jan 2024 00:00:00 GMT";
    r.faults.throttle = 1 << 20;
    srv.add(path, r);
    std::string id = add(m, srv.url(path), 2);
    // The pause must find some stored bytes, since only a download with progress has anything to
    // compare with the changed file.
    ASSERT_TRUE(eventually([&] { return record(m, id).done > (200 << 10); }));
    ASSERT_TRUE(m->Pause(id));
    Download before = record(m, id);
    Resource r2;
    // Another seed gives other content, so joining the old part to the new file would give a file
    // that matches neither.
    r2.body = Body::generated(c.newSize, 12);
    r2.etag = "\"v2\"";
    r2.last_modified = c.newLastMod;
    srv.add(path, r2);
    ASSERT_TRUE(m->Start(id));
    Download d = settle(m, id);
    EXPECT_EQ(d.status, status::error);
    EXPECT_EQ(d.errCode, code::changed);
    EXPECT_EQ(d.err, c.message);
    // The part file, its segments and the old size all stay. In the first row the server now
    // reports 2097157 bytes, yet the record must still say 2097152.
    EXPECT_TRUE(fs::exists(d.partPath));
    EXPECT_FALSE(d.segments.empty());
    EXPECT_EQ(d.size, 2 << 20);
  }
}

TEST_F(SegTest, WrongChecksumIsFatalWithBothDigestsStored) {
  FaultServer srv;
  auto m = start(3);
  Resource r;
  r.body = Body::generated(1 << 20, 3);
  srv.add("/k.bin", r);
  // Sixty-four hex digits have the form of a SHA-256 digest, so the value is accepted by Add and
  // fails only when compared with the finished data.
  std::string wrong(64, 'a');
  std::string id = add(m, srv.url("/k.bin"), 4, "sha256:" + wrong);
  Download d = settle(m, id);
  EXPECT_EQ(d.status, status::error);
  EXPECT_EQ(d.errCode, code::checksum);
  std::string right = sha256(r.body.all());
  EXPECT_EQ(d.err, "checksum mismatch: expected " + wrong + ", got " + right);
  ASSERT_TRUE(d.checksum);
  EXPECT_EQ(d.checksum->actual, right);
  EXPECT_FALSE(d.checksum->ok);
  // All bytes have arrived by now, but the file must not get its final name: the data stays in the
  // part file together with its segments.
  EXPECT_TRUE(fs::exists(d.partPath));
  EXPECT_FALSE(d.segments.empty());

  // The right one, in upper case with blanks around it, passes.
  std::string upper;
  // Hex digits are plain ASCII, so toupper is never given a negative char.
  for (char ch : right) upper.push_back(static_cast<char>(std::toupper(ch)));
  srv.add("/k2.bin", r);
  std::string id2 = add(m, srv.url("/k2.bin"), 4, "sha256: " + upper + " ");
  Download ok = settle(m, id2);
  EXPECT_EQ(ok.status, status::completed) << ok.err;
  ASSERT_TRUE(ok.checksum);
  EXPECT_TRUE(ok.checksum->ok);
}

// A Content-Length that promises more or fewer bytes than the answer carries. Over a range whose
// Content-Range names the bytes, a longer promise is harmless: the range is complete when its
// named bytes are in, and the file is right.
TEST_F(SegTest, ALyingContentLengthEndsWithItsError) {
  FaultServer srv;
  auto m = start(2);
  struct Case {
    const char* name;
    bool ranges;
    int64_t delta;
    bool completes;
  };
  // For an answer of 1048576 bytes, the first row announces 1049576 and the connection ends 1000
  // bytes short. The second announces 1047576, so the body ends 1000 bytes before the range its
  // Content-Range names.
  const Case cases[] = {
      {"longer, without ranges", false, 1000, false},
      {"shorter, with ranges", true, -1000, false},
      {"longer, with ranges", true, 1000, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/lie" + std::to_string(++n);
    Resource r;
    r.body = Body::generated(1 << 20, 5);
    r.faults.content_length_delta = c.delta;
    r.faults.ignore_range = !c.ranges;
    r.accept_ranges = c.ranges;
    srv.add(path, r);
    std::string id = add(m, srv.url(path), 4);
    Download d = settle(m, id);
    if (c.completes) {
      ASSERT_EQ(d.status, status::completed) << d.err;
      EXPECT_EQ(fileSha(finalPath(d)), sha256(r.body.all()));
      // The completing case is done here; the checks below are for the two that must fail.
      continue;
    }
    EXPECT_EQ(d.status, status::error) << d.err;
    EXPECT_EQ(d.errCode, code::network);
    EXPECT_EQ(d.err, "the connection ended early");
    EXPECT_TRUE(fs::exists(d.partPath));
  }
}

TEST_F(SegTest, ACompressedAnswerToARangeRequestIsRefused) {
  FaultServer srv;
  auto m = start(2);
  Resource r;
  // Long runs of one letter compress to very little, so the gzip answer differs greatly in length
  // from the 4 MiB it stands for.
  r.body = Body::bytes(std::string(3 << 20, 'x') + std::string(1 << 20, 'y'));
  r.etag = "\"z\"";
  r.faults.throttle = 1 << 20;
  srv.add("/z.bin", r);
  std::string id = add(m, srv.url("/z.bin"), 1);
  ASSERT_TRUE(eventually([&] { return record(m, id).done > (300 << 10); }));
  ASSERT_TRUE(m->Pause(id));
  Download before = record(m, id);
  // A premise of the test: only a download known to be resumable asks for a range on its second
  // run, and that request is the one answered with gzip.
  ASSERT_EQ(before.resumable, 1);
  Faults f;
  f.encoding = qlm::testing::Encoding::gzip;
  // Replaces the whole set of faults, so the throttle goes as well, while the body and the ETag
  // stay and the file does not count as changed.
  srv.set_faults("/z.bin", f);
  ASSERT_TRUE(m->Start(id));
  Download d = settle(m, id);
  EXPECT_EQ(d.status, status::error);
  EXPECT_EQ(d.errCode, code::proto);
  // Offsets in a gzip stream do not match offsets in the plain file, so writing such an answer at
  // the resume point would corrupt the part. It is refused with the earlier progress kept.
  EXPECT_EQ(d.err, "the server ignored the resume request");
  EXPECT_TRUE(fs::exists(d.partPath));
  ASSERT_FALSE(d.segments.empty());
  EXPECT_GE(d.done, before.segments.front().p);
}

// Without ranges every retry starts again at byte 0: only bytes past the furthest point reached
// before count as progress, so a server that always breaks at the same point runs out of retries.
TEST_F(SegTest, ABreakAtTheSamePointWithoutRangesEndsAfterTheRetries) {
  FaultServer srv;
  auto m = start(2);
  Resource r;
  r.body = Body::generated(100000, 9);
  r.accept_ranges = false;
  r.faults.ignore_range = true;
  // The first try reaches byte 1 and no later try gets past it, so none of them counts as progress
  // or restores the retries.
  r.faults.drop_after = 1;
  srv.add("/one.bin", r);
  std::string id = add(m, srv.url("/one.bin"), 4);
  Download d = settle(m, id);
  EXPECT_EQ(d.status, status::error);
  EXPECT_EQ(d.errCode, code::network);
  EXPECT_EQ(d.err, "the connection ended early");
  // One first try and two retries.
  EXPECT_EQ(srv.requests("/one.bin").size(), 3u);
}

// A server that sends the head of a playlist candidate and then nothing.
TEST_F(SegTest, ASilentPlaylistCandidateTimesOutAsAFailedProbe) {
  FaultServer srv;
  Options o;
  // start keeps this value because it is above zero, and the message checked below names the same
  // one second.
  o.idleTimeout = 1s;
  auto m = start(2, o);
  Resource r;
  r.body = Body::bytes("#EXTM3U\n#EXT-X-ENDLIST\n");
  r.content_type = "application/vnd.apple.mpegurl";
  // The headers arrive but no byte of the body does, so the engine cannot tell whether this is a
  // playlist and has to give up on the idle time.
  r.faults.stall_after = 0;
  srv.add("/live.m3u8", r);
  std::string id = add(m, srv.url("/live.m3u8"), 4);
  Download d = settle(m, id, 15s);
  EXPECT_EQ(d.status, status::error);
  EXPECT_EQ(d.errCode, code::timeout);
  EXPECT_EQ(d.err, "no data received for 1 seconds");
  // The timed-out probe is retried like other network errors: one try and two retries, each
  // waiting about one second, which fits well within the 15 seconds allowed.
  EXPECT_EQ(srv.requests("/live.m3u8").size(), 3u);
}

// Under a low limit a connection may wait longer than the idle time between two reads (many
// connections sharing a limit each wait that long); that wait is the limit's, not a stalled
// server's, and ends no connection.
TEST_F(SegTest, WaitingForTheSpeedLimitIsNotAStall) {
  FaultServer srv;
  Options o;
  o.idleTimeout = 1s;
  // With no retries, a wait wrongly taken for a stall ends the download with an error instead of
  // being hidden by a second connection.
  auto m = start(0, o);
  Resource r;
  r.body = Body::generated(8 * 1024, 21);
  r.faults.throttle = 1500;  // a little more than the limit, so the body is still coming
  srv.add("/slow.bin", r);
  ASSERT_TRUE(m->SetSpeedLimit(true, 1));  // 1 KiB/s: 2 s after each read of 2 KiB
  std::string id = add(m, srv.url("/slow.bin"), 1);
  // 8 KiB at 1 KiB/s take about eight seconds, far longer than the idle time but well within this
  // wait.
  Download d = settle(m, id, 40s);
  EXPECT_EQ(d.status, status::completed) << d.err;
  EXPECT_EQ(fileSha(d.dir + "/" + d.fileName), sha256(r.body.all()));
  EXPECT_EQ(srv.requests("/slow.bin").size(), 1u);  // the connection was never made again
}

TEST_F(SegTest, APlaylistSwitchesTheDownloadToAStream) {
  FaultServer srv;
  auto m = start(2);
  struct Case {
    std::string path, type, body;
    bool playlist;
  };
  // The rows cover the signature despite a binary type, the signature after a UTF-8 byte order
  // mark, a playlist type on a path without an extension, and a playlist name whose content is
  // something else.
  const Case cases[] = {
      {"/a.m3u8", "application/octet-stream", "#EXTM3U\n", true},
      {"/b.m3u8", "text/plain", "\xEF\xBB\xBF#EXTM3U\n", true},
      {"/c", "audio/x-mpegurl", "#EXTM3U\n#EXTINF:1,\nx.ts\n", true},
      {"/d.m3u8", "text/plain", "not a playlist at all", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Resource r;
    r.body = Body::bytes(c.body);
    r.content_type = c.type;
    srv.add(c.path, r);
    std::string id = add(m, srv.url(c.path), 4);
    Download d = settle(m, id);
    if (c.playlist) {
      // The run that switches to a stream ends a moment before the stream's own run starts.
      EXPECT_TRUE(eventually(
          [&] {
            // Stored in the outer d, so the checks after the wait use the record from the last
            // poll and not the one settle read between the two runs.
            d = record(m, id);
            return d.status == status::error && !running(m, id);
          },
          10s));
      EXPECT_EQ(d.kind, kind::hls);
      EXPECT_EQ(d.status, status::error);
      // The stream engine now reads the playlist: these name no end, like a live stream.
      EXPECT_EQ(d.errCode, code::live) << d.err;
    } else {
      // The name alone does not decide: without the signature the bytes are saved as an ordinary
      // file.
      EXPECT_EQ(d.kind, kind::http);
      ASSERT_EQ(d.status, status::completed) << d.err;
      EXPECT_EQ(qlm::testing::read_file(finalPath(d)), c.body);
    }
  }
}

TEST_F(SegTest, GenericNamesTakeThePageTitle) {
  FaultServer srv;
  auto m = start(2);
  Resource r;
  r.body = Body::bytes("hello");
  srv.add("/download.bin", r);
  // Built by hand because add has no parameter for a title.
  AddRequest a = req(srv.url("/download.bin"));
  a.dir = dlDir();
  a.start = true;
  a.title = "Holiday Report";
  auto v = m->Add(a);
  ASSERT_TRUE(v);
  Download d = settle(m, v->id);
  ASSERT_EQ(d.status, status::completed) << d.err;
  // The title replaces only the stem; the extension still comes from the URL.
  EXPECT_EQ(d.fileName, "Holiday Report.bin");
}

TEST_F(SegTest, AnEmptyFileCompletesAtOnce) {
  FaultServer srv;
  auto m = start(2);
  Resource r;
  r.body = Body::bytes("");
  srv.add("/empty.bin", r);
  std::string id = add(m, srv.url("/empty.bin"), 4);
  Download d = settle(m, id);
  ASSERT_EQ(d.status, status::completed) << d.err;
  EXPECT_EQ(d.size, 0);
  // file_size throws if the path is missing, so this also shows that an empty file was really
  // created.
  EXPECT_EQ(fs::file_size(finalPath(d)), 0u);
}

// ---- Connections -------------------------------------------------------------------------------

TEST_F(SegTest, ThirtyTwoConnectionsRunAtOnce) {
  FaultServer srv;
  auto m = start(3);
  Resource r;
  r.body = Body::generated(int64_t{96} << 20, 21);
  // An even share of 96 MiB over 32 connections is 3 MiB, which takes 24 seconds at 128 KiB/s. No
  // connection should run out of work while the test waits for the peak.
  r.faults.throttle = 128 << 10;
  srv.add("/big.bin", r);
  Settings s = *m->settings();
  s.maxConns = 32;
  ASSERT_TRUE(m->SetSettings(s));
  // Passes 0 so that the 32 just stored in the settings is the limit in force.
  std::string id = add(m, srv.url("/big.bin"), 0);
  EXPECT_TRUE(eventually([&] { return srv.peak_connections() >= 32; }, 15s))
      << "peak " << srv.peak_connections();
  EXPECT_LE(srv.peak_connections(), 32u);
  ASSERT_TRUE(m->Pause(id));
  Download d = record(m, id);
  EXPECT_EQ(d.status, status::paused);
  // The paused record must keep the split, as the next run continues from these segments.
  EXPECT_GT(d.segments.size(), 16u);
}

TEST_F(SegTest, TheFirstTurnSplitsTheLargestRangeAtItsMiddle) {
  FaultServer srv;
  auto m = start(3);
  Resource r;
  r.body = Body::generated(int64_t{100} << 20, 22);
  // Slow enough that no range finishes during the test; a worker that became free would split
  // again and send a ninth request.
  r.faults.throttle = 256 << 10;
  srv.add("/h.bin", r);
  std::string id = add(m, srv.url("/h.bin"), 8);
  ASSERT_TRUE(srv.wait_for_requests(8, 10s));
  // Leaves time for a request beyond the limit to show up before the count is taken.
  std::this_thread::sleep_for(300ms);
  auto asked = srv.requests("/h.bin");
  ASSERT_EQ(asked.size(), 8u) << "more requests than the limit";
  std::set<int64_t> starts;
  for (const auto& q : asked) {
    std::string range = q.header("Range");
    ASSERT_TRUE(range.starts_with("bytes=")) << range;
    // Skips the six characters of "bytes=", and stoll stops at the dash, so "bytes=52428800-"
    // gives 52428800.
    int64_t from = std::stoll(range.substr(6));
    // Split points lie on 4 KiB boundaries. An eighth of the file is 13107200 bytes, exactly 3200
    // such blocks, so here the alignment moves no split.
    EXPECT_EQ(from % 4096, 0) << range;
    starts.insert(from);
  }
  // Halving the largest remaining range each time: 0, 1/2, 1/4, 3/4, 1/8, ... of the file.
  EXPECT_EQ(starts.size(), 8u);
  EXPECT_TRUE(starts.count(0));
  EXPECT_TRUE(starts.count(int64_t{50} << 20));
  ASSERT_TRUE(m->Pause(id));
}

TEST_F(SegTest, ServerTimeSetsTheFinishedFilesTime) {
  FaultServer srv;
  auto m = start(2);
  Settings s = *m->settings();
  s.serverTime = true;
  ASSERT_TRUE(m->SetSettings(s));
  struct Case {
    std::string lastMod;
    bool set;
  };
  // The first three rows write the same moment in the three date forms HTTP allows, so one
  // expected value serves them all. The last is no date and must not make the download fail.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true},
      {"Sun Nov  6 08:49:37 1994", true},
      {"yesterday", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lastMod);
    std::string path = "/t" + std::to_string(++n) + ".txt";
    Resource r;
    r.body = Body::bytes("dated");
    r.last_modified = c.lastMod;
    srv.add(path, r);
    std::string id = add(m, srv.url(path), 1);
    Download d = settle(m, id);
    ASSERT_EQ(d.status, status::completed) << d.err;
    // The epoch of file_clock depends on the library, so the time is converted to the system clock
    // before its seconds are compared.
    auto t = std::chrono::file_clock::to_sys(fs::last_write_time(finalPath(d)));
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    if (c.set) {
      EXPECT_EQ(secs, 784111777);
    } else {
      // An unreadable date leaves the file with a recent time of its own.
      EXPECT_GT(secs, 1600000000);
    }
  }
}

// A third connection refused with 503 while the others receive only lowers the limit to 2, for
// the rest of the run; the download completes over the connections the server allows.
TEST_F(SegTest, RefusedExtraConnectionsLowerTheLimit) {
  FaultServer srv;
  auto m = start(3);
  Resource r;
  r.body = Body::generated(6 << 20, 23);
  // Holds back the first answer, which gives the test time to change the faults before the engine
  // opens more connections.
  r.faults.delay = 300ms;
  r.faults.throttle = 2 << 20;
  srv.add("/l.bin", r);
  std::string id = add(m, srv.url("/l.bin"), 3);
  ASSERT_TRUE(srv.wait_for_requests(1, 5s));
  Faults f;
  f.throttle = 2 << 20;
  f.reply = qlm::testing::service_unavailable("");
  // Exactly one request is refused; those after it are served, so the server itself would allow a
  // third connection again.
  f.reply_times = 1;
  srv.set_faults("/l.bin", f);
  auto refusedNow = [&] {
    int n = 0;
    // The comparison adds 1 for each answer with status 503 and 0 for the others.
    for (const auto& s : srv.served("/l.bin")) n += s.status == 503;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return refusedNow() == 1; }, 5s));
  auto it = m->get(id);
  auto conns = [&] {
    std::lock_guard lock(m->mu);
    // The run is gone once the download ends, so the pointer is tested and used under the
    // manager's mutex, and no run counts as no connections.
    return it->run ? it->run->connCount() : 0;
  };
  // The refused worker ends on its own thread; from then on the run stays at two.
  ASSERT_TRUE(eventually([&] { return conns() <= 2; }, 5s));
  int64_t most = 0;
  EXPECT_TRUE(eventually(
      [&] {
        {
          // Records the highest count seen at any poll. The inner block releases the mutex before
          // running is called.
          std::lock_guard lock(m->mu);
          if (it->run) most = std::max(most, it->run->connCount());
        }
        return !running(m, id);
      },
      20s));
  Download d = record(m, id);
  ASSERT_EQ(d.status, status::completed) << d.err;
  EXPECT_EQ(fileSha(finalPath(d)), sha256(r.body.all()));
  // The single 503 is used up, so a third connection would now succeed. Staying at two shows that
  // the engine itself keeps to the lowered limit.
  EXPECT_LE(most, 2);
  EXPECT_EQ(refusedNow(), 1);
}

TEST_F(SegTest, ALargeFileFromNginxOverManyConnections) {
  qlm::testing::TempDir site;
  std::string path = site.file("big.bin");
  {
    // The enclosing block closes the stream, so all bytes are on disk before nginx serves the file
    // and fileSha reads it.
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(42);
    // 131072 values of 8 bytes make 1 MiB, written 64 times. The fixed seed gives the same file in
    // every run.
    std::vector<uint64_t> block(1 << 17);
    for (int i = 0; i < 64; ++i) {  // 64 MiB
      for (auto& v : block) v = rng();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * 8));
    }
  }
  qlm::testing::NginxSite ns;
  ns.root = site.path();
  auto nginx = qlm::testing::start_nginx(ns);
  auto m = start(3);
  // 16 connections with full-size buffers, 32 with the smaller ones.
  for (int64_t conns : {16, 32}) {
    SCOPED_TRACE(::testing::Message() << conns << " connections");
    std::string id =
        add(m, "http://127.0.0.1:" + std::to_string(nginx->port()) + "/big.bin", conns);
    Download d = settle(m, id, 120s);
    ASSERT_EQ(d.status, status::completed) << d.err;
    // Both downloads go to the same folder, so the path is taken from each record and not assumed
    // from the URL.
    EXPECT_EQ(fileSha(finalPath(d)), fileSha(path));
    EXPECT_EQ(d.size, int64_t{64} << 20);
  }
}

}  // namespace
}  // namespace qlm::core
