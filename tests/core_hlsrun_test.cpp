// The stream engine through the manager against real peers: streams made by ffmpeg and served by
// the fault-injecting server and nginx, every fault with its code, fatal mark and what stays on
// disk, the number of parallel piece fetches, the credentials that stay with their own site, and
// the switch of an http download to a stream.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/hls_runner.h"
#include "core/manager.h"
#include "support/fault_server.h"
#include "support/manager_fixture.h"
#include "support/media.h"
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
using qlm::testing::HlsSpec;
using qlm::testing::read_file;
using qlm::testing::Resource;

// The test program runs in a mount namespace of its own, made while it is still one thread, so
// that the small tmpfs it mounts for the full-disk case is seen by nothing else.
const bool privateMounts = [] {
  // The second call stops mounts from spreading between this namespace and the one it was copied
  // from. Without the needed privilege the value is false; FullDiskIsFatal checks it before it
  // mounts anything.
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

// Streams shared by the tests of this program, each made on first use and removed at exit.
class Streams {
 public:
  const std::string key = "0123456789abcdef";

  // A name is recorded after its stream has been made, so a failed attempt is not remembered as
  // done. The returned reference stays good while other streams are added, because a std::map does
  // not move its elements.
  const std::string& get(const std::string& name) {
    auto found = made_.find(name);
    if (found != made_.end()) return found->second;
    std::string d = dir_.file(name);
    HlsSpec single;
    single.form = HlsSpec::Form::single;
    single.seconds = 4;
    if (name == "single") {
      qlm::testing::make_hls(d, single);
    } else if (name == "master") {
      HlsSpec master;
      master.seconds = 3;
      // The key address is absolute, so this stream must be served under the prefix "master". The
      // "aes" stream below is tied to its prefix in the same way.
      master.keyURI = "/master/key.bin";
      qlm::testing::make_hls(d, master);
    } else if (name == "aes") {
      qlm::testing::make_hls(d, single);
      qlm::testing::encrypt_with_sequence_iv(d, "index.m3u8", key, "/aes/key.bin");
      // The server hands out the same 16 bytes that encrypted the pieces.
      std::ofstream(fs::path(d) / "key.bin", std::ios::binary) << key;
    } else if (name == "ranges") {
      HlsSpec ranges = single;
      ranges.singleFile = true;
      qlm::testing::make_hls(d, ranges);
      // Without offsets, each range has to start where the one before it ended, which the reader
      // of the playlist must work out.
      qlm::testing::drop_byterange_offsets(d + "/index.m3u8");
    } else if (name == "fmp4") {
      HlsSpec fmp4 = single;
      fmp4.fmp4 = true;
      fmp4.singleFile = true;
      qlm::testing::make_hls(d, fmp4);
    } else if (name == "adts") {
      HlsSpec adts;
      adts.form = HlsSpec::Form::adts;
      adts.seconds = 3;
      qlm::testing::make_hls(d, adts);
    } else {
      // A misspelt name fails here instead of giving an empty folder.
      throw std::invalid_argument("no such test stream: " + name);
    }
    // The assignment yields the element inside the map, so the reference returned does not point
    // to the local string.
    return made_[name] = d;
  }

 private:
  qlm::testing::TempDir dir_;
  std::map<std::string, std::string> made_;
};

Streams& streams() {
  // Built on the first call, so a run of tests that use no stream makes none.
  static Streams s;
  return s;
}

std::string contentTypeOf(const std::string& name) {
  if (name.ends_with(".m3u8")) return "application/vnd.apple.mpegurl";
  if (name.ends_with(".ts")) return "video/mp2t";
  return "application/octet-stream";
}

// Every file of the folder at /<prefix>/<name>.
void serve(FaultServer& srv, const std::string& dir, const std::string& prefix) {
  // Subfolders are passed over and the contents are read now; files changed in the folder
  // afterwards do not reach the server.
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    Resource r;
    r.body = Body::bytes(read_file(e.path().string()));
    r.content_type = contentTypeOf(e.path().filename().string());
    srv.add("/" + prefix + "/" + e.path().filename().string(), r);
  }
}

// The piece files a playlist names, in order.
std::vector<std::string> piecesOf(const std::string& playlist) {
  std::vector<std::string> out;
  std::ifstream in(playlist);
  for (std::string line; std::getline(in, line);) {
    // Tags and comments start with '#'; what is left is one address per line, in playing order.
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

class HlsRunTest : public qlm::testing::ManagerFixture {
 protected:
  std::shared_ptr<Manager> start(int64_t maxRetries = 2, bool autoRetry = false,
                                 std::function<void(Settings&)> more = {}, Options o = {}) {
    // Short times let the failing cases end quickly. The idle time-out of 1.5 s is the one that
    // ends the stalled piece in DroppedAndStalledPiecesAreFetchedAgainWhole.
    o.retryBase = 10ms;
    o.connectTimeout = 3s;
    o.idleTimeout = 1500ms;
    auto m = open(o);
    Settings s = *m->settings();
    s.maxRetries = maxRetries;
    s.autoRetry = autoRetry;
    // The caller's changes come last, so they can override the retry settings made above.
    if (more) more(s);
    EXPECT_TRUE(m->SetSettings(s));
    return m;
  }
  std::string dlDir() const { return tmp_.file("dl"); }

  std::string add(const std::shared_ptr<Manager>& m, const std::string& url,
                  std::function<void(AddRequest&)> shape = {}) {
    AddRequest r = qlm::testing::req(url);
    r.dir = dlDir();
    r.kind = "hls";
    r.start = true;
    // shape runs after the defaults and can change any of them, such as the folder in
    // FullDiskIsFatal or the start in StreamsEndAsTheFileTheirContentGives. If adding fails, the
    // test is marked as failed and the id is empty.
    if (shape) shape(r);
    auto v = m->Add(r);
    EXPECT_TRUE(v) << (v ? "" : v.error().msg);
    return v ? v->id : "";
  }
  Download settle(const std::shared_ptr<Manager>& m, const std::string& id,
                  std::chrono::milliseconds within = 60s) {
    // Not running and not about to run again (an http download that becomes a stream ends one
    // run a moment before the next starts).
    EXPECT_TRUE(eventually(
        [&] {
          std::string st = record(m, id).status;
          return !running(m, id) && st != status::connecting && st != status::downloading &&
                 st != status::finishing;
        },
        within))
        << "still running";
    // After a time-out the record is returned all the same, so the caller's checks can show the
    // state the download was stuck in.
    return record(m, id);
  }
  std::shared_ptr<hls_detail::HLSRunner> runnerOf(const std::shared_ptr<Manager>& m,
                                                  const std::string& id) {
    // The run is read under the manager's lock because it can be replaced at any moment. The
    // result is null when there is no run or when it is of another kind. The shared pointer keeps
    // the runner readable after its run has ended.
    auto it = m->get(id);
    std::lock_guard lock(m->mu);
    return std::dynamic_pointer_cast<hls_detail::HLSRunner>(it->run);
  }
  void withoutFfmpeg() {
    // With an empty folder as the whole PATH no program is found by name. Streams made by ffmpeg
    // must therefore exist before this is called.
    fs::create_directories(tmp_.file("emptybin"));
    env_.set("PATH", tmp_.file("emptybin"));
  }
};

// ---- Streams that complete ---------------------------------------------------------------------

TEST_F(HlsRunTest, StreamsEndAsTheFileTheirContentGives) {
  // All the streams sit on one server and one manager runs them in turn, so the request counts at
  // the end cover the whole table.
  Streams& st = streams();
  FaultServer srv;
  serve(srv, st.get("single"), "single");
  serve(srv, st.get("master"), "master");
  serve(srv, st.get("aes"), "aes");
  serve(srv, st.get("ranges"), "ranges");
  serve(srv, st.get("fmp4"), "fmp4");
  serve(srv, st.get("adts"), "adts");
  struct Case {
    const char* name;
    std::string path;
    bool toMp4;
    std::string ext;
    std::vector<std::string> streams;
    double seconds;
  };
  // Two separate tracks need a container, so the master ends as .mp4 even without the remux. The
  // fMP4 stream is .mp4 already. ADTS sound stays .aac although the remux is asked for; a plain
  // MPEG-TS track follows the setting.
  const std::vector<Case> cases = {
      {"one MPEG-TS track", "/single/index.m3u8", false, ".ts", {"video:h264", "audio:aac"}, 4},
      {"one MPEG-TS track remuxed",
       "/single/index.m3u8",
       true,
       ".mp4",
       {"video:h264", "audio:aac"},
       4},
      {"encrypted master with separate sound",
       "/master/master.m3u8",
       false,
       ".mp4",
       {"video:h264", "audio:aac"},
       3},
      {"IV from the sequence number",
       "/aes/index.m3u8",
       false,
       ".ts",
       {"video:h264", "audio:aac"},
       4},
      {"byte ranges that follow each other",
       "/ranges/index.m3u8",
       true,
       ".mp4",
       {"video:h264", "audio:aac"},
       4},
      {"fMP4 with its init section",
       "/fmp4/index.m3u8",
       false,
       ".mp4",
       {"video:h264", "audio:aac"},
       4},
      {"ADTS sound is never remuxed", "/adts/index.m3u8", true, ".aac", {"audio:aac"}, 3},
  };
  auto m = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = add(m, srv.url(c.path), [&](AddRequest& r) {
      // The name contains a dot that starts no extension, and its .mp4 must give way to the ending
      // the content calls for.
      r.fileName = std::string("Lecture 3. ") + c.name + ".mp4";
      // The start is held back so that toMp4 can be set on the item before its first run reads it.
      r.start = false;
    });
    auto it = m->get(id);
    m->update(*it, [&](Item& i) { i.d.hls->toMp4 = c.toMp4; });
    ASSERT_TRUE(m->Start(id));
    Download d = settle(m, id);
    ASSERT_EQ(d.status, status::completed) << d.err;
    EXPECT_EQ(d.fileName, std::string("Lecture 3. ") + c.name + c.ext);
    std::string out = d.dir + "/" + d.fileName;
    EXPECT_EQ(d.size, static_cast<int64_t>(fs::file_size(out)));
    auto info = qlm::testing::ffprobe(out);
    EXPECT_EQ(info.streams, c.streams);
    // Pieces are cut at frame bounds, so the length is compared with some slack.
    EXPECT_NEAR(info.duration, c.seconds, 0.2);
    EXPECT_FALSE(fs::exists(d.dir + "/" + std::string("Lecture 3. ") + c.name + ".mp4.qlmpart.d"));
  }
  // The init section of the fMP4 stream is one range of its file, asked for once.
  int inits = 0;
  for (const auto& r : srv.requests("/fmp4/index.m4s")) {
    // Only the init section starts at byte 0 of the single file; the pieces are ranges further on
    // and are not counted.
    inits += r.header("Range").starts_with("bytes=0-") ? 1 : 0;
  }
  EXPECT_EQ(inits, 1);
  // Every key is fetched once per run, however many pieces it encrypts.
  EXPECT_EQ(srv.requests("/aes/key.bin").size(), 1u);
}

TEST_F(HlsRunTest, EncryptedTrackIsItsPiecesDecryptedInOrder) {
  Streams& st = streams();
  FaultServer srv;
  serve(srv, st.get("aes"), "aes");
  // Turning the remux off leaves the joined bytes untouched, so they can be compared with what the
  // openssl program makes of the same pieces.
  auto m = start(0, false, [](Settings& s) { s.hlsToMp4 = false; });
  std::string id = add(m, srv.url("/aes/index.m3u8"));
  Download d = settle(m, id);
  ASSERT_EQ(d.status, status::completed) << d.err;
  std::string want;
  int64_t seq = 0;
  for (const auto& p : piecesOf(st.get("aes") + "/index.m3u8")) {
    char iv[33];
    // With no IV in the playlist, the IV is the piece's sequence number as a 128-bit big-endian
    // value. Written as 32 hex digits, piece 10 gives thirty zeros and "0a". The array has one
    // more place for the closing zero.
    std::snprintf(iv, sizeof iv, "%032llx", static_cast<unsigned long long>(seq++));
    std::string plain = tmp_.file("plain");
    auto r = qlm::testing::run_program("openssl",
                                       {"enc", "-d", "-aes-128-cbc", "-K", util::hex_encode(st.key),
                                        "-iv", iv, "-in", st.get("aes") + "/" + p, "-out", plain},
                                       10s);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    want += read_file(plain);
  }
  // No file name or title was given, so the name is made from the host.
  EXPECT_EQ(d.fileName, "127.0.0.1 video.ts");
  EXPECT_TRUE(read_file(d.dir + "/" + d.fileName) == want) << "the joined bytes differ";
}

// ---- Faults ------------------------------------------------------------------------------------

// Piece k of the plain streams: no length a multiple of the cipher's block.
Body pieceBody(int k) { return Body::generated(20001 + k, static_cast<uint64_t>(k) + 1); }

// A plain stream of n pieces of generated bytes at /f/; piece k at /f/p<k>.ts.
void addPlainStream(FaultServer& srv, int n, const std::string& extra = "",
                    const std::string& keyTag = "", bool end = true) {
  // keyTag stands once at the top and so covers every piece after it, while extra is repeated
  // before each piece. With end set to false the closing tag is missing, which makes the playlist
  // look like a live stream.
  std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n" + keyTag;
  for (int k = 0; k < n; ++k) {
    text += extra;
    text += "#EXTINF:1.0,\np" + std::to_string(k) + ".ts\n";
    Resource r;
    r.body = pieceBody(k);
    srv.add("/f/p" + std::to_string(k) + ".ts", r);
  }
  if (end) text += "#EXT-X-ENDLIST\n";
  Resource pl;
  pl.body = Body::bytes(text);
  pl.content_type = "application/vnd.apple.mpegurl";
  srv.add("/f/index.m3u8", pl);
}

std::string aesEncrypt(const std::string& key, const std::string& iv, const std::string& plain) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  // The padding adds at most one block: the 20001 bytes of piece 0 become 20016.
  std::string out(plain.size() + 32, '\0');
  int n = 0, f = 0;
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n, &f);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n + f));
  return out;
}

// Each case has a server of its own whose setup breaks one thing. The automatic retry is switched
// on so that the record shows whether an error is fatal: a download that may be tried again has a
// time in retryAt, a fatal one has 0.
TEST_F(HlsRunTest, FaultsEndTheRunWithTheirCodeAndKeepStoredPieces) {
  const std::string key = "fixed-test-key-1", wrong = "another-key-0002";
  const std::string iv(16, '\0');
  struct Case {
    const char* name;
    std::function<void(FaultServer&)> setup;
    std::string code;
    std::string msg;   // a part of the message
    bool fatal;        // for the download: no automatic retry
    int64_t requests;  // of /f/p2.ts; -1: not checked
  };
  // Two retries after the first attempt make three requests for a piece that keeps failing.
  const int64_t maxRetries = 2;
  const std::vector<Case> cases = {
      {"a piece that answers 500 every time",
       [](FaultServer& s) {
         // A 500 may pass, so the piece is asked for again until the retries are used up. The 404
         // in the next case ends the run after one request, yet leaves the download open to a
         // later retry.
         addPlainStream(s, 4);
         Faults f;
         f.reply = qlm::testing::Reply{500, {}, "no"};
         s.set_faults("/f/p2.ts", f);
       },
       "http", "(HTTP 500)", false, maxRetries + 1},
      {"a piece that answers 404",
       [](FaultServer& s) {
         addPlainStream(s, 4);
         Faults f;
         f.reply = qlm::testing::Reply{404, {}, "no"};
         s.set_faults("/f/p2.ts", f);
       },
       "gone", "HTTP 404", false, 1},
      {"a key that answers 404",
       [&](FaultServer& s) {
         addPlainStream(s, 4, "", "#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n");
         Resource k;
         k.body = Body::bytes(key);
         k.faults.reply = qlm::testing::Reply{404, {}, "no"};
         s.add("/f/k.bin", k);
       },
       "gone", "HTTP 404", false, -1},
      {"a key of 32 bytes",
       [&](FaultServer& s) {
         addPlainStream(s, 4, "", "#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n");
         Resource k;
         // Twice 16 bytes is no AES-128 key. The run ends before a piece is asked for, and the
         // error is fatal.
         k.body = Body::bytes(key + key);
         s.add("/f/k.bin", k);
       },
       "drm", "the key of this video is not available (protected content)", true, 0},
      {"a wrong key",
       [&](FaultServer& s) {
         addPlainStream(s, 4, "", "#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\",IV=0x0\n");
         for (int k = 0; k < 4; ++k) {
           std::string path = "/f/p" + std::to_string(k) + ".ts";
           Resource r;
           r.body = Body::bytes(aesEncrypt(key, iv, pieceBody(k).all()));
           // Adding the same path again replaces the plain piece. These pieces are well encrypted,
           // so the key served below is what makes the decryption fail.
           s.add(path, r);
         }
         Resource k;
         k.body = Body::bytes(wrong);
         s.add("/f/k.bin", k);
       },
       "proto", "a piece could not be decrypted: wrong key or damaged data", false, maxRetries + 1},
      {"an encrypted piece not on a block",
       [&](FaultServer& s) {
         // The pieces stay plain although the playlist calls them encrypted. Their lengths, 20001
         // to 20004, leave 1 to 4 bytes over after the last block.
         addPlainStream(s, 4, "", "#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n");
         Resource k;
         k.body = Body::bytes(key);
         s.add("/f/k.bin", k);
       },
       "proto", "the data does not end on a block", false, -1},
      {"a ranged piece at offset 1000 answered whole",
       [](FaultServer& s) {
         Resource one;
         one.body = Body::generated(9000, 7);
         // The first range starts at 0 and can be cut from a whole answer; the second starts at
         // 1000 and cannot.
         one.faults.ignore_range = true;
         one.accept_ranges = false;
         s.add("/f/all.ts", one);
         Resource pl;
         pl.body = Body::bytes(
             "#EXTM3U\n#EXTINF:1,\n#EXT-X-BYTERANGE:1000@0\nall.ts\n#EXTINF:1,\n"
             "#EXT-X-BYTERANGE:1000@1000\nall.ts\n#EXT-X-ENDLIST\n");
         s.add("/f/index.m3u8", pl);
       },
       "proto", "the server ignores the byte ranges this stream needs", false, -1},
      {"a byte range that ends past any number",
       [](FaultServer& s) {
         // Offset and length are both the largest 64-bit number, so adding them would overflow.
         // The playlist must be refused with an error instead of a range that has wrapped round.
         Resource one;
         one.body = Body::generated(9000, 7);
         s.add("/f/all.ts", one);
         Resource pl;
         pl.body = Body::bytes(
             "#EXTM3U\n#EXTINF:1,\n#EXT-X-BYTERANGE:9223372036854775807@9223372036854775807\n"
             "all.ts\n#EXT-X-ENDLIST\n");
         s.add("/f/index.m3u8", pl);
       },
       "proto", "the playlist gives a byte range that cannot be read", false, -1},
      {"a playlist without its end tag",
       [](FaultServer& s) { addPlainStream(s, 4, "", "", false); }, "live",
       "this is a live stream; recording live streams is not supported yet", true, 0},
      {"SAMPLE-AES",
       [](FaultServer& s) {
         // The method is refused from the playlist alone, so no piece is requested.
         addPlainStream(s, 4, "", "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k.bin\"\n");
       },
       "drm", "this video is protected (DRM) and cannot be downloaded", true, 0},
      {"a playlist without pieces",
       [](FaultServer& s) {
         Resource pl;
         pl.body = Body::bytes("#EXTM3U\n#EXT-X-ENDLIST\n");
         s.add("/f/index.m3u8", pl);
       },
       "proto", "the playlist lists no video pieces", true, 0},
  };
  auto m = start(maxRetries, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer srv;
    c.setup(srv);
    std::string id = add(m, srv.url("/f/index.m3u8"));
    Download d = settle(m, id);
    EXPECT_EQ(d.status, status::error);
    EXPECT_EQ(d.errCode, c.code);
    EXPECT_NE(d.err.find(c.msg), std::string::npos) << d.err;
    // Zero means that no further run is planned.
    EXPECT_EQ(d.retryAt == 0, c.fatal) << "retry at " << d.retryAt;
    if (c.requests >= 0) {
      EXPECT_EQ(static_cast<int64_t>(srv.requests("/f/p2.ts").size()), c.requests);
    }
    std::string work = d.partPath + ".d";
    // A stream refused early may have no working folder. Where there is one, no half-received
    // piece may stay behind under its temporary name.
    if (fs::exists(work)) {
      for (const auto& e : fs::recursive_directory_iterator(work)) {
        EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
      }
    }
    // The download is removed before its server goes away, so a planned retry cannot start during
    // the next case.
    ASSERT_TRUE(m->Remove(id, true));
  }
}

TEST_F(HlsRunTest, StoredPiecesSurviveAFailedRunAndTheNextRunFinishes) {
  FaultServer srv;
  addPlainStream(srv, 6);
  Faults f;
  f.reply = qlm::testing::Reply{500, {}, "no"};
  srv.set_faults("/f/p4.ts", f);
  auto m = start(1);
  // A single connection takes the pieces in order, so 0 to 3 are certain to be stored before piece
  // 4 fails.
  std::string id = add(m, srv.url("/f/index.m3u8"), [](AddRequest& r) { r.maxConns = 1; });
  Download d = settle(m, id);
  ASSERT_EQ(d.status, status::error);
  for (int k = 0; k < 4; ++k) {
    EXPECT_TRUE(fs::exists(d.partPath + ".d/v/" + segFileName(k))) << k;
  }
  srv.set_faults("/f/p4.ts", Faults{});
  // With the counters cleared, any request for pieces 0 to 3 belongs to the second run and would
  // mean that stored pieces were fetched again.
  srv.reset_counters();
  ASSERT_TRUE(m->Start(id));
  d = settle(m, id);
  ASSERT_EQ(d.status, status::completed) << d.err;
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(srv.requests("/f/p" + std::to_string(k) + ".ts").empty());
  std::string want;
  for (int k = 0; k < 6; ++k) want += pieceBody(k).all();
  EXPECT_TRUE(read_file(d.dir + "/" + d.fileName) == want);
}

TEST_F(HlsRunTest, DroppedAndStalledPiecesAreFetchedAgainWhole) {
  FaultServer srv;
  addPlainStream(srv, 4);
  Faults drop;
  drop.drop_after = 5000;
  // Two broken answers and one good one make the three requests counted below, within the three
  // retries allowed.
  drop.drop_times = 2;
  srv.set_faults("/f/p1.ts", drop);
  Faults stall;
  stall.stall_after = 3000;
  srv.set_faults("/f/p2.ts", stall);
  auto m = start(3);
  std::string id = add(m, srv.url("/f/index.m3u8"));
  // The stall holds until the idle time-out ends the attempt; the next attempt gets it whole.
  ASSERT_TRUE(srv.wait_for_requests(1, 5s));
  // The stall may be lifted only after the first request has met it. Lifted earlier it would not
  // be tested, and lifted after the idle time-out it could catch the second attempt too.
  ASSERT_TRUE(eventually([&] { return !srv.requests("/f/p2.ts").empty(); }, 5s));
  srv.set_faults("/f/p2.ts", Faults{});
  Download d = settle(m, id);
  ASSERT_EQ(d.status, status::completed) << d.err;
  EXPECT_EQ(srv.requests("/f/p1.ts").size(), 3u);
  EXPECT_EQ(srv.requests("/f/p2.ts").size(), 2u);
  std::string want;
  for (int k = 0; k < 4; ++k) want += pieceBody(k).all();
  // The comparison shows that the bytes received before a break are not kept in front of the new
  // attempt's data.
  EXPECT_TRUE(read_file(d.dir + "/" + d.fileName) == want);
}

TEST_F(HlsRunTest, SeparateSoundWithoutFfmpegCreatesNothing) {
  Streams& st = streams();
  FaultServer srv;
  serve(srv, st.get("master"), "master");
  // This comes after the stream has been made, because making it needs ffmpeg.
  withoutFfmpeg();
  auto m = start();
  std::string id = add(m, srv.url("/master/master.m3u8"));
  Download d = settle(m, id);
  EXPECT_EQ(d.errCode, "tool");
  EXPECT_EQ(d.err,
            "this video keeps picture and sound apart; ffmpeg is needed to join them (Options, "
            "Video)");
  // The missing tool is noticed before the working folder is created and before a picture piece is
  // requested, so nothing large is downloaded in vain.
  EXPECT_FALSE(fs::exists(d.partPath + ".d"));
  EXPECT_TRUE(srv.requests("/master/v0_000.ts").empty());
}

// Pieces of 0x00 bytes: ffmpeg refuses them as "Invalid data found when processing input".
TEST_F(HlsRunTest, FfmpegFailingKeepsOneTrackAndFailsTwo) {
  FaultServer srv;
  std::string media = "#EXTM3U\n";
  for (int k = 0; k < 3; ++k) {
    media += "#EXTINF:1,\nz" + std::to_string(k) + ".ts\n";
    Resource r;
    r.body = Body::bytes(std::string(4000, '\0'));
    srv.add("/z/z" + std::to_string(k) + ".ts", r);
  }
  media += "#EXT-X-ENDLIST\n";
  Resource pl;
  pl.body = Body::bytes(media);
  srv.add("/z/index.m3u8", pl);
  // The master names the same playlist as picture and as sound. That gives two tracks which ffmpeg
  // must join, both made of pieces it cannot read.
  Resource master;
  master.body = Body::bytes(
      "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"s\",DEFAULT=YES,URI=\"index.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1000,RESOLUTION=320x180,AUDIO=\"a\"\nindex.m3u8\n");
  srv.add("/z/master.m3u8", master);
  auto m = start(0, false, [](Settings& s) { s.hlsToMp4 = true; });

  std::string one = add(m, srv.url("/z/index.m3u8"));
  Download d = settle(m, one);
  // One joined track is a complete result without ffmpeg, so the download succeeds as .ts and
  // ffmpeg's message goes to the log only.
  ASSERT_EQ(d.status, status::completed) << d.err;
  EXPECT_EQ(d.fileName, "127.0.0.1 video.ts");
  bool noted = false;
  for (const auto& line : logged()) {
    noted = noted || (line.starts_with("ffmpeg: ") &&
                      line.find("Invalid data found when processing input") != std::string::npos);
  }
  EXPECT_TRUE(noted);

  std::string two = add(m, srv.url("/z/master.m3u8"));
  d = settle(m, two);
  // Two tracks cannot be delivered without being joined, so here the same message ends the
  // download as an error.
  EXPECT_EQ(d.status, status::error);
  EXPECT_EQ(d.errCode, "tool");
  EXPECT_TRUE(d.err.starts_with("ffmpeg could not join picture and sound: ")) << d.err;
  EXPECT_NE(d.err.find("Invalid data found when processing input"), std::string::npos) << d.err;
  EXPECT_EQ(d.retryAt, 0);
  // The unfinished output is removed from the working folder.
  EXPECT_FALSE(fs::exists(d.partPath + ".d/out.mp4"));
}

TEST_F(HlsRunTest, FullDiskIsFatal) {
  ASSERT_TRUE(privateMounts) << "a private tmpfs mount needs CAP_SYS_ADMIN";
  std::string disk = tmp_.file("disk");
  fs::create_directories(disk);
  // The file system holds 64 KB, while the eight pieces come to about 160 KB, so the space runs
  // out while they are being stored.
  ASSERT_EQ(::mount("qlm-test", disk.c_str(), "tmpfs", 0, "size=64k"), 0);
  struct Unmount {
    std::string p;
    // The destructor also runs when an assertion leaves the test early. It is declared before the
    // manager and so runs after the manager is gone; the detached unmount works even if a file
    // there is still open.
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{disk};
  FaultServer srv;
  addPlainStream(srv, 8);
  // With the automatic retry on, a retryAt of 0 proves that the error was taken as fatal.
  auto m = start(2, true);
  std::string id = add(m, srv.url("/f/index.m3u8"), [&](AddRequest& r) { r.dir = disk; });
  Download d = settle(m, id);
  EXPECT_EQ(d.status, status::error);
  EXPECT_EQ(d.errCode, "nospace") << d.err;
  EXPECT_EQ(d.retryAt, 0);
}

// ---- Scheduling --------------------------------------------------------------------------------

TEST_F(HlsRunTest, WorkersAreAsManyAsWaitingPiecesUpToMaxConns) {
  struct Case {
    int pieces;
    int64_t maxConns;
    int64_t workers;
  };
  // The number is the smaller of pieces and maxConns: 3 pieces start 3 workers, though 8 are
  // allowed. A download with 0 gets 8, even with 16 in the settings.
  const Case cases[] = {{3, 8, 3}, {20, 8, 8}, {20, 3, 3}, {20, 0, 8}};
  auto m = start(0, false, [](Settings& s) { s.maxConns = 16; });
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pieces << " pieces, maxConns " << c.maxConns);
    FaultServer srv;
    addPlainStream(srv, c.pieces);
    for (int k = 0; k < c.pieces; ++k) {
      Faults f;
      // The delay keeps the pieces in flight together, and it keeps the run alive long enough for
      // the test to get hold of its runner.
      f.delay = 150ms;
      srv.set_faults("/f/p" + std::to_string(k) + ".ts", f);
    }
    std::string id =
        add(m, srv.url("/f/index.m3u8"), [&](AddRequest& r) { r.maxConns = c.maxConns; });
    std::shared_ptr<hls_detail::HLSRunner> r;
    // The pointer taken here is read again after the run has ended, when the manager may no longer
    // offer the runner.
    ASSERT_TRUE(eventually([&] { return (r = runnerOf(m, id)) && r->workersStarted() > 0; }, 10s));
    Download d = settle(m, id);
    ASSERT_EQ(d.status, status::completed) << d.err;
    EXPECT_EQ(r->workersStarted(), c.workers);
    // One more connection is allowed for the fetch of the playlist.
    EXPECT_LE(static_cast<int64_t>(srv.peak_connections()), c.workers + 1);
    ASSERT_TRUE(m->Remove(id, true));
  }
}

TEST_F(HlsRunTest, ChangedPlaylistEmptiesTheWorkingFolder) {
  FaultServer srv;
  addPlainStream(srv, 4);
  auto m = start(0);
  std::string id = add(m, srv.url("/f/index.m3u8"), [](AddRequest& r) { r.maxConns = 1; });
  // The first run stops once two pieces are stored.
  Faults slow;
  // With one connection, the slow piece 2 holds the run in place once pieces 0 and 1 are stored.
  slow.delay = 3s;
  srv.set_faults("/f/p2.ts", slow);
  auto it = m->get(id);
  std::string work = m->copyOf(*it).partPath + ".d";
  ASSERT_TRUE(eventually([&] { return fs::exists(work + "/v/" + segFileName(1)); }, 10s));
  ASSERT_TRUE(m->Pause(id));
  // This file would pass for a stored piece 3 if the folder were kept. The result would then hold
  // the word "stale", and p3 would not be requested.
  qlm::testing::write_file(work + "/v/" + segFileName(3), "stale");
  // The pieces are published under new addresses (new access tokens).
  std::string text = "#EXTM3U\n";
  for (int k = 0; k < 4; ++k) text += "#EXTINF:1,\np" + std::to_string(k) + ".ts?t=2\n";
  text += "#EXT-X-ENDLIST\n";
  Resource pl;
  pl.body = Body::bytes(text);
  srv.add("/f/index.m3u8", pl);
  srv.set_faults("/f/p2.ts", Faults{});
  srv.reset_counters();
  ASSERT_TRUE(m->Start(id));
  Download d = settle(m, id);
  ASSERT_EQ(d.status, status::completed) << d.err;
  // Pieces 0 and 1 were stored by the first run but are fetched again, because a new address may
  // stand for different content.
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(srv.requests("/f/p" + std::to_string(k) + ".ts").size(), 1u);
  std::string want;
  for (int k = 0; k < 4; ++k) want += pieceBody(k).all();
  EXPECT_TRUE(read_file(d.dir + "/" + d.fileName) == want);
}

TEST_F(HlsRunTest, StopWhileFetchingLeavesStoredPiecesAndNoError) {
  FaultServer srv;
  addPlainStream(srv, 6);
  for (int k = 2; k < 6; ++k) {
    Faults f;
    // The slow pieces keep both connections busy, so Pause is sure to meet transfers that are
    // under way.
    f.throttle = 2000;
    srv.set_faults("/f/p" + std::to_string(k) + ".ts", f);
  }
  auto m = start(0);
  std::string id = add(m, srv.url("/f/index.m3u8"), [](AddRequest& r) { r.maxConns = 2; });
  auto it = m->get(id);
  std::string work = m->copyOf(*it).partPath + ".d";
  // The first two pieces come at once; the others trickle.
  const int64_t firstTwo = pieceBody(0).size() + pieceBody(1).size();
  // The checks look at the run that reached that point, even if a later one has replaced it.
  std::shared_ptr<hls_detail::HLSRunner> run;
  ASSERT_TRUE(eventually(
      [&] {
        run = runnerOf(m, id);
        // Both conditions are needed: the bytes show that the first two pieces have arrived, and
        // the connection count shows that two more are being received.
        return run && run->connCount() == 2 && run->progress().first >= firstTwo;
      },
      10s));
  auto [done, total] = run->progress();
  // The total is an estimate at this point, but it may not be smaller than what has been received.
  EXPECT_GE(done, firstTwo);
  EXPECT_GE(total, done);
  auto views = run->detail();
  ASSERT_FALSE(views.empty());
  EXPECT_EQ(views.front().state, "done");
  ASSERT_TRUE(m->Pause(id));
  // The record and the folder are checked without waiting, so the run must have ended and removed
  // its temporary files by the time Pause returns. A stop by the user leaves no error text.
  Download d = record(m, id);
  EXPECT_EQ(d.status, status::paused);
  EXPECT_TRUE(d.err.empty());
  EXPECT_TRUE(fs::exists(work + "/v/" + segFileName(0)));
  for (const auto& e : fs::recursive_directory_iterator(work)) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
}

// ---- Credentials and the switch from http ------------------------------------------------------

TEST_F(HlsRunTest, CookieAndLoginStayWithTheirOwnSite) {
  FaultServer srv;
  std::string text = "#EXTM3U\n";
  for (int k = 0; k < 2; ++k) {
    text += "#EXTINF:1,\n" + std::string(k == 0 ? srv.url("/f/p0.ts") : "") +
            (k == 1 ? "http://localhost:" + std::to_string(srv.port()) + "/f/p1.ts" : "") + "\n";
    Resource r;
    r.body = pieceBody(k);
    srv.add("/f/p" + std::to_string(k) + ".ts", r);
  }
  text += "#EXT-X-ENDLIST\n";
  Resource pl;
  pl.body = Body::bytes(text);
  srv.add("/f/index.m3u8", pl);
  auto m = start(0, false, [](Settings& s) {
    // The settings hold a login for the second site. Its piece must be requested with this login
    // and not with the one given for the download.
    SiteLogin l;
    l.host = "localhost";
    l.user = "siteuser";
    l.pass = "sitepass";
    s.siteLogins.push_back(l);
  });
  std::string id = add(m, srv.url("/f/index.m3u8"), [](AddRequest& r) {
    // The cookie and the login belong to the site of the download's own address, 127.0.0.1.
    r.headers["Cookie"] = "sid=secret";
    r.user = "me";
    r.pass = "pw";
  });
  Download d = settle(m, id);
  ASSERT_EQ(d.status, status::completed) << d.err;
  auto own = srv.requests("/f/p0.ts");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_NE(own[0].header("Cookie").find("sid=secret"), std::string::npos);
  EXPECT_EQ(own[0].header("Authorization"), "Basic " + util::base64_encode("me:pw"));
  auto other = srv.requests("/f/p1.ts");
  ASSERT_EQ(other.size(), 1u);
  // The cookie is left out on the other site, while the login stored for that site is still sent.
  EXPECT_EQ(other[0].header("Cookie").find("sid=secret"), std::string::npos);
  EXPECT_EQ(other[0].header("Authorization"), "Basic " + util::base64_encode("siteuser:sitepass"));
}

TEST_F(HlsRunTest, HttpDownloadOfAPlaylistBecomesAStream) {
  Streams& st = streams();
  FaultServer srv;
  serve(srv, st.get("single"), "single");
  auto m = start(0, false, [](Settings& s) {
    s.hlsToMp4 = true;
    s.maxConns = 2;
  });
  // No kind is asked for here, unlike in add(), so the download starts as a plain http one and
  // becomes a stream once the answer turns out to be a playlist.
  AddRequest r = qlm::testing::req(srv.url("/single/index.m3u8"));
  r.dir = dlDir();
  r.start = true;
  r.title = "Lecture 3. Intro";
  auto v = m->Add(r);
  ASSERT_TRUE(v) << v.error().msg;
  Download d = settle(m, v->id);
  ASSERT_EQ(d.status, status::completed) << d.err;
  EXPECT_EQ(d.kind, "hls");
  // The title is kept across the switch and gets the ending of the remuxed file; the dot inside it
  // is not taken for an extension.
  EXPECT_EQ(d.fileName, "Lecture 3. Intro.mp4");
  auto info = qlm::testing::ffprobe(d.dir + "/" + d.fileName);
  EXPECT_EQ(info.streams, (std::vector<std::string>{"video:h264", "audio:aac"}));
  // Two piece connections and one for the playlist: the switch must not leave extra http
  // connections open.
  EXPECT_LE(srv.peak_connections(), 3u);
}

}  // namespace
}  // namespace qlm::core

namespace qlm::core {
namespace {

TEST_F(HlsRunTest, VariantByStoredAddressThenLabelThenTheBest) {
  Streams& st = streams();
  FaultServer srv;
  serve(srv, st.get("master"), "master");
  struct Case {
    const char* name;
    std::string variant, label;
    std::string want;  // the media playlist chosen
  };
  // The first case gives a label that fits another variant, so the address must win. The label
  // counts only when a stored address is no longer in the playlist. In the last case there is no
  // address, so the label 90p is ignored and the best variant, v0, is taken.
  const Case cases[] = {
      {"stored address", srv.url("/master/v1.m3u8"), "180p", "/master/v1.m3u8"},
      {"address gone, label kept", "http://127.0.0.1:9/old/v0.m3u8", "90p", "/master/v1.m3u8"},
      {"address and label gone", "http://127.0.0.1:9/old/v0.m3u8", "4320p", "/master/v0.m3u8"},
      {"nothing stored", "", "90p", "/master/v0.m3u8"},
  };
  auto m = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = add(m, srv.url("/master/master.m3u8"), [&](AddRequest& r) {
      r.variant = c.variant;
      r.label = c.label;
    });
    Download d = settle(m, id);
    ASSERT_EQ(d.status, status::completed) << d.err;
    ASSERT_TRUE(d.hls);
    // The choice is written back to the record with its full address, so a later run can find the
    // same variant again.
    EXPECT_EQ(d.hls->variant, srv.url(c.want));
    EXPECT_EQ(d.hls->audio, srv.url("/master/v2.m3u8"));
    EXPECT_EQ(d.hls->doneSeg, d.hls->total);
    ASSERT_TRUE(m->Remove(id, true));
  }
}

TEST_F(HlsRunTest, PlaylistWithoutDurationsStillGivesAnEstimate) {
  FaultServer srv;
  std::string text = "#EXTM3U\n";
  for (int k = 0; k < 4; ++k) {
    // No #EXTINF line comes before the address, so the estimate cannot be based on playing time.
    text += "p" + std::to_string(k) + ".ts\n";
    Resource r;
    r.body = pieceBody(k);
    // Piece 0 arrives at full speed and the others slowly, which holds the run in the state the
    // test wants to see.
    if (k > 0) r.faults.throttle = 4000;
    srv.add("/f/p" + std::to_string(k) + ".ts", r);
  }
  text += "#EXT-X-ENDLIST\n";
  Resource pl;
  pl.body = Body::bytes(text);
  srv.add("/f/index.m3u8", pl);
  auto m = start();
  std::string id = add(m, srv.url("/f/index.m3u8"), [](AddRequest& r) { r.maxConns = 1; });
  std::pair<int64_t, int64_t> p;
  std::vector<SegView> views;
  // Until the first piece is stored and the second one is being received (the worker takes its
  // next piece a moment after the connection counts).
  ASSERT_TRUE(eventually(
      [&] {
        // The runner is null until the run has begun, so the check is simply repeated. Progress
        // and views are copied out together for use after the wait.
        auto r = runnerOf(m, id);
        if (!r) return false;
        p = r->progress();
        views = r->detail();
        return p.second > 0 && r->connCount() == 1 && views.size() >= 2 &&
               views[1].state == "receiving";
      },
      10s));
  // One piece of four stored: the whole is about four times its size.
  EXPECT_GE(p.second, 4 * pieceBody(0).size());
  // Four times 20001 is 80004 and five times is 100005. The bytes of the second piece received so
  // far may lift the estimate a little above the lower bound, but not by a whole piece.
  EXPECT_LT(p.second, 5 * pieceBody(0).size());
  ASSERT_GE(views.size(), 2u);
  EXPECT_EQ(views[0].state, "done");
  // The first view starts at 0, the beginning of the joined stream.
  EXPECT_EQ(views[0].start, 0);
  EXPECT_EQ(views[1].state, "receiving");
  EXPECT_TRUE(views[1].busy);
  ASSERT_TRUE(m->Pause(id));
}

TEST_F(HlsRunTest, CookieAndLoginStayBehindFromHttpsToHttp) {
  FaultServer srv;
  Resource piece;
  piece.body = pieceBody(0);
  srv.add("/f/p0.ts", piece);
  std::string site = tmp_.file("tls-site");
  fs::create_directories(site);
  qlm::testing::write_file(site + "/index.m3u8", "#EXTM3U\n#EXTINF:1,\nown.ts\n#EXTINF:1,\n" +
                                                     srv.url("/f/p0.ts") + "\n#EXT-X-ENDLIST\n");
  qlm::testing::write_file(site + "/own.ts", pieceBody(1).all());
  fs::create_directories(tmp_.file("certs"));
  // The certificate must name the IP address, since the download address uses it in place of a
  // host name.
  auto certs = qlm::testing::make_test_certs(tmp_.file("certs"), {"IP:127.0.0.1"});
  auto nginx = qlm::testing::start_nginx({site, certs, ""});
  Options o;
  // The manager is told to accept the test authority; without it the TLS connection to nginx would
  // be refused.
  o.rootCAs = certs.ca_pem;
  auto m = start(0, false, {}, o);
  std::string url = "https://127.0.0.1:" + std::to_string(nginx->port()) + "/index.m3u8";
  std::string id = add(m, url, [](AddRequest& r) {
    r.headers["Cookie"] = "sid=secret";
    // An Authorization header set by hand is given as well as a login, so both ways of sending
    // credentials are covered.
    r.headers["Authorization"] = "Bearer token";
    r.user = "me";
    r.pass = "pw";
  });
  Download d = settle(m, id);
  ASSERT_EQ(d.status, status::completed) << d.err;
  auto plain = srv.requests("/f/p0.ts");
  ASSERT_EQ(plain.size(), 1u);
  // Neither the headers nor the login may travel over the unencrypted connection.
  EXPECT_FALSE(plain[0].has("Cookie"));
  EXPECT_FALSE(plain[0].has("Authorization"));
  // The order is that of the playlist: the https piece is body 1 and comes first, the http piece
  // is body 0.
  EXPECT_TRUE(read_file(d.dir + "/" + d.fileName) == pieceBody(1).all() + pieceBody(0).all());
}

}  // namespace
}  // namespace qlm::core
