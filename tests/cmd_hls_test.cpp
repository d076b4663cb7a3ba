// Stream downloads through the real program: streams made by ffmpeg, served by nginx (with
// ranges, and ignoring them) and by the fault-injecting server, added through the API and
// checked with ffprobe; and a program killed while it fetches and while it converts, which on
// every restart goes on without fetching again what it had stored.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "support/fault_server.h"
#include "support/media.h"
#include "support/peers.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "util/encoding.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qlm::testing::Body;
using qlm::testing::FaultServer;
using qlm::testing::HlsSpec;
using qlm::testing::Program;
using qlm::testing::ProgramSpec;
using qlm::testing::read_file;
using qlm::testing::Resource;

const std::string kKey = "0123456789abcdef";

class CmdHls : public qlm::testing::DataDirTest {
 protected:
  ProgramSpec spec() {
    ProgramSpec s;
    s.dataDir = tmp_.file("data");
    return s;
  }
  std::string out() const { return tmp_.file("out"); }

  // Changes the program's settings through the pages' own route.
  void settings(Program& p, const std::function<void(bj::object&)>& change) {
    bj::value got = p.json("GET", "/api/settings");
    bj::object s = got.as_object().at("settings").as_object();
    change(s);
    p.json("PUT", "/api/settings", bj::serialize(s));
  }
  std::string add(Program& p, const std::string& url) {
    return p.add(bj::object{{"url", url}, {"dir", out()}, {"kind", "hls"}, {"start", true}});
  }
  static std::string pathOf(const bj::object& rec) {
    return std::string(rec.at("dir").as_string()) + "/" +
           std::string(rec.at("fileName").as_string());
  }
};

std::vector<std::string> piecesOf(const std::string& playlist) {
  std::vector<std::string> out;
  std::ifstream in(playlist);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

TEST_F(CmdHls, StreamsEndAsOneFileWithTheirTracks) {
  std::string root = tmp_.file("site");
  HlsSpec master;
  master.seconds = 3;
  master.keyURI = "/master/key.bin";
  qlm::testing::make_hls(root + "/master", master);
  HlsSpec single;
  single.form = HlsSpec::Form::single;
  single.seconds = 3;
  HlsSpec ranges = single;
  ranges.singleFile = true;
  qlm::testing::make_hls(root + "/ranges", ranges);
  HlsSpec fmp4 = ranges;
  fmp4.fmp4 = true;
  qlm::testing::make_hls(root + "/fmp4", fmp4);
  HlsSpec adts;
  adts.form = HlsSpec::Form::adts;
  adts.seconds = 3;
  qlm::testing::make_hls(root + "/adts", adts);
  qlm::testing::make_hls(root + "/aes", single);
  qlm::testing::encrypt_with_sequence_iv(root + "/aes", "index.m3u8", kKey, "/aes/key.bin");
  std::ofstream(root + "/aes/key.bin", std::ios::binary) << kKey;

  auto nginx = qlm::testing::start_nginx({root, std::nullopt, ""});
  auto ignoring = qlm::testing::start_nginx({root, std::nullopt, "max_ranges 0;"});
  auto at = [](const std::unique_ptr<qlm::testing::Peer>& p, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(p->port()) + path;
  };

  Program p;
  p.start(spec());
  struct Case {
    const char* name;
    std::string url;
    std::string ext;
    std::vector<std::string> streams;
  };
  const Case cases[] = {
      {"encrypted master with separate sound",
       at(nginx, "/master/master.m3u8"),
       ".mp4",
       {"video:h264", "audio:aac"}},
      {"byte ranges", at(nginx, "/ranges/index.m3u8"), ".mp4", {"video:h264", "audio:aac"}},
      {"fMP4", at(nginx, "/fmp4/index.m3u8"), ".mp4", {"video:h264", "audio:aac"}},
      {"ADTS sound, never remuxed", at(nginx, "/adts/index.m3u8"), ".aac", {"audio:aac"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = add(p, c.url);
    auto rec = p.waitStatus(id, {"completed", "error"}, 60s);
    ASSERT_EQ(rec["status"].as_string(), "completed") << bj::serialize(rec);
    std::string file = pathOf(rec);
    EXPECT_TRUE(file.ends_with(c.ext)) << file;
    auto info = qlm::testing::ffprobe(file);
    EXPECT_EQ(info.streams, c.streams);
    EXPECT_NEAR(info.duration, 3, 0.2);
  }

  // A server that ignores ranges cannot serve pieces that start inside their file.
  std::string id = add(p, at(ignoring, "/ranges/index.m3u8"));
  auto rec = p.waitStatus(id, {"completed", "error"}, 60s);
  EXPECT_EQ(rec["status"].as_string(), "error");
  EXPECT_EQ(rec["errCode"].as_string(), "proto") << bj::serialize(rec);

  // Without the MP4 wish one encrypted track is its pieces decrypted in order.
  settings(p, [](bj::object& s) { s["hlsToMp4"] = false; });
  id = add(p, at(nginx, "/aes/index.m3u8"));
  rec = p.waitStatus(id, {"completed", "error"}, 60s);
  ASSERT_EQ(rec["status"].as_string(), "completed") << bj::serialize(rec);
  ASSERT_TRUE(pathOf(rec).ends_with(".ts"));
  std::string want;
  int64_t seq = 0;
  for (const auto& piece : piecesOf(root + "/aes/index.m3u8")) {
    char iv[33];
    std::snprintf(iv, sizeof iv, "%032llx", static_cast<unsigned long long>(seq++));
    std::string plain = tmp_.file("plain");
    auto r =
        qlm::testing::run_program("openssl",
                                  {"enc", "-d", "-aes-128-cbc", "-K", qlm::util::hex_encode(kKey),
                                   "-iv", iv, "-in", root + "/aes/" + piece, "-out", plain},
                                  10s);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    want += read_file(plain);
  }
  EXPECT_TRUE(read_file(pathOf(rec)) == want) << "the joined bytes differ";
  EXPECT_EQ(p.stop(), 0) << p.output();
}

// An fMP4 stream whose key tag comes before its init section has that section encrypted too:
// with the tag's IV, and without one (the section then under its first piece's sequence number).
// The file plays whether it is remuxed or kept as joined.
TEST_F(CmdHls, EncryptedInitSectionIsDecrypted) {
  std::string root = tmp_.file("site");
  HlsSpec fmp4;
  fmp4.form = HlsSpec::Form::single;
  fmp4.seconds = 3;
  fmp4.fmp4 = true;
  const std::string givenIV = "000102030405060708090a0b0c0d0e0f";
  for (const char* name : {"iv", "seq"}) {
    std::string dir = root + "/" + name;
    qlm::testing::make_hls(dir, fmp4);
    qlm::testing::encrypt_fmp4_with_map(dir, "index.m3u8", kKey,
                                        std::string("/") + name + "/key.bin",
                                        std::string(name) == "iv" ? givenIV : "");
    std::ofstream(dir + "/key.bin", std::ios::binary) << kKey;
  }
  auto nginx = qlm::testing::start_nginx({root, std::nullopt, ""});
  auto at = [&](const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(nginx->port()) + path;
  };

  Program p;
  p.start(spec());
  struct Case {
    const char* name;
    std::string path;
    bool toMp4;
  };
  const Case cases[] = {
      {"IV given, remuxed", "/iv/index.m3u8", true},
      {"IV given, as joined", "/iv/index.m3u8", false},
      {"IV from the sequence, remuxed", "/seq/index.m3u8", true},
      {"IV from the sequence, as joined", "/seq/index.m3u8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings(p, [&](bj::object& s) { s["hlsToMp4"] = c.toMp4; });
    std::string id = add(p, at(c.path));
    auto rec = p.waitStatus(id, {"completed", "error"}, 60s);
    ASSERT_EQ(rec["status"].as_string(), "completed") << bj::serialize(rec);
    std::string file = pathOf(rec);
    EXPECT_TRUE(file.ends_with(".mp4")) << file;
    auto info = qlm::testing::ffprobe(file);
    EXPECT_EQ(info.streams, (std::vector<std::string>{"video:h264", "audio:aac"}));
    EXPECT_NEAR(info.duration, 3, 1);
  }
  EXPECT_EQ(p.stop(), 0) << p.output();
}

// The encrypted master served slowly; the program is killed three times while it fetches and
// once while it converts. It fetches no piece twice beyond those in flight at each kill.
TEST_F(CmdHls, KilledProgramResumesWithoutFetchingStoredPiecesAgain) {
  std::string root = tmp_.file("site");
  HlsSpec master;
  master.seconds = 8;
  master.keyURI = "/master/key.bin";
  auto stream = qlm::testing::make_hls(root + "/master", master);
  FaultServer srv;
  std::vector<std::string> piecePaths;
  for (const auto& e : fs::directory_iterator(root + "/master")) {
    std::string name = e.path().filename().string();
    Resource r;
    r.body = Body::bytes(read_file(e.path().string()));
    if (name.ends_with(".ts")) {
      r.faults.throttle = 60000;
      if (name.starts_with("v0_") || name.starts_with("v2_"))
        piecePaths.push_back("/master/" + name);
    }
    srv.add("/master/" + name, r);
  }
  const size_t pieces = piecePaths.size();
  ASSERT_GE(pieces, 14u);
  auto fetched = [&] {
    size_t n = 0;
    for (const auto& path : piecePaths) n += srv.requests(path).size();
    return n;
  };
  auto stored = [&] {
    size_t n = 0;
    for (const auto& path : piecePaths) {
      for (const auto& s : srv.served(path)) n += s.complete ? 1 : 0;
    }
    return n;
  };
  // ffmpeg that waits before it converts, so that a kill can come while the program converts;
  // it gives up when the program that started it is gone.
  std::string slow = tmp_.file("slow-ffmpeg");
  std::ofstream(slow) << "#!/bin/sh\nsleep 2\nkill -0 $PPID 2>/dev/null || exit 1\nexec "
                      << qlm::testing::require_program("ffmpeg", "ffmpeg") << " \"$@\"\n";
  fs::permissions(slow, fs::perms::owner_all);

  const int64_t maxConns = 2;
  std::string id;
  std::mt19937 rnd(std::random_device{}());
  size_t before = 0;
  int kills = 0;
  for (int k = 0; k < 3; ++k) {
    Program p;
    p.start(spec());
    if (k == 0) {
      settings(p, [&](bj::object& s) {
        s["maxConns"] = maxConns;
        s["ffmpegPath"] = slow;
      });
      id = add(p, srv.url("/master/master.m3u8"));
    }
    // A random moment while pieces are fetched: after 1 to 4 more pieces are in.
    size_t from = std::max(before, stored()) + 1;
    size_t target = std::min(pieces - 1, from + rnd() % 4);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (stored() < target && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_LT(stored(), pieces) << "the stream finished before the kill";
    p.kill();
    ++kills;
    before = stored();
  }
  {
    Program p;
    p.start(spec());
    // Once every piece is in, the program converts through the slow ffmpeg: a kill now.
    auto deadline = std::chrono::steady_clock::now() + 40s;
    std::string st;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& it : p.items()) {
        if (it.as_object().at("id").as_string() == id) {
          st = std::string(it.as_object().at("status").as_string());
        }
      }
      if (st == "finishing" || st == "completed" || st == "error") break;
      std::this_thread::sleep_for(30ms);
    }
    ASSERT_EQ(st, "finishing");
    std::this_thread::sleep_for(300ms);
    p.kill();
  }
  size_t beforeLast = fetched();
  EXPECT_LE(beforeLast, pieces + maxConns * kills);

  Program p;
  p.start(spec());
  auto rec = p.waitStatus(id, {"completed", "error"}, 60s);
  ASSERT_EQ(rec["status"].as_string(), "completed") << bj::serialize(rec);
  EXPECT_EQ(fetched(), beforeLast) << "pieces fetched again after a kill while converting";
  auto info = qlm::testing::ffprobe(pathOf(rec));
  EXPECT_EQ(info.streams, (std::vector<std::string>{"video:h264", "audio:aac"}));
  EXPECT_NEAR(info.duration, 8, 0.2);
  EXPECT_EQ(p.stop(), 0) << p.output();
  (void)stream;
}

}  // namespace
