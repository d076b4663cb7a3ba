#include "core/ftp.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/manager.h"
#include "core/segrun.h"
#include "support/ftp_peer.h"
#include "support/manager_fixture.h"
#include "support/scripted_runner.h"
#include "support/temp_dir.h"
#include "util/encoding.h"

namespace qlm::core {
namespace {

using namespace std::chrono_literals;
using qlm::testing::FtpPeerOptions;
using qlm::testing::ScriptedFtpPeer;
using Clock = std::chrono::steady_clock;

// Short steps, so that the cases of a silent server end at once.
constexpr FtpTimeouts kFast{2000ms, 2000ms, 400ms};

std::string sha256(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return util::hex_encode(std::string_view(reinterpret_cast<char*>(out), n));
}

std::string pattern(size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  for (size_t i = n - n % 8; i < n; ++i) s[i] = static_cast<char>(rng());
  return s;
}

util::Result<std::string> readAll(BodyStream& body) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = body.read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

FtpSource sourceFor(const ScriptedFtpPeer& peer, FtpTimeouts t = kFast) {
  return FtpSource("127.0.0.1:" + std::to_string(peer.port()), "127.0.0.1", "/file.bin",
                   "anonymous", "visitorxy@", t);
}

bool sawCommand(const ScriptedFtpPeer& peer, const std::string& prefix) {
  for (const auto& c : peer.commands()) {
    if (c.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// ---- Replies and answers -----------------------------------------------------------------------

TEST(FtpReplies, LastLineAndPassiveAnswers) {
  EXPECT_EQ(ftpLastLine("213 12345"), "12345");
  EXPECT_EQ(ftpLastLine("211-Features:\n REST STREAM\n211 End"), "End");
  EXPECT_EQ(ftpLastLine("550"), "550");
  EXPECT_EQ(ftpLastLine("530 x"), "x");

  EXPECT_EQ(parseEPSV("229 Entering Extended Passive Mode (|||50123|)"), 50123);
  EXPECT_EQ(parseEPSV("229 (|||0|)"), 0);
  EXPECT_EQ(parseEPSV("229 (|||70000|)"), 0);
  EXPECT_EQ(parseEPSV("229 ok"), 0);

  EXPECT_EQ(parsePASV("227 Entering Passive Mode (10,1,2,3,195,80)."), 195 * 256 + 80);
  EXPECT_EQ(parsePASV("227 (h,o,s,t, 1 , 2 )"), 258);
  EXPECT_EQ(parsePASV("227 (1,2,3,4,5)"), -1);
  EXPECT_EQ(parsePASV("227 (1,2,3,4,256,1)"), -1);
  EXPECT_EQ(parsePASV("227 no address"), -1);

  EXPECT_EQ(ftpTimeToHTTPDate("20240229134501.250"), "Thu, 29 Feb 2024 13:45:01 GMT");
  EXPECT_EQ(ftpTimeToHTTPDate("19991231235959"), "Fri, 31 Dec 1999 23:59:59 GMT");
  EXPECT_EQ(ftpTimeToHTTPDate("20230229000000"), "");  // not a leap year
  EXPECT_EQ(ftpTimeToHTTPDate("2024022913450"), "");
  EXPECT_EQ(ftpTimeToHTTPDate("20240229246001"), "");
}

TEST(FtpReplies, UnwantedRepliesBecomeTransferErrors) {
  struct Case {
    int code;
    std::string text;
    std::string errCode;
    bool fatal;
    bool over;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {421, "421 Service not available", code::overlimit, false, true,
       "the FTP server refuses more connections: Service not available"},
      {530, "530-Sorry\n530 Too many users", code::overlimit, false, true,
       "the FTP server refuses more connections: Too many users"},
      {530, "530 Server BUSY", code::overlimit, false, true,
       "the FTP server refuses more connections: Server BUSY"},
      {530, "530 Login incorrect.", code::auth, true, false,
       "the FTP server refused the login: Login incorrect."},
      {332, "332 Need account", code::auth, true, false,
       "the FTP server refused the login: Need account"},
      {450, "450 File busy", code::network, false, false,
       "the FTP server is having trouble: File busy"},
      {550, "550 Permission denied.", code::auth, true, false,
       "the FTP server denies access to this file: Permission denied."},
      {553, "553 No such file", code::gone, true, false,
       "the file is not on the FTP server: No such file"},
      {500, "500 Unknown command", code::proto, true, false,
       "unexpected answer of the FTP server (500): Unknown command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    util::Error e = ftpErr(c.code, c.text);
    EXPECT_EQ(e.code, c.errCode);
    EXPECT_EQ(e.fatal, c.fatal);
    EXPECT_EQ(e.over, c.over);
    EXPECT_EQ(e.msg, c.msg);
    EXPECT_EQ(e.status, c.code);
  }
}

// ---- The source of a download ------------------------------------------------------------------

class FtpSourceFor : public qlm::testing::ManagerFixture {};

TEST_F(FtpSourceFor, AddressesAndLogins) {
  auto m = open();
  Settings s = *m->settings();
  s.siteLogins = {{"files.test", "site-user", "site-pw", "", false}};
  ASSERT_TRUE(m->SetSettings(s));

  struct Case {
    std::string url;
    std::string user;  // the download's own
    std::string pass;
    std::string err;  // the expected message; empty: a source
    std::string addr, host, path, wantUser, wantPass;
  };
  const std::string bad = "the address contains characters that are not allowed";
  const std::string folder = "the address points to a folder, not to a file";
  const std::vector<Case> cases = {
      {"ftp://example.test/pub/a%20b.iso", "", "", "", "example.test:21", "example.test",
       "/pub/a b.iso", "anonymous", "visitorxy@"},
      {"ftp://example.test:2121/f.bin;type=i", "", "", "", "example.test:2121", "example.test",
       "/f.bin", "anonymous", "visitorxy@"},
      {"ftp://example.test/f.bin;TYPE=A", "", "", "", "example.test:21", "example.test", "/f.bin",
       "anonymous", "visitorxy@"},
      {"ftp://[::1]:2100/f.bin", "", "", "", "[::1]:2100", "::1", "/f.bin", "anonymous",
       "visitorxy@"},
      {"ftp://u%40x:p%3Aw@example.test/f", "", "", "", "example.test:21", "example.test", "/f",
       "u@x", "p:w"},
      {"ftp://u:p@example.test/f", "own", "own-pw", "", "example.test:21", "example.test", "/f",
       "own", "own-pw"},
      {"ftp://files.test/f", "", "", "", "files.test:21", "files.test", "/f", "site-user",
       "site-pw"},
      {"ftp://files.test/f", "own", "", "", "files.test:21", "files.test", "/f", "own", ""},
      {"ftp://example.test/", "", "", folder, "", "", "", "", ""},
      {"ftp://example.test", "", "", folder, "", "", "", "", ""},
      {"ftp://example.test/pub/", "", "", folder, "", "", "", "", ""},
      {"ftp://example.test/pub/;type=d", "", "", folder, "", "", "", "", ""},
      {"ftp://example.test/a%0D%0ADELE%20x", "", "", bad, "", "", "", "", ""},
      {"ftp://example.test/a%00b", "", "", bad, "", "", "", "", ""},
      {"ftp://example.test/f", "u\r\nDELE x", "", bad, "", "", "", "", ""},
      {"ftp://example.test/f", "u", "p\nDELE x", bad, "", "", "", "", ""},
      {"ftp:///f.bin", "", "", "the address is not valid", "", "", "", "", ""},
      {"not an address at all", "", "", "the address is not valid", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " user " + c.user);
    auto it = std::make_shared<Item>();
    it->d.url = c.url;
    it->d.kind = kind::ftp;
    it->d.user = c.user;
    it->pass = c.pass;
    util::Result<std::shared_ptr<Source>> src;
    {
      std::lock_guard lock(m->mu);
      src = ftpSourceForLocked(*m, it);
    }
    if (!c.err.empty()) {
      ASSERT_FALSE(src);
      EXPECT_EQ(src.error().msg, c.err);
      EXPECT_EQ(src.error().code, code::url);
      EXPECT_TRUE(src.error().fatal);
      continue;
    }
    ASSERT_TRUE(src) << src.error().msg;
    auto* ftp = dynamic_cast<FtpSource*>(src->get());
    ASSERT_NE(ftp, nullptr);
    EXPECT_EQ(ftp->addr(), c.addr);
    EXPECT_EQ(ftp->host(), c.host);
    EXPECT_EQ(ftp->path(), c.path);
    EXPECT_EQ(ftp->user(), c.wantUser);
    EXPECT_EQ(ftp->pass(), c.wantPass);
  }
}

// ---- Against pyftpdlib -------------------------------------------------------------------------

class FtpPyftpdlib : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new qlm::testing::TempDir;
    content_ = new std::string(pattern(64u << 20));
    std::ofstream(root_->file("big.bin"), std::ios::binary) << *content_;
    anon_ = qlm::testing::start_pyftpdlib(root_->path()).release();
    auth_ = qlm::testing::start_pyftpdlib(root_->path(), {"alice", "s3cret pw"}).release();
  }
  static void TearDownTestSuite() {
    delete anon_;
    delete auth_;
    delete root_;
    delete content_;
  }

  static FtpSource source(const qlm::testing::Peer& peer, std::string user, std::string pass,
                          std::string path = "/big.bin") {
    return FtpSource("127.0.0.1:" + std::to_string(peer.port()), "127.0.0.1", std::move(path),
                     std::move(user), std::move(pass));
  }

  // Eight ranges of the file opened at once, each its own conversation; every range must hold
  // exactly its bytes, and the assembled file the digest of the original.
  static void parallelRanges(FtpSource src) {
    const int64_t size = static_cast<int64_t>(content_->size());
    const int parts = 8;
    std::vector<std::string> got(parts);
    std::vector<std::string> errors(parts);
    std::vector<std::thread> workers;
    util::Context ctx;
    for (int i = 0; i < parts; ++i) {
      workers.emplace_back([&, i] {
        int64_t from = size * i / parts;
        int64_t end = i == parts - 1 ? 0 : size * (i + 1) / parts;
        auto opened = src.open(ctx.with_timeout(20s), from, end);
        if (!opened) {
          errors[i] = opened.error().msg;
          return;
        }
        if (opened->meta.total != size || !opened->meta.rangeOK ||
            opened->meta.status != (from > 0 ? 206 : 200)) {
          errors[i] = "wrong meta";
        }
        auto body = readAll(*opened->body);
        (void)opened->body->close();
        if (!body) {
          errors[i] = body.error().msg;
          return;
        }
        got[i] = std::move(*body);
      });
    }
    for (auto& w : workers) w.join();
    std::string assembled;
    for (int i = 0; i < parts; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(errors[i], "");
      int64_t from = size * i / parts;
      int64_t to = size * (i + 1) / parts;
      ASSERT_EQ(static_cast<int64_t>(got[i].size()), to - from);
      EXPECT_TRUE(got[i] == content_->substr(from, to - from)) << "bytes differ";
      assembled += got[i];
    }
    EXPECT_EQ(sha256(assembled), sha256(*content_));
  }

  static qlm::testing::TempDir* root_;
  static std::string* content_;
  static qlm::testing::Peer* anon_;
  static qlm::testing::Peer* auth_;
};

qlm::testing::TempDir* FtpPyftpdlib::root_ = nullptr;
std::string* FtpPyftpdlib::content_ = nullptr;
qlm::testing::Peer* FtpPyftpdlib::anon_ = nullptr;
qlm::testing::Peer* FtpPyftpdlib::auth_ = nullptr;

TEST_F(FtpPyftpdlib, EightParallelRangesWithTheAnonymousLogin) {
  parallelRanges(source(*anon_, "anonymous", "visitorxy@"));
}

TEST_F(FtpPyftpdlib, EightParallelRangesWithAPassword) {
  parallelRanges(source(*auth_, "alice", "s3cret pw"));
}

TEST_F(FtpPyftpdlib, WholeFileMetaAndResume) {
  auto src = source(*auth_, "alice", "s3cret pw");
  util::Context ctx;
  auto whole = src.open(ctx, 0, 0);
  ASSERT_TRUE(whole) << whole.error().msg;
  EXPECT_EQ(whole->meta.status, 200);
  EXPECT_EQ(whole->meta.total, static_cast<int64_t>(content_->size()));
  EXPECT_TRUE(whole->meta.rangeOK);
  EXPECT_TRUE(whole->meta.acceptRange);
  EXPECT_FALSE(whole->meta.lastMod.empty());
  EXPECT_EQ(whole->meta.lastMod.substr(whole->meta.lastMod.size() - 4), " GMT");
  // A stop after the first bytes: the body is closed with the rest unread.
  std::vector<char> buf(1 << 20);
  auto n = whole->body->read(buf.data(), buf.size());
  ASSERT_TRUE(n);
  EXPECT_GT(*n, 0u);
  EXPECT_TRUE(whole->body->close());

  // The resume: REST from where the stop left off, to the end.
  const int64_t at = 40'000'001;
  auto rest = src.open(ctx, at, 0);
  ASSERT_TRUE(rest) << rest.error().msg;
  EXPECT_EQ(rest->meta.status, 206);
  EXPECT_TRUE(rest->meta.rangeOK);
  auto tail = readAll(*rest->body);
  ASSERT_TRUE(tail) << tail.error().msg;
  EXPECT_EQ(tail->size(), content_->size() - at);
  EXPECT_TRUE(*tail == content_->substr(at)) << "bytes differ";
}

TEST_F(FtpPyftpdlib, WrongLoginAndMissingFile) {
  util::Context ctx;
  struct Case {
    FtpSource src;
    std::string errCode;
    std::string prefix;
  };
  std::vector<Case> cases = {
      {source(*auth_, "alice", "wrong"), code::auth, "the FTP server refused the login: "},
      {source(*auth_, "mallory", "s3cret pw"), code::auth, "the FTP server refused the login: "},
      {source(*anon_, "alice", "s3cret pw"), code::auth, "the FTP server refused the login: "},
      {source(*anon_, "anonymous", "visitorxy@", "/nothing-here.bin"), code::gone,
       "the file is not on the FTP server: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.src.user() + " " + c.src.path());
    auto start = Clock::now();
    auto opened = c.src.open(ctx.with_timeout(10s), 0, 0);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, c.errCode);
    EXPECT_TRUE(opened.error().fatal);
    EXPECT_EQ(opened.error().msg.rfind(c.prefix, 0), 0u) << opened.error().msg;
    EXPECT_LT(Clock::now() - start, 5s);
  }
}

// ---- Against the scripted peer -----------------------------------------------------------------

std::string endless() {
  std::string s = "211-Features:\r\n";
  for (int i = 0; i < 250; ++i) s += " FEATURE" + std::to_string(i) + "\r\n";
  return s;
}

TEST(FtpScripted, FailureTable) {
  const std::string file = pattern(300'000, 3);
  enum class Want { ok, openError, readError };
  struct Case {
    std::string name;
    FtpPeerOptions opts;
    Want want;
    std::string errCode = "";
    std::string msg = "";
    bool fatal = false;
    bool over = false;
    int64_t from = 0;
    int64_t end = 0;
    std::string sent = "";  // a command that must have been sent
  };
  auto opts = [&](auto change) {
    FtpPeerOptions o;
    o.content = file;
    change(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"plain", opts([](auto&) {}), Want::ok, "", "", false, false, 0, 0, "EPSV"},
      {"replies in pieces", opts([](auto& o) { o.split = true; }), Want::ok},
      {"greeting after 120", opts([](auto& o) { o.greeting = "120 wait\r\n220 ready\r\n"; }),
       Want::ok},
      {"multi-line greeting",
       opts([](auto& o) { o.greeting = "220-Welcome\r\n220-rules\r\nfree text\r\n220 go\r\n"; }),
       Want::ok},
      {"EPSV refused, PASV used", opts([](auto& o) { o.refuseEpsv = true; }), Want::ok, "", "",
       false, false, 0, 0, "PASV"},
      {"EPSV with a useless port",
       opts([](auto& o) { o.replies["EPSV"] = "229 Extended Passive Mode (|||0|)\r\n"; }), Want::ok,
       "", "", false, false, 0, 0, "PASV"},
      // Were the address numbers used, the data connection would go to 10.9.8.7 and fail.
      {"PASV naming another host", opts([](auto& o) {
         o.refuseEpsv = true;
         o.pasvHost = "10,9,8,7";
       }),
       Want::ok},
      {"final reply 250", opts([](auto& o) { o.finalReply = "250 Done.\r\n"; }), Want::ok},
      {"a range", opts([](auto&) {}), Want::ok, "", "", false, false, 1000, 5000, "REST 1000"},
      {"unreadable PASV", opts([](auto& o) {
         o.refuseEpsv = true;
         o.replies["PASV"] = "227 Entering Passive Mode (1,2,3)\r\n";
       }),
       Want::openError, code::proto, "the FTP server sent an unreadable address", true},
      {"PASV refused", opts([](auto& o) {
         o.refuseEpsv = true;
         o.replies["PASV"] = "502 No passive mode\r\n";
       }),
       Want::openError, code::proto, "unexpected answer of the FTP server (502): No passive mode",
       true},
      {"endless multi-line reply", opts([](auto& o) { o.replies["FEAT"] = endless(); }),
       Want::openError, code::network, "connection problem: the FTP server sent an endless reply"},
      {"reply line without its end", opts([](auto& o) { o.greeting = "220 ready"; }),
       Want::openError, code::timeout, "the server did not answer in time"},
      {"multi-line reply that never ends",
       opts([](auto& o) { o.replies["TYPE"] = "200-one\r\n200-two\r\n"; }), Want::openError,
       code::timeout, "the server did not answer in time"},
      {"busy greeting", opts([](auto& o) { o.greeting = "421 Too many users\r\n"; }),
       Want::openError, code::overlimit, "the FTP server refuses more connections: Too many users",
       false, true},
      {"TYPE I refused", opts([](auto& o) { o.replies["TYPE"] = "500 What?\r\n"; }),
       Want::openError, code::proto, "unexpected answer of the FTP server (500): What?", true},
      {"wrong password", opts([](auto& o) {
         o.user = "anonymous";
         o.pass = "other";
       }),
       Want::openError, code::auth, "the FTP server refused the login: Login incorrect.", true},
      {"RETR denied", opts([](auto& o) { o.replies["RETR"] = "550 Permission denied.\r\n"; }),
       Want::openError, code::auth, "the FTP server denies access to this file: Permission denied.",
       true},
      {"RETR missing", opts([](auto& o) { o.replies["RETR"] = "550 No such file.\r\n"; }),
       Want::openError, code::gone, "the file is not on the FTP server: No such file.", true},
      {"dropped, size unknown, 426", opts([](auto& o) {
         o.replies["SIZE"] = "550 SIZE not allowed in this mode\r\n";
         o.dropAfter = 100'000;
         o.finalReply = "426 Connection closed; transfer aborted.\r\n";
       }),
       Want::readError, code::network, "the connection ended early"},
      {"dropped, no final reply", opts([](auto& o) {
         o.dropAfter = 100'000;
         o.finalReply = "";
       }),
       Want::readError, code::network, "the connection ended early"},
      {"dropped, control closed too", opts([](auto& o) {
         o.dropAfter = 100'000;
         o.finalReply = "";
         o.closeAfterData = true;
       }),
       Want::readError, code::network, "the connection ended early"},
      {"dropped, final reply in pieces", opts([](auto& o) {
         o.dropAfter = 100'000;
         o.split = true;
         o.finalReply = "451-Local error\r\n451 aborted\r\n";
       }),
       Want::readError, code::network, "the connection ended early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtpPeer peer(c.opts);
    // The open runs with the real step limits under the context's limit, which bounds it (a
    // short one where the server falls silent); the wait for a final reply that never comes
    // uses a short reply limit.
    FtpSource src = sourceFor(peer, c.want == Want::readError ? kFast : FtpTimeouts{});
    const auto limit = c.errCode == code::timeout ? 700ms : 10000ms;
    auto start = Clock::now();
    util::Context ctx;
    auto opened = src.open(ctx.with_timeout(limit), c.from, c.end);
    if (c.want == Want::openError) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().code, c.errCode);
      EXPECT_EQ(opened.error().msg, c.msg);
      EXPECT_EQ(opened.error().fatal, c.fatal);
      EXPECT_EQ(opened.error().over, c.over);
      EXPECT_LT(Clock::now() - start, limit + 2s);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().msg;
    auto body = readAll(*opened->body);
    (void)opened->body->close();
    if (c.want == Want::readError) {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().code, c.errCode);
      EXPECT_EQ(body.error().msg, c.msg);
      EXPECT_FALSE(body.error().fatal);
    } else {
      ASSERT_TRUE(body) << body.error().msg;
      int64_t to = c.end > 0 ? c.end : static_cast<int64_t>(file.size());
      EXPECT_TRUE(*body == file.substr(c.from, to - c.from)) << "bytes differ";
      EXPECT_EQ(opened->meta.total, static_cast<int64_t>(file.size()));
      EXPECT_EQ(opened->meta.lastMod, "Thu, 29 Feb 2024 13:45:01 GMT");
      EXPECT_EQ(peer.dataConnections(), 1);
    }
    if (!c.sent.empty()) {
      EXPECT_TRUE(sawCommand(peer, c.sent)) << c.sent;
    }
  }
}

TEST(FtpScripted, RestartSupport) {
  const std::string file = pattern(50'000, 5);
  {
    // No REST STREAM in FEAT: the whole file is not resumable.
    FtpPeerOptions o;
    o.content = file;
    o.replies["FEAT"] = "211-Features:\r\n SIZE\r\n211 End\r\n";
    ScriptedFtpPeer peer(o);
    auto opened = sourceFor(peer).open(util::Context{}, 0, 0);
    ASSERT_TRUE(opened) << opened.error().msg;
    EXPECT_FALSE(opened->meta.rangeOK);
    EXPECT_FALSE(opened->meta.acceptRange);
  }
  {
    // REST refused: the transfer begins at byte 0 and runs to the end, whatever the range.
    FtpPeerOptions o;
    o.content = file;
    o.replies["REST"] = "502 REST not implemented\r\n";
    ScriptedFtpPeer peer(o);
    auto opened = sourceFor(peer).open(util::Context{}, 1000, 2000);
    ASSERT_TRUE(opened) << opened.error().msg;
    EXPECT_EQ(opened->meta.status, 200);
    EXPECT_FALSE(opened->meta.rangeOK);
    auto body = readAll(*opened->body);
    ASSERT_TRUE(body) << body.error().msg;
    EXPECT_TRUE(*body == file);
    EXPECT_FALSE(sawCommand(peer, "FEAT"));
  }
  {
    // A range from 0: limited to its end, without waiting for the final reply.
    FtpPeerOptions o;
    o.content = file;
    o.finalReply = "";
    ScriptedFtpPeer peer(o);
    auto opened =
        sourceFor(peer, FtpTimeouts{2000ms, 2000ms, 30000ms}).open(util::Context{}, 0, 777);
    ASSERT_TRUE(opened) << opened.error().msg;
    auto start = Clock::now();
    auto body = readAll(*opened->body);
    ASSERT_TRUE(body) << body.error().msg;
    EXPECT_TRUE(*body == file.substr(0, 777));
    EXPECT_LT(Clock::now() - start, 2s);
  }
}

TEST(FtpScripted, ConnectionLimitsAndRefusedConnects) {
  FtpPeerOptions o;
  o.content = pattern(10'000, 9);
  o.maxSessions = 2;
  ScriptedFtpPeer peer(o);
  FtpSource src = sourceFor(peer);
  util::Context ctx;
  auto a = src.open(ctx, 0, 0);
  auto b = src.open(ctx, 0, 0);
  ASSERT_TRUE(a) << a.error().msg;
  ASSERT_TRUE(b) << b.error().msg;
  auto c = src.open(ctx, 0, 0);
  ASSERT_FALSE(c);
  EXPECT_EQ(peer.refusedSessions(), 1);
  EXPECT_EQ(c.error().code, code::overlimit);
  EXPECT_TRUE(c.error().over);
  EXPECT_FALSE(c.error().fatal);
  EXPECT_EQ(c.error().status, 421);

  // Nothing listens on a port just freed.
  uint16_t port = qlm::testing::free_port();
  FtpSource nowhere("127.0.0.1:" + std::to_string(port), "127.0.0.1", "/f", "anonymous", "x",
                    kFast);
  auto d = nowhere.open(ctx, 0, 0);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code, code::network);
  EXPECT_EQ(d.error().msg.rfind("cannot connect: ", 0), 0u) << d.error().msg;
  EXPECT_TRUE(d.error().over);
}

TEST(FtpScripted, CancellationEndsOpensAndReads) {
  // An open waiting on a greeting that never ends.
  {
    FtpPeerOptions o;
    o.greeting = "220 never ends";
    ScriptedFtpPeer peer(o);
    FtpSource src = sourceFor(peer, FtpTimeouts{});
    util::Context ctx;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(100ms);
      ctx.cancel();
    });
    auto start = Clock::now();
    auto opened = src.open(ctx, 0, 0);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, "canceled");
    EXPECT_LT(Clock::now() - start, 2s);
  }
  // A body waiting for the final reply of a transfer whose data has ended.
  {
    FtpPeerOptions o;
    o.content = pattern(20'000, 11);
    o.finalReply = "";
    ScriptedFtpPeer peer(o);
    FtpSource src = sourceFor(peer, FtpTimeouts{});
    util::Context ctx;
    auto opened = src.open(ctx, 0, 0);
    ASSERT_TRUE(opened) << opened.error().msg;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(200ms);
      ctx.cancel();
    });
    auto start = Clock::now();
    auto body = readAll(*opened->body);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().code, "canceled");
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_TRUE(opened->body->close());
  }
  // An open whose context was cancelled before it began makes no connection at all.
  {
    FtpPeerOptions o;
    ScriptedFtpPeer peer(o);
    util::Context ctx;
    ctx.cancel();
    auto opened = sourceFor(peer).open(ctx, 0, 0);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, "canceled");
    EXPECT_TRUE(peer.commands().empty());
  }
}

TEST(FtpScripted, CommandsOfOneConversation) {
  FtpPeerOptions o;
  o.content = pattern(1000, 13);
  ScriptedFtpPeer peer(o);
  FtpSource src("127.0.0.1:" + std::to_string(peer.port()), "127.0.0.1", "/dir/f.bin", "bob", "pw",
                kFast);
  auto opened = src.open(util::Context{}, 10, 0);
  ASSERT_TRUE(opened) << opened.error().msg;
  ASSERT_TRUE(readAll(*opened->body));
  EXPECT_TRUE(opened->body->close());
  // QUIT is sent on close; give the peer a moment to log it.
  auto until = Clock::now() + 2s;
  while (peer.commands().size() < 9 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  const std::vector<std::string> want = {"USER bob",        "PASS pw",         "TYPE I",
                                         "SIZE /dir/f.bin", "MDTM /dir/f.bin", "EPSV",
                                         "REST 10",         "RETR /dir/f.bin", "QUIT"};
  EXPECT_EQ(peer.commands(), want);
}

// ---- Downloads through the manager -------------------------------------------------------------

class FtpDownload : public qlm::testing::ManagerFixture {
 protected:
  std::shared_ptr<Manager> start(std::chrono::milliseconds retryBase = 20ms) {
    Options o;
    o.retryBase = retryBase;
    o.connectTimeout = 5s;
    o.idleTimeout = 5s;
    o.journalEvery = 200ms;
    auto m = open(o);
    Settings s = *m->settings();
    s.maxRetries = 3;
    s.autoRetry = false;
    EXPECT_TRUE(m->SetSettings(s));
    return m;
  }

  std::string add(const std::shared_ptr<Manager>& m, const std::string& url,
                  const std::string& user = "", const std::string& pass = "") {
    AddRequest r = qlm::testing::req(url);
    r.dir = tmp_.file("dl");
    r.start = true;
    r.maxConns = 8;
    r.user = user;
    r.pass = pass;
    auto v = m->Add(r);
    EXPECT_TRUE(v) << (v ? "" : v.error().msg);
    return v ? v->id : "";
  }

  Download settle(const std::shared_ptr<Manager>& m, const std::string& id) {
    EXPECT_TRUE(qlm::testing::eventually([&] { return !running(m, id); }, 30s)) << "still running";
    return record(m, id);
  }

  std::string fileSha(const Download& d) {
    auto h = hashFile(util::Context(), d.dir + "/" + d.fileName, "sha256");
    return h ? *h : "unreadable: " + h.error().msg;
  }
};

TEST_F(FtpDownload, SixtyFourMiBOverEightConnectionsWithBothLogins) {
  qlm::testing::TempDir root;
  const std::string content = pattern(64u << 20, 21);
  std::ofstream(root.file("big.bin"), std::ios::binary) << content;
  auto anon = qlm::testing::start_pyftpdlib(root.path());
  auto auth = qlm::testing::start_pyftpdlib(root.path(), {"alice", "s3cret pw"});
  auto m = start();
  std::string a = add(m, "ftp://127.0.0.1:" + std::to_string(anon->port()) + "/big.bin");
  std::string b =
      add(m, "ftp://127.0.0.1:" + std::to_string(auth->port()) + "/big.bin", "alice", "s3cret pw");
  for (const auto& id : {a, b}) {
    Download d = settle(m, id);
    ASSERT_EQ(d.status, status::completed) << d.err;
    EXPECT_EQ(d.size, static_cast<int64_t>(content.size()));
    EXPECT_EQ(fileSha(d), sha256(content));
  }
  EXPECT_NE(record(m, a).fileName, record(m, b).fileName);

  // A wrong password ends the download at once with the login error, without retries.
  std::string c =
      add(m, "ftp://127.0.0.1:" + std::to_string(auth->port()) + "/big.bin", "alice", "wrong");
  Download d = settle(m, c);
  EXPECT_EQ(d.status, status::error);
  EXPECT_EQ(d.errCode, code::auth);
  EXPECT_EQ(d.err.rfind("the FTP server refused the login: ", 0), 0u) << d.err;
}

TEST_F(FtpDownload, ResumesAfterAStop) {
  qlm::testing::TempDir root;
  const std::string content = pattern(24u << 20, 23);
  std::ofstream(root.file("r.bin"), std::ios::binary) << content;
  auto peer = qlm::testing::start_pyftpdlib(root.path(), {"alice", "pw"});
  auto m = start();
  ASSERT_TRUE(m->SetSpeedLimit(true, 4096));
  std::string id = add(m, "ftp://alice:pw@127.0.0.1:" + std::to_string(peer->port()) + "/r.bin");
  ASSERT_TRUE(qlm::testing::eventually([&] { return record(m, id).done > (2 << 20); }, 20s));
  ASSERT_TRUE(m->Pause(id));
  Download paused = record(m, id);
  EXPECT_EQ(paused.status, status::paused);
  ASSERT_FALSE(paused.segments.empty());
  ASSERT_LT(paused.done, static_cast<int64_t>(content.size()));

  ASSERT_TRUE(m->SetSpeedLimit(false, 4096));
  size_t before = peer->output().size();
  ASSERT_TRUE(m->Start(id));
  Download d = settle(m, id);
  ASSERT_EQ(d.status, status::completed) << d.err;
  EXPECT_EQ(fileSha(d), sha256(content));
  // The second run went on from the journal: its transfers restarted past byte 0.
  std::string log = peer->output().substr(before);
  EXPECT_NE(log.find("<- REST "), std::string::npos) << log;
  EXPECT_EQ(log.find("<- REST 0\n"), std::string::npos);
}

TEST_F(FtpDownload, AnUnknownSizeCompletesOnlyWithARealEnd) {
  const std::string content = pattern(400'000, 27);
  auto m = start();
  struct Case {
    std::string name;
    int64_t dropAfter;
    std::string finalReply;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"complete with 226", -1, "226 Transfer complete.\r\n", true},
      {"broken off with 426", 150'000, "426 Connection closed; transfer aborted.\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FtpPeerOptions o;
    o.content = content;
    o.replies["SIZE"] = "550 SIZE not allowed\r\n";
    o.dropAfter = c.dropAfter;
    o.finalReply = c.finalReply;
    ScriptedFtpPeer peer(o);
    std::string id = add(m, peer.url("/" + c.name + ".bin"));
    Download d = settle(m, id);
    if (c.complete) {
      ASSERT_EQ(d.status, status::completed) << d.err;
      EXPECT_EQ(fileSha(d), sha256(content));
    } else {
      EXPECT_EQ(d.status, status::error);
      EXPECT_EQ(d.errCode, code::network);
      EXPECT_EQ(d.err, "the connection ended early");
    }
  }
}

TEST_F(FtpDownload, AServerThatRefusesAThirdConnectionStillGivesTheWholeFile) {
  const std::string content = pattern(6u << 20, 29);
  FtpPeerOptions o;
  o.content = content;
  o.maxSessions = 2;
  ScriptedFtpPeer peer(o);
  // The peer frees a session only once it has seen its connection close, which on a loaded
  // machine can lag behind the client: retries far enough apart outlast that lag.
  auto m = start(250ms);
  // Slow enough that the first two connections are still receiving when more are tried.
  ASSERT_TRUE(m->SetSpeedLimit(true, 8192));
  std::string id = add(m, peer.url("/busy.bin"));
  Download d = settle(m, id);
  ASSERT_EQ(d.status, status::completed) << d.err;
  EXPECT_EQ(fileSha(d), sha256(content));
  EXPECT_GT(peer.refusedSessions(), 0);
}

}  // namespace
}  // namespace qlm::core
