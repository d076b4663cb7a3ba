// Joining the pieces of a stream: checkpoints every 16 pieces with the joined pieces deleted, a
// stopped join resumed from its checkpoint, bad checkpoints that start over, stored joins that
// a new run does not fetch again, init sections; and the decrypting writer, the type of a joined
// file, the final name and the back-off.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <map>

#include "core/hls_runner.h"
#include "core/httpsrc.h"
#include "core/manager.h"
#include "support/fault_server.h"
#include "support/manager_fixture.h"
#include "util/json.h"

namespace qlm::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hls_detail::HLSRunner;
using hls_detail::Track;
using qlm::testing::Body;
using qlm::testing::eventually;
using qlm::testing::FaultServer;
using qlm::testing::read_file;
using qlm::testing::Resource;
using qlm::testing::write_file;

// Both arguments change with k: piece 0 is 1000 bytes long and piece 3 is 1039. A piece that is
// left out, joined twice or put in the wrong place therefore changes the joined file and fails the
// comparison.
std::string piece(int k) { return Body::generated(1000 + 13 * k, 100 + k).all(); }

// The range is half open: joined(0, 16) holds pieces 0 to 15, which is what a checkpoint with Next
// 16 covers. Equal bounds give an empty string.
std::string joined(int from, int to) {
  std::string s;
  for (int k = from; k < to; ++k) s += piece(k);
  return s;
}

class JoinTest : public qlm::testing::ManagerFixture {
 protected:
  void SetUp() override {
    // The download is added for its record and its part path and is not started here, so the test
    // can drive a runner by hand in the same working folder.
    m_ = open();
    AddRequest r = qlm::testing::req("http://127.0.0.1:9/s/index.m3u8");
    r.dir = tmp_.file("dl");
    r.kind = "hls";
    auto v = m_->Add(r);
    ASSERT_TRUE(v) << v.error().msg;
    id_ = v->id;
    it_ = m_->get(id_);
    // This is the folder a real run uses: the part path with ".d" added.
    // NextRunDoesNotFetchJoinedPiecesAgain builds the same path for a download that it does start.
    work_ = m_->copyOf(*it_).partPath + ".d";
    fs::create_directories(work_ + "/v");
  }

  // A runner over the working folder with one track of n pieces, all stored.
  std::shared_ptr<HLSRunner> runner(int n, bool writePieces = true) {
    // The runner's fields are filled in directly instead of from a playlist, so joinTrack can be
    // called alone. The source address is a placeholder as long as the track has no init section;
    // tests that need one replace src_ with a source for their own server.
    auto r = std::make_shared<HLSRunner>(*m_, it_);
    r->src_ = std::make_shared<HttpSource>(m_->newClient(), "http://127.0.0.1:9/s/index.m3u8", "",
                                           "", std::map<std::string, std::string>{}, "", "");
    r->workDir_ = work_;
    // A short base keeps the waits between repeated attempts small.
    r->retryBase_ = 5ms;
    auto t = std::make_unique<Track>();
    t->name = "v";
    t->dir = work_ + "/v";
    t->output = work_ + "/v.bin";
    for (int k = 0; k < n; ++k) {
      HLSSeg s;
      s.url = "http://127.0.0.1:9/s/p" + std::to_string(k) + ".ts";
      s.dur = 1;
      t->media.segs.push_back(s);
      // A second runner over the same folder passes false here. Writing the pieces again would
      // bring back those the first join deleted and hide whether the resumed join still needs
      // them.
      if (writePieces) write_file(t->dir + "/" + segFileName(k), piece(k));
    }
    // Every piece counts as stored, whether or not its file exists. That is how
    // MissingPieceIsNotFatal gets a join that expects a file which is gone.
    t->done.assign(n, 1);
    t->cum.assign(n, 0);
    std::vector<std::unique_ptr<Track>> ts;
    ts.push_back(std::move(t));
    r->setTracks(std::move(ts));
    return r;
  }
  Track& track(const std::shared_ptr<HLSRunner>& r) { return *r->tracks().front(); }
  std::optional<JoinCheckpoint> checkpoint(int n) { return validCheckpoint(work_ + "/v.bin", n); }
  bool stored(int k) { return fs::exists(work_ + "/v/" + segFileName(k)); }

  std::shared_ptr<Manager> m_;
  std::string id_;
  std::shared_ptr<Item> it_;
  std::string work_;
};

// The join is stopped from its own callback after piece 20. The last checkpoint is then at 16,
// while the joined file already holds pieces 16 to 20 as well. The second runner must drop those
// extra bytes and join from piece 16 again.
TEST_F(JoinTest, StoppedJoinResumesAtItsCheckpoint) {
  auto first = runner(40);
  std::map<int64_t, int64_t> nextSeen;  // piece just joined -> "Next" on disk at that moment
  first->onJoined = [&](const Track&, int64_t i) {
    auto cp = checkpoint(40);
    // No valid checkpoint is noted as 0. This cannot be confused with a real one, because a
    // checkpoint with Next 0 is itself refused, as BadCheckpointStartsOver checks.
    nextSeen[i] = cp ? cp->next : 0;
    if (i == 20) first->stop();
  };
  auto err = first->joinTrack(track(first));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, "canceled");
  auto cp = checkpoint(40);
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->next, 16);
  // -1 means that no init section has been written, as this track has none.
  EXPECT_EQ(cp->map, -1);
  EXPECT_EQ(cp->size, static_cast<int64_t>(joined(0, 16).size()));
  // Deletion follows the checkpoint and not the last joined piece: 16 to 20 are in the joined file
  // but must stay on disk, since the next run joins them again.
  for (int k = 0; k < 16; ++k) EXPECT_FALSE(stored(k)) << k;
  for (int k = 16; k < 40; ++k) EXPECT_TRUE(stored(k)) << k;
  // Bytes past the checkpoint are cut away before the join goes on.
  EXPECT_GT(fs::file_size(work_ + "/v.bin"), static_cast<uintmax_t>(cp->size));

  auto second = runner(40, false);
  second->onJoined = [&](const Track&, int64_t i) {
    auto c = checkpoint(40);
    nextSeen[i] = c ? c->next : 0;
  };
  ASSERT_FALSE(second->joinTrack(track(second)));
  EXPECT_TRUE(read_file(work_ + "/v.bin") == joined(0, 40));
  // The callback for piece 15 still sees no checkpoint and the one for piece 16 sees Next 16, so
  // the checkpoint is stored between the two. The same step shows at 31 and 32. Entry 15 comes
  // from the first run; the second run starts at 16 and overwrites the later ones.
  EXPECT_EQ(nextSeen[15], 0);
  EXPECT_EQ(nextSeen[16], 16);
  EXPECT_EQ(nextSeen[31], 16);
  EXPECT_EQ(nextSeen[32], 32);
  EXPECT_EQ(nextSeen[39], 32);
  ASSERT_TRUE(checkpoint(40));
  // 40 is no multiple of 16, so the end of the join stores a checkpoint of its own. The last eight
  // pieces are deleted under it too.
  EXPECT_EQ(checkpoint(40)->next, 40);
  for (int k = 0; k < 40; ++k) EXPECT_FALSE(stored(k)) << k;
}

TEST_F(JoinTest, BadCheckpointStartsOver) {
  struct Case {
    const char* name;
    std::string pos;
  };
  // The true size of the first 16 pieces makes the Next 41 case wrong in one respect only: it
  // points past a track of 40 pieces.
  int64_t size16 = static_cast<int64_t>(joined(0, 16).size());
  const Case cases[] = {
      {"Next 0", checkpointJSON({-1, 0, 0})},
      {"Next past the pieces", checkpointJSON({-1, 41, size16})},
      {"unreadable", "{\"Map\":-1,\"Next\":"},
      {"a text for a number", "{\"Map\":-1,\"Next\":\"16\",\"Size\":1}"},
      {"Size beyond the joined file", checkpointJSON({-1, 16, 1 << 30})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The join of the case before deleted its pieces, so each case writes all 40 again.
    auto r = runner(40);
    write_file(work_ + "/v.bin", "stale bytes that must not stay");
    write_file(work_ + "/v.bin.pos", c.pos);
    // With the second copy gone, the bad text is the only position left in the folder.
    fs::remove(work_ + "/v.bin.pos.bak");
    EXPECT_FALSE(checkpoint(40));
    ASSERT_FALSE(r->joinTrack(track(r)));
    EXPECT_TRUE(read_file(work_ + "/v.bin") == joined(0, 40));
    fs::remove_all(work_ + "/v.bin.pos");
    fs::remove(work_ + "/v.bin");
  }
}

// With five pieces the join meets the gap at piece 3 before any checkpoint. The error is not
// fatal, so a later run may still get the piece.
TEST_F(JoinTest, MissingPieceIsNotFatal) {
  auto r = runner(5);
  fs::remove(work_ + "/v/" + segFileName(3));
  auto err = r->joinTrack(track(r));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, "disk");
  EXPECT_FALSE(err->fatal);
  EXPECT_TRUE(err->msg.starts_with("a downloaded piece is missing: ")) << err->msg;
}

// A stream stopped while joining: the pieces under the checkpoint are gone from the folder, and
// the next run must neither fetch them again nor fill a joined file cut short with zeros.
TEST_F(JoinTest, NextRunDoesNotFetchJoinedPiecesAgain) {
  struct Case {
    const char* name;
    bool cutShort;  // the joined file lost bytes below the checkpoint's size
  };
  for (const Case c : {Case{"joined file whole", false}, Case{"joined file cut short", true}}) {
    SCOPED_TRACE(c.name);
    // A server for each case makes the request counts below start at zero.
    FaultServer srv;
    std::string text = "#EXTM3U\n";
    for (int k = 0; k < 24; ++k) {
      text += "#EXTINF:1,\np" + std::to_string(k) + ".ts\n";
      Resource p;
      p.body = Body::bytes(piece(k));
      srv.add("/s/p" + std::to_string(k) + ".ts", p);
    }
    text += "#EXT-X-ENDLIST\n";
    Resource pl;
    pl.body = Body::bytes(text);
    srv.add("/s/index.m3u8", pl);

    AddRequest r = qlm::testing::req(srv.url("/s/index.m3u8"));
    r.dir = tmp_.file(std::string("dl-") + (c.cutShort ? "cut" : "whole"));
    r.kind = "hls";
    auto v = m_->Add(r);
    ASSERT_TRUE(v);
    auto it = m_->get(v->id);
    // Without the remux the finished file is the joined bytes themselves and can be compared
    // directly.
    m_->update(*it, [](Item& i) { i.d.hls->toMp4 = false; });
    std::string work = m_->copyOf(*it).partPath + ".d";
    fs::create_directories(work + "/v");
    // The description agrees with the playlist being served: 24 pieces, from p0 to p23. The run
    // can then take the folder as its own; ChangedPlaylistEmptiesTheWorkingFolder shows what
    // happens when the addresses differ.
    hls_detail::Meta meta;
    meta.variant = srv.url("/s/index.m3u8");
    meta.counts = {24};
    meta.first = srv.url("/s/p0.ts");
    meta.last = srv.url("/s/p23.ts");
    write_file(work + "/meta.json", hls_detail::metaJSON(meta));
    std::string head = joined(0, 16);
    // The first 16 pieces come to 16 * 1000 + 13 * 120 = 17560 bytes. The cut file has 5000 of
    // them, less than its checkpoint claims; the whole file has a tail beyond 17560 that the join
    // must remove.
    write_file(work + "/v.bin", c.cutShort ? head.substr(0, 5000) : head + "past the checkpoint");
    write_file(work + "/v.bin.pos", checkpointJSON({-1, 16, static_cast<int64_t>(head.size())}));
    for (int k = 16; k < 20; ++k) write_file(work + "/v/" + segFileName(k), piece(k));

    ASSERT_TRUE(m_->Start(v->id));
    ASSERT_TRUE(eventually([&] { return !running(m_, v->id); }, 20s));
    Download d = record(m_, v->id);
    ASSERT_EQ(d.status, status::completed) << d.err;
    EXPECT_TRUE(read_file(d.dir + "/" + d.fileName) == joined(0, 24));
    for (int k = 0; k < 24; ++k) {
      // Pieces 20 to 23 were never stored and are fetched in both cases, while 16 to 19 are found
      // in the folder. Pieces 0 to 15 are fetched only when the joined file is too short to hold
      // them.
      size_t want = (k >= 20 || (c.cutShort && k < 16)) ? 1 : 0;
      EXPECT_EQ(srv.requests("/s/p" + std::to_string(k) + ".ts").size(), want) << k;
    }
  }
}

// ---- Init sections -----------------------------------------------------------------------------

TEST_F(JoinTest, InitSectionsAreWrittenBeforeTheFirstPieceThatUsesThem) {
  FaultServer srv;
  Resource init;
  init.body = Body::generated(3000, 9);
  srv.add("/s/init.mp4", init);
  Resource whole;
  whole.body = Body::generated(3000, 10);
  // This server answers a range request with the whole file.
  whole.faults.ignore_range = true;
  whole.accept_ranges = false;
  srv.add("/s/whole.mp4", whole);

  auto r = runner(6);
  r->src_ = std::make_shared<HttpSource>(m_->newClient(), srv.url("/s/index.m3u8"), "", "",
                                         std::map<std::string, std::string>{}, "", "");
  Track& t = track(r);
  t.media.maps = {HLSMap{srv.url("/s/init.mp4"), 0, 500, nullptr, ""},
                  HLSMap{srv.url("/s/init.mp4"), 1000, 700, nullptr, ""}};
  // Pieces 0 to 3 use the first section and 4 and 5 the second, so the second must be written in
  // the middle of the file, where the index changes. Two requests in all show that a section is
  // not fetched again for each piece.
  for (int k = 0; k < 6; ++k) t.media.segs[k].mapIdx = k < 4 ? 0 : 1;
  ASSERT_FALSE(r->joinTrack(t));
  EXPECT_TRUE(read_file(work_ + "/v.bin") ==
              init.body.slice(0, 500) + joined(0, 4) + init.body.slice(1000, 700) + joined(4, 6));
  EXPECT_EQ(srv.requests("/s/init.mp4").size(), 2u);

  struct Case {
    int64_t off;
    bool fails;
  };
  // When the range starts at 0, a whole answer begins with the wanted bytes and the first 400 can
  // be taken. At offset 1000 the join gives up with a fatal error, as asking again would bring the
  // same answer.
  for (const Case c : {Case{0, false}, Case{1000, true}}) {
    SCOPED_TRACE(c.off);
    auto w = runner(2);
    w->src_ = r->src_;
    Track& wt = track(w);
    wt.media.maps = {HLSMap{srv.url("/s/whole.mp4"), c.off, 400, nullptr, ""}};
    for (auto& s : wt.media.segs) s.mapIdx = 0;
    // Without the old joined file and its position, each case starts at piece 0 and has to write
    // its init section.
    fs::remove(work_ + "/v.bin");
    fs::remove(work_ + "/v.bin.pos");
    auto err = w->joinTrack(wt);
    if (c.fails) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->code, "proto");
      EXPECT_TRUE(err->fatal);
      EXPECT_EQ(err->msg, "the server ignores the byte ranges this stream needs");
    } else {
      ASSERT_FALSE(err) << err->msg;
      EXPECT_TRUE(read_file(work_ + "/v.bin") == whole.body.slice(0, 400) + joined(0, 2));
    }
  }
}

// The checkpoint stores the index of the last init section written. The second join reads map 0
// from it, sees that piece 16 uses the same section and goes on without fetching it. One request
// over both runs proves this.
TEST_F(JoinTest, ResumedJoinDoesNotWriteItsInitSectionAgain) {
  FaultServer srv;
  Resource init;
  init.body = Body::generated(1500, 11);
  srv.add("/s/init.mp4", init);
  auto withMap = [&](const std::shared_ptr<HLSRunner>& r) {
    r->src_ = std::make_shared<HttpSource>(m_->newClient(), srv.url("/s/index.m3u8"), "", "",
                                           std::map<std::string, std::string>{}, "", "");
    Track& t = track(r);
    // Length -1 takes the whole file, all 1500 bytes here.
    t.media.maps = {HLSMap{srv.url("/s/init.mp4"), 0, -1, nullptr, ""}};
    for (auto& seg : t.media.segs) seg.mapIdx = 0;
  };
  auto first = runner(40);
  withMap(first);
  first->onJoined = [&](const Track&, int64_t i) {
    if (i == 20) first->stop();
  };
  ASSERT_TRUE(first->joinTrack(track(first)));
  ASSERT_TRUE(checkpoint(40));
  EXPECT_EQ(checkpoint(40)->map, 0);
  auto second = runner(40, false);
  withMap(second);
  ASSERT_FALSE(second->joinTrack(track(second)));
  EXPECT_TRUE(read_file(work_ + "/v.bin") == init.body.all() + joined(0, 40));
  EXPECT_EQ(srv.requests("/s/init.mp4").size(), 1u);
}

// ---- Decryption --------------------------------------------------------------------------------

std::string encrypt(const std::string& key, const std::string& iv, const std::string& plain,
                    bool pad = true) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, u(key), u(iv));
  EVP_CIPHER_CTX_set_padding(c, pad ? 1 : 0);
  // CBC padding adds 1 to 16 bytes, so 32 spare bytes are enough. The final call writes behind the
  // n bytes already produced, and the resize cuts the string to what was really written.
  std::string out(plain.size() + 32, '\0');
  int n = 0, f = 0;
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n, u(plain),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n, &f);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n + f));
  return out;
}

// The same cipher text is fed in pieces that do and do not line up with the 16-byte block. The
// sink must receive the same plain text each time, whatever the writer has to hold back between
// calls.
TEST(CbcWriter, DecryptsInAnyChunksAndChecksThePadding) {
  const std::string key = "0123456789abcdef", iv = "fedcba9876543210";
  struct Case {
    const char* name;
    std::string plain;
    std::string cipher;  // empty: the plain text encrypted with padding
    size_t chunk;
    std::string err;  // empty: decrypts to plain
  };
  std::string text = Body::generated(5000, 3).all();
  std::string block16(16, 'x');
  // 5000 bytes encrypt to 5008, and the cut at 4001 leaves one byte after 250 blocks. A plain text
  // of exactly 16 bytes gets a second block of padding, and an empty one becomes a single block.
  // Without padding the last byte is 'x', or 120, which is no valid padding length.
  const Case cases[] = {
      {"one byte at a time", text, "", 1, ""},
      {"seven bytes", text, "", 7, ""},
      {"whole blocks", text, "", 16, ""},
      {"seventeen bytes", text, "", 17, ""},
      {"all at once", text, "", 1 << 20, ""},
      {"a full block of padding", block16, "", 5, ""},
      {"empty plain text", "", "", 3, ""},
      {"not on a block", text, encrypt(key, iv, text).substr(0, 4001), 64,
       "the data does not end on a block"},
      {"no padding", block16, encrypt(key, iv, block16, false), 16, "wrong key or damaged data"},
      {"wrong key", text, encrypt("another key 0000", iv, text), 100, "wrong key or damaged data"},
      {"nothing", "", std::string(), 0, "no data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cipher =
        c.cipher.empty() && c.err != "no data" ? encrypt(key, iv, c.plain) : c.cipher;
    std::string out;
    auto w = CbcWriter::make(key, iv, [&](std::string_view b) -> Result<> {
      out.append(b);
      return {};
    });
    ASSERT_TRUE(w);
    for (size_t at = 0; c.chunk > 0 && at < cipher.size(); at += c.chunk) {
      // The writes succeed in the failing cases as well. Block length and padding can be judged
      // only when the end of the data is known, so the error comes from finish().
      ASSERT_TRUE((*w)->write(std::string_view(cipher).substr(at, c.chunk)));
    }
    auto f = (*w)->finish();
    if (c.err.empty()) {
      ASSERT_TRUE(f) << f.error().msg;
      EXPECT_TRUE(out == c.plain);
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().msg, c.err);
    }
  }
  // A key of the wrong length is refused when the writer is made, before any data.
  auto bad = CbcWriter::make("short", iv, [](std::string_view) -> Result<> { return {}; });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "invalid key");
}

// ---- Types, names and waits --------------------------------------------------------------------

// An init section under a key is decrypted before it is written; the wrong key or bytes that
// are not whole blocks fail as a piece's decryption does, and are tried again.
TEST_F(JoinTest, EncryptedInitSectionIsDecryptedBeforeItIsWritten) {
  const std::string key = "0123456789abcdef";
  const std::string iv(16, '\x05');
  const std::string plain = Body::generated(1500, 12).all();
  const std::string cipher = encrypt(key, iv, plain);
  FaultServer srv;
  auto serve = [&](const std::string& path, std::string body) {
    Resource r;
    r.body = Body::bytes(std::move(body));
    srv.add(path, r);
  };
  serve("/s/key.bin", key);
  serve("/s/wrong.bin", "fedcba9876543210");
  serve("/s/init.enc", cipher);
  // The 1500 plain bytes encrypt to 1504; without the last five, 1499 remain, which is not a
  // multiple of 16.
  serve("/s/cut.enc", cipher.substr(0, cipher.size() - 5));

  struct Case {
    const char* name;
    std::string keyPath, initPath;
    std::string failure;  // empty: the section is decrypted
  };
  const Case cases[] = {
      {"right key", "/s/key.bin", "/s/init.enc", ""},
      {"wrong key", "/s/wrong.bin", "/s/init.enc",
       "a piece could not be decrypted: wrong key or damaged data"},
      {"not whole blocks", "/s/key.bin", "/s/cut.enc",
       "a piece could not be decrypted: the data does not end on a block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runner(2);
    r->src_ = std::make_shared<HttpSource>(m_->newClient(), srv.url("/s/index.m3u8"), "", "",
                                           std::map<std::string, std::string>{}, "", "");
    // One retry means two attempts, the number of requests counted at the end.
    r->maxRetries_ = 1;
    Track& t = track(r);
    auto k = std::make_shared<HLSKey>();
    k->uri = srv.url(c.keyPath);
    t.media.maps = {HLSMap{srv.url(c.initPath), 0, -1, k, iv}};
    for (auto& seg : t.media.segs) seg.mapIdx = 0;
    fs::remove(work_ + "/v.bin");
    fs::remove(work_ + "/v.bin.pos");
    // Two cases fetch the same section from the same server, so only the difference belongs to
    // this one.
    size_t before = srv.requests(c.initPath).size();
    auto err = r->joinTrack(t);
    if (c.failure.empty()) {
      ASSERT_FALSE(err) << err->msg;
      EXPECT_TRUE(read_file(work_ + "/v.bin") == plain + joined(0, 2));
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, "proto");
    EXPECT_FALSE(err->fatal);
    EXPECT_EQ(err->msg, c.failure);
    EXPECT_EQ(srv.requests(c.initPath).size() - before, 2u);  // tried again once
  }
}

TEST(JoinedFile, TypeAndFinalName) {
  // The flag decides before the bytes do: with true even an ID3 start gives .mp4. Otherwise the
  // first bytes are compared, and a start too short to judge, or an empty one, falls back to .ts.
  EXPECT_EQ(joinedExt(true, "ID3x"), ".mp4");
  EXPECT_EQ(joinedExt(false, "ID3\x04"), ".aac");
  EXPECT_EQ(joinedExt(false, std::string("\xFF\xF1\x50", 3)), ".aac");
  EXPECT_EQ(joinedExt(false, std::string("\xFF\xF9\x50", 3)), ".aac");
  EXPECT_EQ(joinedExt(false, std::string("\xFF\xF1", 2)), ".ts");
  EXPECT_EQ(joinedExt(false, std::string("\x47\x40\x11\x10", 4)), ".ts");
  EXPECT_EQ(joinedExt(false, ""), ".ts");

  struct Case {
    const char* name;
    const char* ext;
    const char* want;
  };
  // A known media ending is replaced, in capitals too. Text after another dot is part of the title
  // and stays, as in "Lecture 3. Intro" and "notes.v2".
  const Case cases[] = {
      {"video.mp4", ".ts", "video.ts"},
      {"clip.MP4", ".mp4", "clip.mp4"},
      {"Lecture 3. Intro", ".ts", "Lecture 3. Intro.ts"},
      {"Lecture 3. Intro.mkv", ".mp4", "Lecture 3. Intro.mp4"},
      {"notes.v2", ".aac", "notes.v2.aac"},
  };
  for (const auto& c : cases) EXPECT_EQ(streamFinalName(c.name, c.ext), c.want) << c.name;
}

TEST(Backoff, DoublesUpToFortyTimesTheBaseWithoutJitter) {
  struct Case {
    int64_t baseMs;
    int attempt;
    int64_t serverMs;
    int64_t wantMs;
  };
  // Base 500 doubles from attempt 1: attempt 6 gives 16000, and attempt 7 would give 32000 but
  // stops at 40 * 500 = 20000. Attempt 0 counts as 1, and a base of zero or less becomes 500. A
  // longer wait named by the server wins, as with 3000 over 500.
  const Case cases[] = {
      {500, 1, 0, 500},     {500, 2, 0, 1000}, {500, 6, 0, 16000}, {500, 7, 0, 20000},
      {500, 30, 0, 20000},  {500, 0, 0, 500},  {0, 1, 0, 500},     {-3, 3, 0, 2000},
      {500, 1, 3000, 3000}, {10, 7, 0, 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backoffFor(std::chrono::milliseconds(c.baseMs), c.attempt,
                         std::chrono::milliseconds(c.serverMs))
                  .count(),
              c.wantMs)
        << c.baseMs << " " << c.attempt;
  }
}

}  // namespace
}  // namespace qlm::core
