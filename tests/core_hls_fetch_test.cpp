// Playlists over HTTP: fetching with the size cap, the time limit and the caller's cancellation,
// parsing the texts servers send (marks, CRLF, long lines, many pieces, big bodies), references
// after redirects, and the stream probe of an ffmpeg-made master served by nginx and by the
// fault-injecting server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "core/hls.h"
#include "core/httpsrc.h"
#include "core/manager.h"
#include "support/fault_server.h"
#include "support/manager_fixture.h"
#include "support/media.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace qlm::core {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Body;
using testing::FaultServer;
using testing::Resource;

// Each test gets its own manager, fault server and context, as gtest builds a new fixture object
// per test. Paths, settings and request logs therefore don't leak from one test to the next.
class HlsFetch : public testing::ManagerFixture {
 protected:
  // source() and the probes go through m_, so the manager has to be open before a test body
  // starts.
  void SetUp() override { m_ = open(); }
  HttpSource source(const std::string& url) {
    // Every call asks the manager for a new client, so two fetches in one test don't share one.
    // The empty arguments leave the optional parts of the source unset.
    return HttpSource(m_->newClient(), url, "", "", {}, "", "");
  }
  void serve(const std::string& path, std::string text) {
    Resource r;
    r.body = Body::bytes(std::move(text));
    r.content_type = "application/vnd.apple.mpegurl";
    srv_.add(path, std::move(r));
  }
  ProbeRequest hls(const std::string& url) {
    ProbeRequest r;
    r.url = url;
    r.kind = "hls";
    return r;
  }

  std::shared_ptr<Manager> m_;
  FaultServer srv_;
  util::Context ctx_;
};

// A finished playlist of n one-second pieces that all have the same address. Each piece takes 16
// bytes, so even 200001 of them come to about 3.2 MB. That is far below the 16 MiB body cap, so
// the piece limit is the one that refuses it.
std::string pieces(size_t n) {
  std::string s = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
  s.reserve(n * 20 + 64);
  for (size_t i = 0; i < n; ++i) s += "#EXTINF:1,\np.ts\n";
  return s + "#EXT-X-ENDLIST\n";
}

// A valid playlist of exactly n bytes: one piece, then comment lines of up to 1 MiB.
std::string sized(size_t n) {
  // These lines take 24 bytes, so n must be at least 24; for a smaller n the loop never runs and
  // the text comes out longer than asked.
  std::string s = "#EXTM3U\n#EXTINF:1,\na.ts\n";
  while (s.size() < n) {
    // The length counts the "#" and the line feed. At 1 MiB a line stays under the 4 MiB line
    // limit, so only the size of the whole body is under test. For 16 MiB the loop writes 15 full
    // lines and a last one of 1048552 bytes.
    size_t line = std::min<size_t>(1 << 20, n - s.size());
    // A comment line needs two bytes, "#" and the line feed. When a single byte is left, a bare
    // line feed fills it, and line - 2 can't wrap around.
    if (line < 2) {
      s.append(line, '\n');
      break;
    }
    s += "#";
    s.append(line - 2, 'c');
    s += "\n";
  }
  return s;
}

TEST_F(HlsFetch, TextsServersSend) {
  const std::string line4M(kMaxPlaylistLine - 1, 'x');  // "#" and these: exactly 4 MiB
  struct Case {
    const char* name;
    std::string body;
    std::string err;  // empty: a media playlist with `segs` pieces
    size_t segs = 0;
  };
  const Case cases[] = {
      {"byte-order mark and CRLF",
       "\xEF\xBB\xBF#EXTM3U\r\n#EXTINF:2.5,\r\na.ts\r\n#EXT-X-ENDLIST\r\n", "", 1},
      {"a line of 4 MiB", "#EXTM3U\n#" + line4M + "\n#EXTINF:1,\na.ts\n", "", 1},
      {"a line over 4 MiB", "#EXTM3U\n#" + line4M + "x\n#EXTINF:1,\na.ts\n",
       "a playlist line is longer than 4 MiB"},
      {"200000 pieces", pieces(200000), "", 200000},
      {"200001 pieces", pieces(200001), "the playlist is too long"},
      {"a body of 16 MiB", sized(kMaxPlaylistBytes), "", 1},
      {"a body of 16 MiB and one byte", sized(kMaxPlaylistBytes + 1),
       "the playlist is unreasonably large"},
      {"a web page", "<!doctype html><title>x</title>\n", "not an HLS playlist"},
      {"an empty body", "", "not an HLS playlist"},
  };
  // The two size cases sit on either side of the cap, so a builder that is off by one byte would
  // make them prove nothing.
  ASSERT_EQ(sized(kMaxPlaylistBytes).size(), kMaxPlaylistBytes);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory per case keeps the bodies apart on the server and makes the expected piece
    // address differ from case to case.
    std::string path = "/t" + std::to_string(n++) + "/list.m3u8";
    serve(path, c.body);
    auto r = fetchPlaylist(ctx_, source(srv_.url(path)), srv_.url(path));
    // Refusals of the content are fatal and carry the code "proto", whether the size cap, the line
    // limit or the parser made them.
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().msg, c.err);
      EXPECT_EQ(r.error().code, "proto");
      EXPECT_TRUE(r.error().fatal);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    ASSERT_TRUE(r->media.has_value());
    EXPECT_EQ(r->media->segs.size(), c.segs);
    // Keeps the closing slash: "/t3/list.m3u8" gives "/t3/", so the first of the 200000 pieces is
    // expected at "/t3/p.ts".
    std::string dir = path.substr(0, path.rfind('/') + 1);
    // The texts with one piece name it a.ts, while pieces() names all of its own p.ts, so the
    // count tells which name to expect.
    EXPECT_EQ(r->media->segs.front().url, srv_.url(dir + (c.segs > 1 ? "p.ts" : "a.ts")));
    EXPECT_EQ(r->finalURL, srv_.url(path));
  }
}

TEST_F(HlsFetch, ReferencesResolveAgainstTheFinalAddress) {
  serve("/new/deep/list.m3u8",
        "#EXTM3U\n#EXTINF:1,\nseg1.ts\n#EXTINF:2,\n../up.ts\n#EXTINF:3,\n/abs.ts\n");
  srv_.add_redirect("/old/list.m3u8", 302, "/new/deep/list.m3u8");
  // The source is given the old address, yet the references must resolve under /new/deep/. Taking
  // the requested address as the base would give /old/seg1.ts instead.
  auto r = fetchPlaylist(ctx_, source(srv_.url("/old/list.m3u8")), srv_.url("/old/list.m3u8"));
  ASSERT_TRUE(r.has_value()) << r.error().msg;
  EXPECT_EQ(r->finalURL, srv_.url("/new/deep/list.m3u8"));
  ASSERT_EQ(r->media->segs.size(), 3u);
  EXPECT_EQ(r->media->segs[0].url, srv_.url("/new/deep/seg1.ts"));
  EXPECT_EQ(r->media->segs[1].url, srv_.url("/new/up.ts"));
  EXPECT_EQ(r->media->segs[2].url, srv_.url("/abs.ts"));

  // A live playlist probes as one stream at the address finally answered.
  auto p = m_->Probe(ctx_, hls(srv_.url("/old/list.m3u8")));
  ASSERT_TRUE(p.has_value()) << p.error().msg;
  EXPECT_EQ(p->kind, "hls");
  EXPECT_TRUE(p->live);
  // The sum of the three pieces, 1 + 2 + 3. The text has no end tag, which is why the same probe
  // also reports it as live.
  EXPECT_DOUBLE_EQ(p->duration, 6);
  ASSERT_EQ(p->variants.size(), 1u);
  EXPECT_EQ(p->variants[0].url, srv_.url("/new/deep/list.m3u8"));
  EXPECT_EQ(p->variants[0].label, "stream");
}

TEST_F(HlsFetch, StallsAndCancellation) {
  Resource r;
  r.body = Body::bytes(pieces(50));
  // The server stops partway through the 847-byte body, so neither fetch below can finish by
  // itself.
  r.faults.stall_after = 20;
  srv_.add("/stall.m3u8", r);
  const std::string url = srv_.url("/stall.m3u8");

  // The fetch's own limit is a transfer failure like any other, never a cancellation.
  auto start = std::chrono::steady_clock::now();
  // fetchText is called directly because it takes the time limit as an argument, which lets the
  // test use 300 ms.
  auto limited = fetchText(ctx_, source(url), url, kMaxPlaylistBytes, 300ms);
  // The bound is far above the limit on purpose: it catches a fetch that hangs without failing on
  // a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(limited.has_value());
  EXPECT_NE(limited.error().code, "canceled");
  EXPECT_NE(limited.error().code, "");

  // The caller going away is the cancelled error.
  util::Context caller;
  // The lambda holds a copy of the context, so this works only because copies share one cancelled
  // state. The delay lets the fetch get under way first, and the jthread joins on leaving the
  // test, even when an ASSERT returns early.
  std::jthread stopper([caller] {
    std::this_thread::sleep_for(200ms);
    caller.cancel();
  });
  start = std::chrono::steady_clock::now();
  auto gone = fetchPlaylist(caller, source(url), url);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, "canceled");
  EXPECT_EQ(gone.error().msg, "canceled");
  // Unlike a refused playlist, a cancelled fetch is not marked fatal.
  EXPECT_FALSE(gone.error().fatal);
}

TEST_F(HlsFetch, ProbeRequestsAndRefusals) {
  serve("/p.m3u8", "#EXTM3U\n#EXTINF:4,\na.ts\n#EXT-X-ENDLIST\n");
  // The blanks around the address are deliberate: the probe has to trim them before it checks and
  // requests the address.
  ProbeRequest req = hls("  " + srv_.url("/p.m3u8") + " ");
  req.referer = "http://127.0.0.1/page";
  req.userAgent = "Agent/1";
  req.cookie = "sid=1";
  auto p = m_->Probe(ctx_, req);
  ASSERT_TRUE(p.has_value()) << p.error().msg;
  EXPECT_FALSE(p->live);
  auto asked = srv_.requests("/p.m3u8");
  // One probe of a media playlist costs exactly one request. The piece it lists is not fetched.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("Referer"), "http://127.0.0.1/page");
  EXPECT_EQ(asked[0].header("User-Agent"), "Agent/1");
  EXPECT_EQ(asked[0].header("Cookie"), "sid=1");

  // Without a user agent of its own the settings' one goes.
  Settings set = *m_->settings();
  set.userAgent = "Settings/2";
  ASSERT_TRUE(m_->SetSettings(set).has_value());
  ASSERT_TRUE(m_->Probe(ctx_, hls(srv_.url("/p.m3u8"))).has_value());
  asked = srv_.requests("/p.m3u8");
  // The request log keeps growing, so the second probe is at index 1.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].header("User-Agent"), "Settings/2");
  // The cookie belonged to the first request alone and must not be carried over to a later probe.
  EXPECT_FALSE(asked[1].has("Cookie"));

  struct Case {
    std::string url, kind, err;
  };
  // The last two rows use an address that was probed successfully above, so only the kind can
  // cause the refusal.
  const Case cases[] = {
      {"ftp://127.0.0.1/a.m3u8", "hls", "the address is not valid"},
      {"http:///a.m3u8", "hls", "the address is not valid"},
      {"just words", "hls", "the address is not valid"},
      {"", "hls", "the address is not valid"},
      {srv_.url("/p.m3u8"), "dash", "unknown kind"},
      {srv_.url("/p.m3u8"), "", "unknown kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.kind);
    ProbeRequest r = hls(c.url);
    r.kind = c.kind;
    auto bad = m_->Probe(ctx_, r);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().msg, c.err);
    // An empty code sets a refused request apart from a failed transfer, which carries one, as the
    // check after this loop shows.
    EXPECT_EQ(bad.error().code, "");
  }
  // A failed fetch is a transfer error with its code.
  auto missing = m_->Probe(ctx_, hls(srv_.url("/none.m3u8")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().code, "");
}

// The master of an ffmpeg-made stream: two picture variants sharing one sound rendition.
void expectFfmpegMaster(const ProbeResult& p, const std::string& dirUrl) {
  EXPECT_EQ(p.kind, "hls");
  EXPECT_FALSE(p.live);
  ASSERT_EQ(p.variants.size(), 2u);
  // Variants come tallest first, and as the two heights differ, the labels need no bit rate.
  EXPECT_EQ(p.variants[0].url, dirUrl + "v0.m3u8");
  EXPECT_EQ(p.variants[0].label, "180p");
  EXPECT_EQ(p.variants[0].width, 320);
  EXPECT_EQ(p.variants[0].height, 180);
  EXPECT_EQ(p.variants[1].url, dirUrl + "v1.m3u8");
  EXPECT_EQ(p.variants[1].label, "90p");
  EXPECT_EQ(p.variants[1].height, 90);
  for (const auto& v : p.variants) {
    EXPECT_GT(v.bandwidth, 0);
    EXPECT_EQ(v.audioUrl, dirUrl + "v2.m3u8");
  }
  // The sound address is checked in the JSON form too, since that conversion is separate code that
  // could drop the field.
  auto j = bj::value_from(p).as_object();
  EXPECT_EQ(j.at("variants").as_array()[0].as_object().at("audioUrl").as_string(),
            dirUrl + "v2.m3u8");
}

TEST_F(HlsFetch, ProbeOfAnFfmpegMaster) {
  // The stream goes into a subfolder of the site root, so nginx serves it under /show/ and
  // relative references have a directory to resolve in.
  std::string site = tmp_.file("site");
  auto stream = testing::make_hls(site + "/show", testing::HlsSpec{});
  ASSERT_EQ(stream.entry, "master.m3u8");

  auto nginx = testing::start_nginx(testing::NginxSite{site, std::nullopt, ""});
  std::string dirUrl = "http://127.0.0.1:" + std::to_string(nginx->port()) + "/show/";
  auto p = m_->Probe(ctx_, hls(dirUrl + "master.m3u8"));
  ASSERT_TRUE(p.has_value()) << p.error().msg;
  // Prints the master's text with any failure below, since ffmpeg wrote it and the test source
  // doesn't show it.
  SCOPED_TRACE(testing::read_file(site + "/show/master.m3u8"));
  expectFfmpegMaster(*p, dirUrl);

  // Each variant and the sound rendition are complete media playlists of one-second pieces.
  for (const auto& name : stream.media) {
    auto media = fetchPlaylist(ctx_, source(dirUrl + name), dirUrl + name);
    ASSERT_TRUE(media.has_value()) << name << ": " << media.error().msg;
    ASSERT_TRUE(media->media.has_value()) << name;
    EXPECT_TRUE(media->media->endList);
    EXPECT_GE(media->media->segs.size(), 3u) << name;
    // The tolerance allows for piece durations that don't add up to exactly four seconds.
    EXPECT_NEAR(media->media->total, 4, 0.5) << name;
    EXPECT_TRUE(media->media->segs[0].url.starts_with(dirUrl)) << media->media->segs[0].url;
  }

  // The same master from the fault-injecting server, reached through a redirect.
  serve("/cdn/show/master.m3u8", testing::read_file(site + "/show/master.m3u8"));
  srv_.add_redirect("/watch", 302, "/cdn/show/master.m3u8");
  auto q = m_->Probe(ctx_, hls(srv_.url("/watch")));
  ASSERT_TRUE(q.has_value()) << q.error().msg;
  // The directory is the one behind the redirect; /watch must not appear in any variant address.
  expectFfmpegMaster(*q, srv_.url("/cdn/show/"));
}

}  // namespace
}  // namespace qlm::core
