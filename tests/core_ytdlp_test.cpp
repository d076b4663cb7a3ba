#include "core/ytdlp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/manager.h"
#include "core/types.h"
#include "support/manager_fixture.h"
#include "support/temp_dir.h"
#include "util/context.h"
#include "util/strings.h"

namespace qlm::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace bj = boost::json;

std::string fixturePath(const std::string& name) {
  return std::string(QLM_SOURCE_DIR) + "/tests/fixtures/ytdlp/" + name;
}

std::string fixture(const std::string& name) {
  std::ifstream in(fixturePath(name), std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string fakeTool() {
  return std::string(QLM_SOURCE_DIR) + "/tests/support/misbehaving_ytdlp.sh";
}

YTAnswer answerOf(const std::string& name) {
  auto a = readYTAnswer(cleanJSON(fixture(name)));
  EXPECT_TRUE(a.has_value()) << name << ": " << (a ? "" : a.error().msg);
  return a ? *a : YTAnswer{};
}

// ---- Readers and cleaning ------------------------------------------------------------------

TEST(YTReaders, LooseValues) {
  struct Case {
    const char* json;
    double num;
    const char* str;
    bool flag;
  };
  const Case cases[] = {
      {"null", 0, "", false},
      {"\"NA\"", 0, "NA", false},
      {"\"123\"", 123, "123", false},
      {"12.5", 12.5, "", false},
      {"-3", -3, "", false},
      {"true", 0, "", true},
      {"false", 0, "", false},
      {"\"true\"", 0, "true", false},
      {"\" 7 \"", 0, " 7 ", false},
      {"\"nan\"", 0, "nan", false},
      {"\"inf\"", 0, "inf", false},
      {"[1]", 0, "", false},
      {"{\"a\":1}", 0, "", false},
      {"1e400", 0, "", false},
      {"18446744073709551615", 18446744073709551615.0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    bj::value v = bj::parse(c.json);
    EXPECT_EQ(looseNum(&v), c.num);
    EXPECT_EQ(looseStr(&v), c.str);
    EXPECT_EQ(looseFlag(&v), c.flag);
  }
  EXPECT_EQ(looseNum(nullptr), 0);
  EXPECT_EQ(looseStr(nullptr), "");
  EXPECT_FALSE(looseFlag(nullptr));
}

TEST(YTReaders, RecordedAnswers) {
  YTAnswer direct = answerOf("direct.json");
  EXPECT_EQ(direct.title, "clip");
  ASSERT_EQ(direct.formats.size(), 1u);
  EXPECT_EQ(direct.formats[0].id, "mp4");
  EXPECT_EQ(direct.formats[0].height, 0);
  EXPECT_EQ(direct.formats[0].vcodec, "");  // null: counts as present
  EXPECT_TRUE(direct.formats[0].hasVideo());
  EXPECT_TRUE(direct.formats[0].hasAudio());

  YTAnswer hls = answerOf("hls.json");
  EXPECT_EQ(hls.title, "Stream page (1)");
  ASSERT_EQ(hls.formats.size(), 3u);
  EXPECT_EQ(hls.formats[0].vcodec, "none");
  EXPECT_FALSE(hls.formats[0].hasVideo());
  EXPECT_EQ(hls.formats[2].height, 180);
  EXPECT_TRUE(hls.formats[2].vcodec.starts_with("avc1"));
  EXPECT_EQ(hls.formats[2].acodec, "none");
  EXPECT_DOUBLE_EQ(hls.formats[2].tbr, 405.9);

  YTAnswer two = answerOf("two.json");
  EXPECT_EQ(two.type, "playlist");
  EXPECT_EQ(two.count, 2);
  ASSERT_EQ(two.entries.size(), 1u);
  EXPECT_FALSE(two.entries[0].formats.empty());

  YTAnswer empty = answerOf("emptylist.json");
  ASSERT_EQ(empty.entries.size(), 3u);
  EXPECT_TRUE(empty.entries[0].title.empty() && empty.entries[0].formats.empty());
}

TEST(YTReaders, BadShapes) {
  // A format that is not an object is an empty format; an entry that is not an object or null
  // fails the whole read, as does a formats key that is no list.
  auto a = readYTAnswer(R"({"formats":[1,"x",{"format_id":"a","ext":"MP4","height":"720.9"}]})");
  ASSERT_TRUE(a.has_value());
  ASSERT_EQ(a->formats.size(), 3u);
  EXPECT_TRUE(a->formats[0].id.empty() && a->formats[0].ext.empty());
  EXPECT_EQ(a->formats[2].ext, "mp4");
  EXPECT_EQ(a->formats[2].height, 720);
  EXPECT_FALSE(readYTAnswer(R"({"entries":[3]})").has_value());
  EXPECT_FALSE(readYTAnswer(R"({"formats":"x"})").has_value());
  EXPECT_FALSE(readYTAnswer("[1]").has_value());
  EXPECT_FALSE(readYTAnswer("not json").has_value());
  // Heights and counts beyond int's range or below zero, and sizes beyond 10^18 bytes, as a
  // page may claim them: kept within what the choices can show and sum.
  struct Claim {
    const char* json;
    int64_t height, count, formatHeight, size;
  };
  const Claim claims[] = {
      {R"({"height":7.3e36,"playlist_count":1e300,"formats":[{"height":1e19,"filesize":1e30}]})",
       2147483647, 2147483647, 2147483647, 1000000000000000000},
      {R"({"height":-5,"playlist_count":-1,"formats":[{"height":"-720","filesize":-3}]})", 0, 0, 0,
       0},
      {R"({"height":2147483648,"formats":[{"height":1080.7,"tbr":1e300}]})", 2147483647, 0, 1080,
       1000000000000000000},
  };
  for (const auto& c : claims) {
    SCOPED_TRACE(c.json);
    auto claimed = readYTAnswer(c.json);
    ASSERT_TRUE(claimed.has_value());
    EXPECT_EQ(claimed->height, c.height);
    EXPECT_EQ(claimed->count, c.count);
    ASSERT_EQ(claimed->formats.size(), 1u);
    EXPECT_EQ(claimed->formats[0].height, c.formatHeight);
    EXPECT_EQ(formatSize(claimed->formats[0], 1e300), c.size);
  }
  auto null = readYTAnswer(" null ");
  ASSERT_TRUE(null.has_value());
  EXPECT_TRUE(null->title.empty());
}

TEST(YTClean, WarningsAndNonNumbers) {
  std::string raw = fixture("nan.json");
  std::string clean = cleanJSON(raw);
  EXPECT_EQ(clean.front(), '{');
  auto a = readYTAnswer(clean);
  ASSERT_TRUE(a.has_value()) << a.error().msg;
  EXPECT_EQ(a->duration, 0);
  EXPECT_EQ(a->title, "NaN and Infinity stay in texts");
  EXPECT_EQ(a->formats[1].tbr, 0);
  EXPECT_EQ(a->formats[2].tbr, 0);

  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  {\"a\":1}  ", "{\"a\":1}"},
      {"junk\n{\"a\":NaN}", "{\"a\":null}"},
      {"junk without object", "junk without object"},
      {"{\"a\":[NaN,-Infinity,Infinity]}", "{\"a\":[null,null,null]}"},
      {"{\"s\":\"x\\\"NaN\\\\\",\"b\":NaN}", "{\"s\":\"x\\\"NaN\\\\\",\"b\":null}"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanJSON(c.in), c.out) << c.in;
}

// ---- Error mapping -------------------------------------------------------------------------

TEST(YTError, RecordedLinesAndPhrases) {
  std::istringstream in(fixture("errors.txt"));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto t1 = line.find('\t');
    auto t2 = line.find('\t', t1 + 1);
    std::string code = line.substr(0, t1);
    bool fatal = line.substr(t1 + 1, t2 - t1 - 1) == "1";
    std::string out = "[debug] something first\n" + line.substr(t2 + 1) + "\n";
    SCOPED_TRACE(line);
    util::Error e = ytError(out, "exit status 1");
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(e.fatal, fatal);
    ++n;
  }
  EXPECT_GT(n, 0);
  util::Error url = ytError("ERROR: Unsupported URL: http://x/A", "");
  EXPECT_EQ(url.msg,
            "no downloadable video was found at this address (Unsupported URL: http://x/A)");
  util::Error tool =
      ytError("ERROR: unable to create directory [Errno 20] Not a directory: '/r'", "");
  EXPECT_EQ(tool.msg, "yt-dlp: unable to create directory [Errno 20] Not a directory: '/r'");
  EXPECT_EQ(ytError("ERROR: Requested format is not available", "").msg,
            "Requested format is not available");
}

TEST(YTError, EdgeCases) {
  struct Case {
    const char* name;
    std::string out;
    std::string err;
    std::string code;
    std::string msg;  // empty: not checked
  };
  std::string long1000(1000, 'a');
  long1000.replace(100, 7, "drm ...");  // outside the last 300 bytes
  std::string tail = long1000.substr(700);
  const Case cases[] = {
      {"last ERROR wins", "ERROR: Unsupported URL: a\nERROR: connection reset by peer\n", "",
       code::network, "connection reset by peer"},
      {"empty last ERROR falls back to the whole output", "ERROR: drm\nERROR:   \n", "", code::drm,
       "ERROR: drm\nERROR:"},
      {"format before ffmpeg", "ERROR: Requested format is not available; ffmpeg was asked", "",
       code::format, ""},
      {"drm inside a word", "ERROR: the hydrmeter broke", "", code::drm, ""},
      {"no ERROR line: last 300 bytes", long1000, "", code::tool, "yt-dlp: " + tail},
      {"nothing written: the wait's error", "", "signal: killed", code::tool,
       "yt-dlp: signal: killed"},
      {"right quotation mark", "ERROR: Sign in to confirm you\xE2\x80\x99re not a bot", "",
       code::botcheck, "Sign in to confirm you\xE2\x80\x99re not a bot"},
      {"upper case matched", "ERROR: HTTP ERROR 410: GONE", "", code::gone, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::Error e = ytError(c.out, c.err);
    EXPECT_EQ(e.code, c.code);
    if (!c.msg.empty()) {
      EXPECT_EQ(e.msg, c.msg);
    }
    EXPECT_EQ(e.retryAfter.count(), 0);
    EXPECT_EQ(e.status, 0);
  }
  // Messages are cut to 400 bytes however long the line.
  util::Error big = ytError("ERROR: " + std::string(5000, 'z'), "");
  EXPECT_EQ(big.msg, "yt-dlp: " + std::string(400, 'z'));
}

// ---- Choices -------------------------------------------------------------------------------

std::vector<std::string> selectors(const YTChoices& c) {
  std::vector<std::string> s;
  for (const auto& f : c.formats) s.push_back(f.selector);
  return s;
}

TEST(YTChoicesTest, RecordedPages) {
  {
    YTChoices c = ytChoices(answerOf("direct.json"), true);
    ASSERT_EQ(c.formats.size(), 2u);
    EXPECT_EQ(c.formats[0].selector, "bv*+ba/b");
    EXPECT_EQ(c.formats[0].label, "video");
    EXPECT_EQ(c.formats[1].selector, "ba/b");
    EXPECT_EQ(c.formats[1].label, "audio MP3");
    EXPECT_EQ(c.formats[1].size, 0);
    EXPECT_FALSE(c.needFfmpeg);
  }
  {
    YTChoices c = ytChoices(answerOf("html5.json"), false);
    ASSERT_EQ(c.formats.size(), 1u);  // no sound-only format: no sound choice without ffmpeg
    EXPECT_EQ(c.formats[0].selector, "b");
    EXPECT_EQ(c.formats[0].label, "video MP4");
    EXPECT_EQ(c.formats[0].ext, "mp4");
  }
  {
    YTChoices c = ytChoices(answerOf("sizes.json"), false);
    EXPECT_EQ(selectors(c), (std::vector<std::string>{"b[height<=720]/b", "b[height<=360]/b"}));
    EXPECT_EQ(c.formats[0].label, "720p MP4");
    EXPECT_EQ(c.bestHeight, 720);
  }
  {
    YTChoices c = ytChoices(answerOf("hls.json"), true);
    EXPECT_EQ(selectors(c),
              (std::vector<std::string>{ytMergeSelector(180), ytMergeSelector(90), "ba/b"}));
    EXPECT_EQ(c.formats[0].ext, "mp4");
    EXPECT_EQ(c.formats[0].label, "180p MP4");
    EXPECT_EQ(c.bestHeight, 180);
    EXPECT_TRUE(c.formats[2].audio);
    EXPECT_FALSE(c.needFfmpeg);
  }
  {
    YTChoices c = ytChoices(answerOf("hls.json"), false);
    EXPECT_TRUE(c.needFfmpeg);
    ASSERT_EQ(c.formats.size(), 1u);
    EXPECT_EQ(c.formats[0].selector, "ba[ext=m4a]/ba");
    EXPECT_EQ(c.formats[0].label, "audio MP4");
    EXPECT_TRUE(c.formats[0].audio);
    EXPECT_EQ(c.bestHeight, 180);
  }
  {
    YTChoices c = ytChoices(answerOf("drm.json"), true);
    EXPECT_TRUE(c.formats.empty());
    EXPECT_FALSE(c.needFfmpeg);
    EXPECT_EQ(c.bestHeight, 0);
  }
  {
    // Storyboards are never offered, not even their height.
    YTChoices c = ytChoices(answerOf("mhtml.json"), false);
    EXPECT_EQ(selectors(c), (std::vector<std::string>{"b[height<=720]/b", "b[height<=360]/b"}));
    EXPECT_EQ(c.bestHeight, 720);
  }
  {
    YTAnswer none;
    none.ext = "webm";
    none.height = 480;
    YTChoices c = ytChoices(none, true);
    ASSERT_EQ(c.formats.size(), 1u);
    EXPECT_EQ(c.formats[0].selector, "b");
    EXPECT_EQ(c.formats[0].label, "480p WEBM");
    EXPECT_EQ(c.formats[0].height, 480);
    EXPECT_EQ(c.bestHeight, 480);
  }
}

YTFormat fmtOf(std::string id, std::string ext, int64_t h, std::string v, std::string a, double tbr,
               double size = 0) {
  YTFormat f;
  f.id = std::move(id);
  f.ext = std::move(ext);
  f.height = h;
  f.vcodec = std::move(v);
  f.acodec = std::move(a);
  f.tbr = tbr;
  f.size = size;
  return f;
}

TEST(YTChoicesTest, Rules) {
  // Picture-only formats at 12 heights plus two sound-only formats.
  YTAnswer info;
  info.duration = 10;
  for (int i = 1; i <= 12; ++i)
    info.formats.push_back(fmtOf("v", "mp4", i * 100, "avc1", "none", i));
  info.formats.push_back(fmtOf("a1", "webm", 0, "none", "opus", 160, 5000));
  info.formats.push_back(fmtOf("a2", "m4a", 0, "none", "mp4a", 128, 4000));
  {
    YTChoices c = ytChoices(info, true);
    ASSERT_EQ(c.formats.size(), 11u);  // 10 heights, then the sound choice
    EXPECT_EQ(c.formats[0].height, 1200);
    EXPECT_EQ(c.formats[9].height, 300);
    EXPECT_EQ(c.bestHeight, 1200);
    // tbr 12 kbit/s for 10 s plus the m4a estimate.
    EXPECT_EQ(c.formats[0].size, 15000 + 4000);
    EXPECT_EQ(c.formats[10].size, 5000);  // the best sound by tbr: opus
  }
  {
    YTChoices c = ytChoices(info, false);
    EXPECT_TRUE(c.needFfmpeg);
    ASSERT_EQ(c.formats.size(), 1u);
    EXPECT_EQ(c.formats[0].selector, "ba[ext=m4a]/ba");
    EXPECT_EQ(c.formats[0].label, "audio M4A");
    EXPECT_EQ(c.formats[0].size, 4000);
  }
  {
    // No sound anywhere: picture-only formats play alone.
    YTAnswer mute;
    mute.formats = {fmtOf("a", "webm", 720, "vp9", "none", 1000),
                    fmtOf("b", "mp4", 720, "avc1", "none", 500),
                    fmtOf("c", "mp4", 360, "avc1", "none", 300)};
    YTChoices c = ytChoices(mute, false);
    EXPECT_EQ(selectors(c), (std::vector<std::string>{"b[height<=720]/b", "b[height<=360]/b"}));
    EXPECT_EQ(c.formats[0].ext, "mp4");  // mp4 beats a higher rate without ffmpeg
  }
  {
    // With ffmpeg an avc1 picture beats a higher rate of another codec.
    YTAnswer two;
    two.formats = {fmtOf("x", "webm", 720, "vp9", "none", 2000, 900),
                   fmtOf("y", "mp4", 720, "avc1.4d", "none", 1000, 700),
                   fmtOf("z", "mp4", 720, "avc1.64", "none", 1000, 800)};
    YTChoices c = ytChoices(two, true);
    ASSERT_EQ(c.formats.size(), 1u);
    EXPECT_EQ(c.formats[0].size, 700);  // equal rates keep the earlier pick
  }
  {
    // Dropped: DRM, mhtml, no ID and no extension, neither picture nor sound.
    YTAnswer bad;
    bad.formats = {fmtOf("", "", 720, "avc1", "mp4a", 1),
                   fmtOf("n", "mp4", 720, "none", "none", 1)};
    YTFormat drm = fmtOf("d", "mp4", 720, "avc1", "mp4a", 1);
    drm.hasDRM = true;
    bad.formats.push_back(drm);
    YTChoices c = ytChoices(bad, true);
    EXPECT_TRUE(c.formats.empty());
    EXPECT_FALSE(c.needFfmpeg);
  }
}

TEST(YTChoicesTest, SelectorsAndLabels) {
  struct Sel {
    std::string in;
    std::string out;
  };
  const Sel sels[] = {
      {"bv*+ba/b", "b"},
      {"bv*+ba", ""},
      {"b[height<=720]/b", "b[height<=720]/b"},
      {ytMergeSelector(360), "b[height<=360]/b"},
      {"b[format_note*=a/b+c]/bv+ba", "b[format_note*=a/b+c]"},
      {"(bv/b)+ba/b", "b"},
      {"(b/w)/ba", "(b/w)/ba"},
      {" b / w ", "b/w"},
      {"//", ""},
      {"", ""},
  };
  for (const auto& s : sels) EXPECT_EQ(singleFileSelector(s.in), s.out) << s.in;

  struct Label {
    int64_t h;
    const char* ext;
    const char* out;
  };
  const Label labels[] = {{1080, "mp4", "1080p MP4"}, {720, "", "720p"},
                          {0, "m4a", "audio M4A"},    {0, "OPUS", "audio OPUS"},
                          {0, "webm", "video WEBM"},  {0, "", "video"}};
  for (const auto& l : labels) EXPECT_EQ(labelFor(l.h, l.ext), l.out);
}

// ---- Arguments -----------------------------------------------------------------------------

ProxyCfg proxyOf(std::string mode, std::string url = "", std::string user = "",
                 std::string pass = "") {
  ProxyCfg p;
  p.mode = std::move(mode);
  p.url = std::move(url);
  p.user = std::move(user);
  p.pass = std::move(pass);
  return p;
}

TEST(YTArgs, CommonArgumentsByProxy) {
  struct Case {
    const char* name;
    ProxyCfg proxy;
    std::vector<std::string> tail;
    std::vector<std::string> env;
  };
  const std::vector<std::string> head = {
      "--ignore-config", "--no-playlist", "--playlist-items", "1", "--no-warnings", "--no-color"};
  const Case cases[] = {
      {"none", proxyOf("none"), {"--proxy", ""}, {}},
      {"system", proxyOf("system", "http://p:1"), {}, {}},
      {"other", proxyOf("odd", "http://p:1"), {}, {}},
      {"manual without scheme",
       proxyOf("manual", " 127.0.0.1:3128 "),
       {"--proxy", "http://127.0.0.1:3128"},
       {}},
      {"manual with a user and an empty password",
       proxyOf("manual", "127.0.0.1:3128", "bob"),
       {"--proxy", "http://bob:@127.0.0.1:3128"},
       {}},
      {"manual socks",
       proxyOf("manual", "socks5://127.0.0.1:1080"),
       {"--proxy", "socks5://127.0.0.1:1080"},
       {}},
      {"manual empty", proxyOf("manual", "  "), {}, {}},
      {"manual without host", proxyOf("manual", "http://:80"), {}, {}},
      // A password never goes on the command line, which every account can read.
      {"manual with a password",
       proxyOf("manual", "127.0.0.1:3128", "bob", "s e"),
       {},
       {"HTTPS_PROXY=http://bob:s%20e@127.0.0.1:3128"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.proxy = c.proxy;
    std::vector<std::string> want = head;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(ytCommonArgs(s), want);
    auto env = ytProxyEnv(s);
    for (const auto& e : c.env) EXPECT_NE(std::find(env.begin(), env.end(), e), env.end()) << e;
    if (c.env.empty()) {
      EXPECT_TRUE(env.empty());
    }
  }
}

TEST(YTArgs, Environment) {
  EXPECT_FALSE(toolEnvWith("", {}).has_value());
  testing::ScopedEnv env;
  env.set("PATH", "/usr/bin:/bin");
  auto e = toolEnvWith("/opt/deno/deno", {});
  ASSERT_TRUE(e.has_value());
  int paths = 0;
  for (const auto& kv : *e) {
    if (kv.starts_with("PATH=")) {
      ++paths;
      EXPECT_EQ(kv, "PATH=/opt/deno:/usr/bin:/bin");
    }
  }
  EXPECT_EQ(paths, 1);
  env.set("PATH", "");
  auto alone = toolEnvWith("/opt/deno/deno", {});
  EXPECT_NE(std::find(alone->begin(), alone->end(), "PATH=/opt/deno"), alone->end());
}

TEST(YTArgs, RunArgumentList) {
  YTRunArgs a;
  a.common = {"C"};
  a.workDir = "/w/x.qlmpart.d";
  a.pieces = 4;
  a.selector = "b";
  a.url = "http://h/p";
  const std::vector<std::string> head = {
      "C",
      "--newline",
      "--progress",
      "--progress-template",
      "download:qlm|%(progress.status)s|%(progress.downloaded_bytes)s|%(progress.total_bytes)s|%("
      "progress.total_bytes_estimate)s",
      "--print",
      "before_dl:qlmsize|%(filesize,filesize_approx)s",
      "--print",
      "after_move:qlmfile|%(filepath)s",
      "-P",
      "/w/x.qlmpart.d",
      "-o",
      "media.%(ext)s",
      "--retries",
      "10",
      "--fragment-retries",
      "10",
      "--concurrent-fragments",
      "4",
      "-f",
      "b"};
  struct Case {
    const char* name;
    bool serverTime;
    std::string ffmpeg;
    bool audio;
    int64_t own, global;
    std::vector<std::string> tail;
  };
  const Case cases[] = {
      {"plain", false, "", false, 0, 0, {"--no-mtime"}},
      {"server time", true, "", false, 0, 0, {}},
      {"merge",
       false,
       "/f/ffmpeg",
       false,
       0,
       0,
       {"--no-mtime", "--ffmpeg-location", "/f/ffmpeg", "--merge-output-format", "mp4"}},
      {"sound",
       true,
       "/f/ffmpeg",
       true,
       0,
       0,
       {"--ffmpeg-location", "/f/ffmpeg", "-x", "--audio-format", "mp3"}},
      {"both limits", true, "", false, 204800, 1048576, {"--limit-rate", "204800"}},
      {"global only", true, "", false, 0, 1048576, {"--limit-rate", "1048576"}},
      {"own only", true, "", false, 5000, 0, {"--limit-rate", "5000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    YTRunArgs b = a;
    b.serverTime = c.serverTime;
    b.ffmpeg = c.ffmpeg;
    b.audio = c.audio;
    b.rate = ytLimit(c.own, c.global);
    std::vector<std::string> want = head;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    want.push_back("--");
    want.push_back("http://h/p");
    EXPECT_EQ(ytRunArgs(b), want);
  }
}

// ---- Progress, names, leftovers ------------------------------------------------------------

TEST(YTProgressTest, RecordedMergeRun) {
  // Parallel fragments make the count of one file move back and forth; the first file's bytes
  // go to base once it is finished, so the second file's count adds to them.
  YTProgress p;
  std::string path;
  std::istringstream in(fixture("merge.out"));
  std::string line;
  int finished = 0;
  bool sawConverting = false;
  while (std::getline(in, line)) {
    p.line(line, path);
    auto [done, total] = p.progress();
    if (total >= 0) {
      EXPECT_GE(total, done);
    }
    if (line.starts_with("qlm|finished")) {
      ++finished;
      EXPECT_EQ(p.phase, "converting");
      sawConverting = true;
    }
    if (finished >= 1) {
      EXPECT_GE(done, 54332) << line;
    }
    if (finished == 1 && line.starts_with("qlm|downloading")) {
      EXPECT_EQ(p.phase, "receiving");
    }
  }
  EXPECT_EQ(finished, 2);
  EXPECT_TRUE(sawConverting);
  EXPECT_EQ(p.progress().first, 54332 + 31584);
  EXPECT_EQ(path, "/tmp/ytrec/dl/media.mp4");
}

using P = std::pair<int64_t, int64_t>;

TEST(YTProgressTest, Lines) {
  YTProgress p;
  std::string path;
  p.line("qlm|downloading|100|NA|NA", path);
  EXPECT_EQ(p.progress(), P(100, -1));
  p.line("qlm|downloading|200|NA|1000.0", path);  // the estimate stands in for the total
  EXPECT_EQ(p.progress(), P(200, 1000));
  p.line("qlmsize|NA", path);
  EXPECT_EQ(p.expected, -1);
  p.line("qlmsize|1048576", path);
  p.line("qlm|downloading|300|5000|NA", path);
  EXPECT_EQ(p.progress(), P(300, 1048576));
  // A drop of 64 KiB or less is the same file.
  YTProgress q;
  q.line("qlm|downloading|100000|NA|NA", path);
  q.line("qlm|downloading|34464|NA|NA", path);
  EXPECT_EQ(q.base, 0);
  q.line("qlm|downloading|100000|NA|NA", path);
  q.line("qlm|downloading|10|NA|NA", path);
  EXPECT_EQ(q.base, 100000);
  EXPECT_EQ(q.progress().first, 100010);
  q.line("qlm|weird|999999|1|1", path);
  q.line("something else", path);
  q.line("qlm|downloading", path);
  EXPECT_EQ(q.progress().first, 100010);
  q.line("  qlmfile| /a|b/c.mp4 ", path);
  EXPECT_EQ(path, "/a|b/c.mp4");
  // Known totals never fall below the bytes done.
  YTProgress r;
  r.line("qlm|downloading|5000|4000|NA", path);
  EXPECT_EQ(r.progress(), P(5000, 5000));
  // Counts near the largest number the tool may print add up to the largest count, no further.
  YTProgress big;
  big.line("qlm|finished|9000000000000000000|NA|NA", path);
  big.line("qlm|downloading|9000000000000000000|9100000000000000000|NA", path);
  big.line("qlm|downloading|5|NA|NA", path);
  big.line("qlm|downloading|9000000000000000000|NA|NA", path);
  EXPECT_EQ(big.progress(), P(INT64_MAX, INT64_MAX));

  struct Num {
    const char* in;
    int64_t out;
  };
  const Num nums[] = {{"", -1},     {"NA", -1},         {"None", -1},  {"-5", -1}, {"x", -1},
                      {" 12 ", 12}, {"76704.0", 76704}, {"1e3", 1000}, {"nan", -1}};
  for (const auto& n : nums) EXPECT_EQ(ytNum(n.in), n.out) << n.in;
}

TEST(YTNames, FinalNames) {
  struct Case {
    const char* name;
    const char* ext;
    const char* out;
  };
  const Case cases[] = {
      {"Clip.MP4", ".webm", "Clip.webm"},
      {"Clip.pdf", ".webm", "Clip.pdf.webm"},
      {"Sample clip (1)", ".mp4", "Sample clip (1).mp4"},
      {"Song", ".mp3", "Song.mp3"},
      {"a.b/c", ".mp4", "a.b_c.mp4"},
      {"Clip.mkv", "", "Clip"},
  };
  for (const auto& c : cases) EXPECT_EQ(ytFinalName(c.name, c.ext), c.out) << c.name;
  // A name of reserved characters only still gives a usable name.
  std::string odd = ytFinalName("<>:\"|?*", ".mp4");
  EXPECT_TRUE(odd.ends_with(".mp4"));
  EXPECT_EQ(odd.find_first_of("<>:\"|?*"), std::string::npos);
}

TEST(YTNames, NewestMediaAndTail) {
  testing::TempDir t;
  EXPECT_EQ(newestMedia(t.file("missing")), "");
  EXPECT_EQ(newestMedia(t.path()), "");
  auto write = [&](const std::string& name, int age) {
    std::ofstream(t.file(name)) << name;
    fs::last_write_time(t.file(name), fs::file_time_type::clock::now() - std::chrono::seconds(age));
  };
  write("media.f1.mp4", 50);
  write("media.mp4", 20);
  write("media.mp4.part", 1);
  write("media.mp4.ytdl", 1);
  write("media.f2.mp4.part-Frag1", 1);
  fs::create_directory(t.file("sub"));
  EXPECT_EQ(newestMedia(t.path()), t.file("media.mp4"));

  TailBuffer tail;
  tail.write(std::string(8000, 'a'));
  EXPECT_EQ(tail.text().size(), 8000u);
  tail.write(std::string(500, 'b'));
  std::string kept = tail.text();
  EXPECT_EQ(kept.size(), 4096u);
  EXPECT_EQ(kept.substr(kept.size() - 500), std::string(500, 'b'));
}

// ---- The probe and the run through the manager, with the misbehaving tool ------------------

class YTManagerTest : public testing::ManagerFixture {
 protected:
  std::shared_ptr<Manager> openWith(const std::string& tool) {
    auto m = open();
    Settings s = *m->settings();
    s.ytdlpPath = tool;
    EXPECT_TRUE(m->SetSettings(s).has_value());
    env_.set("QLM_FAKE_DIR", work_.path());
    return m;
  }
  // Running, and not only a zombie waiting to be reaped.
  bool alive(pid_t pid) {
    if (pid <= 1) return false;
    // A process that ends while it is read reads as empty.
    std::string stat = qlm::testing::read_file_if_any("/proc/" + std::to_string(pid) + "/stat");
    auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
  }
  std::vector<pid_t> pids() {
    std::ifstream in(work_.file("pids.txt"));
    std::vector<pid_t> out;
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }
  // Waits up to 5 s for the fake tool's pids file.
  bool waitPids() {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
      if (pids().size() == 2) return true;
    }
    return false;
  }
  testing::TempDir work_;
};

ProbeRequest probeReq(std::string url) {
  ProbeRequest r;
  r.url = std::move(url);
  r.kind = "video";
  return r;
}

TEST_F(YTManagerTest, ProbeAnswersAndFailures) {
  auto m = openWith(fakeTool());
  util::Context ctx;
  env_.set("QLM_FAKE_MODE", "json");
  struct Case {
    const char* file;
    std::string code;  // empty: an answer
  };
  const Case cases[] = {{"two.json", ""},          {"emptylist.json", code::url},
                        {"live.json", code::live}, {"drm.json", code::drm},
                        {"nan.json", ""},          {"README", code::tool}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    env_.set("QLM_FAKE_JSON", fixturePath(c.file));
    auto r = m->Probe(ctx, probeReq("http://127.0.0.1:9/page"));
    if (c.code.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().msg;
      EXPECT_EQ(r->kind, "ytdlp");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_TRUE(r.error().fatal);
    }
  }
  env_.set("QLM_FAKE_JSON", fixturePath("two.json"));
  auto two = m->Probe(ctx, probeReq("http://127.0.0.1:9/page"));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->listCount, 2);
  EXPECT_EQ(two->fileName, "Two videos (1)");
  env_.set("QLM_FAKE_JSON", fixturePath("emptylist.json"));
  EXPECT_EQ(m->Probe(ctx, probeReq("http://127.0.0.1:9/")).error().msg,
            "no downloadable video was found at this address (the list is empty)");
  env_.set("QLM_FAKE_JSON", fixturePath("README"));
  EXPECT_EQ(m->Probe(ctx, probeReq("http://127.0.0.1:9/")).error().msg,
            "yt-dlp gave an answer QLM cannot read");
  bool sawLog = false;
  for (const auto& l : logged()) sawLog = sawLog || l.find("yt-dlp answer not understood") == 0;
  EXPECT_TRUE(sawLog);
  // Only the address goes to the tool.
  ProbeRequest withExtras = probeReq("http://127.0.0.1:9/x");
  withExtras.cookie = "secret=1";
  withExtras.referer = "http://ref/";
  (void)m->Probe(ctx, withExtras);
  std::ifstream in(work_.file("args.txt"));
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all.find("secret"), std::string::npos);
  EXPECT_NE(all.find("-J\n--skip-download\n--\nhttp://127.0.0.1:9/x\n"), std::string::npos);

  // Bad addresses start no tool.
  fs::remove(work_.file("args.txt"));
  for (const char* bad : {"ftp://127.0.0.1/x", "http:///x", "file:///etc/passwd", "nonsense"}) {
    auto r = m->Probe(ctx, probeReq(bad));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().msg, "the address is not valid");
  }
  EXPECT_FALSE(fs::exists(work_.file("args.txt")));
}

TEST_F(YTManagerTest, ProbeCancelledEndsTheTree) {
  auto m = openWith(fakeTool());
  env_.set("QLM_FAKE_MODE", "hang");
  util::Context ctx;
  std::jthread cancel([&] {
    if (waitPids()) std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = m->Probe(ctx, probeReq("http://127.0.0.1:9/page"));
  cancel.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg, "canceled");
  EXPECT_EQ(r.error().code, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  auto p = pids();
  ASSERT_EQ(p.size(), 2u);
  for (pid_t pid : p) EXPECT_FALSE(alive(pid)) << pid;
}

TEST_F(YTManagerTest, ToolMissingOrNotStartable) {
  testing::TempDir d;
  std::string noexec = d.file("yt-dlp");
  std::ofstream(noexec) << "#!/bin/sh\n";
  ::chmod(noexec.c_str(), 0644);
  auto m = openWith(noexec);
  util::Context ctx;
  auto r = m->Probe(ctx, probeReq("http://127.0.0.1:9/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, code::tool);
  EXPECT_TRUE(r.error().msg.starts_with("cannot start yt-dlp: ")) << r.error().msg;

  AddRequest a = testing::req("http://127.0.0.1:9/page");
  a.kind = kind::ytdlp;
  a.dir = d.file("out");
  a.start = true;
  auto v = m->Add(a);
  ASSERT_TRUE(v.has_value()) << v.error().msg;
  Download rec;
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    rec = record(m, v->id);
    if (rec.status == status::error && !running(m, v->id)) break;
  }
  EXPECT_EQ(rec.status, status::error);
  EXPECT_EQ(rec.errCode, code::tool);
  EXPECT_TRUE(rec.err.starts_with("cannot start yt-dlp: ")) << rec.err;
}

class YTRunTest : public YTManagerTest {
 protected:
  // Adds a started ytdlp download into a folder of the test and waits for its run to end.
  Download runToEnd(const std::shared_ptr<Manager>& m, const std::string& mode,
                    AddRequest a = testing::req("http://127.0.0.1:9/page")) {
    env_.set("QLM_FAKE_MODE", mode);
    a.kind = kind::ytdlp;
    if (a.dir.empty()) a.dir = out_.path();
    a.start = true;
    auto v = m->Add(a);
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().msg);
    if (!v) return {};
    id_ = v->id;
    Download rec;
    for (auto end = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
      rec = record(m, v->id);
      if ((rec.status == status::error || rec.status == status::completed) && !running(m, v->id)) {
        break;
      }
    }
    return rec;
  }
  testing::TempDir out_;
  std::string id_;
};

TEST_F(YTRunTest, FaultsOfTheTool) {
  auto m = openWith(fakeTool());
  {
    Download d = runToEnd(m, "nofile");
    EXPECT_EQ(d.status, status::error);
    EXPECT_EQ(d.errCode, code::tool);
    EXPECT_EQ(d.err, "yt-dlp finished without a file: say goodbye");
  }
  {
    Download d = runToEnd(m, "bigerr");
    EXPECT_EQ(d.errCode, code::network);
    EXPECT_EQ(d.err, "Unable to download webpage: The read operation timed out");
  }
  {
    // The over-long line stops the reading of lines; the rest is drained and the newest media
    // file of the working folder is taken.
    Download d = runToEnd(m, "longline");
    EXPECT_EQ(d.status, status::completed) << d.err;
    EXPECT_TRUE(d.fileName.ends_with(".webm")) << d.fileName;
    EXPECT_TRUE(fs::exists(util::join_path(d.dir, d.fileName)));
    EXPECT_FALSE(fs::exists(d.partPath + ".d"));
  }
  {
    AddRequest a = testing::req("http://127.0.0.1:9/page");
    a.fileName = "My Clip.MP4";
    Download d = runToEnd(m, "missingfile", a);
    EXPECT_EQ(d.status, status::completed) << d.err;
    std::string path = util::join_path(d.dir, d.fileName);
    std::ifstream in(path);
    std::string body((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(body, "newest media");
    EXPECT_EQ(d.size, 12);
    EXPECT_EQ(d.done, 12);
    EXPECT_FALSE(fs::exists(d.partPath + ".d"));
  }
  {
    // A reported path outside the working folder is not taken.
    std::string outside = out_.file("keep.webm");
    std::ofstream(outside) << "the user's own";
    env_.set("QLM_FAKE_OUTSIDE", outside);
    Download d = runToEnd(m, "outside");
    EXPECT_EQ(d.status, status::completed) << d.err;
    std::ifstream in(util::join_path(d.dir, d.fileName));
    std::string body((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(body, "mine");
    EXPECT_TRUE(fs::exists(outside));
  }
}

TEST_F(YTRunTest, ArgumentsFromTheRecordAndTheSettings) {
  auto m = openWith(fakeTool());
  ASSERT_TRUE(m->SetSpeedLimit(true, 1024).has_value());
  env_.set("QLM_FAKE_MODE", "nofile");
  AddRequest a = testing::req("http://127.0.0.1:9/page?a=1");
  a.kind = kind::ytdlp;
  a.dir = out_.path();
  a.format = "bv*[height=720]+ba/b[height<=720]/b";
  a.audioOnly = true;
  auto v = m->Add(a);
  ASSERT_TRUE(v.has_value()) << v.error().msg;
  Patch p;
  p.limit = 204800;
  p.maxConns = 20;
  ASSERT_TRUE(m->Update(v->id, p).has_value());
  ASSERT_TRUE(m->Start(v->id).has_value());
  for (auto end = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < end &&
       (running(m, v->id) || record(m, v->id).status != status::error);
       std::this_thread::sleep_for(20ms)) {
  }
  std::ifstream in(work_.file("args.txt"));
  std::vector<std::string> args;
  for (std::string l; std::getline(in, l);) args.push_back(l);
  auto after = [&](const std::string& flag) {
    auto it = std::find(args.begin(), args.end(), flag);
    return it == args.end() || it + 1 == args.end() ? std::string("<none>") : *(it + 1);
  };
  EXPECT_EQ(after("--limit-rate"), "204800");
  EXPECT_EQ(after("--concurrent-fragments"), "8");
  EXPECT_EQ(after("-f"), "bv*[height=720]+ba/b[height<=720]/b");
  EXPECT_EQ(after("--audio-format"), "mp3");
  EXPECT_EQ(after("--ffmpeg-location"), m->toolPath("ffmpeg"));
  EXPECT_EQ(after("-P"), record(m, v->id).partPath + ".d");
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.back(), "http://127.0.0.1:9/page?a=1");
  EXPECT_EQ(args[args.size() - 2], "--");

  // Without ffmpeg the joining alternative is dropped.
  testing::TempDir bin;
  env_.set("PATH", bin.path());
  ASSERT_TRUE(m->Start(v->id).has_value());
  for (auto end = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < end &&
       (running(m, v->id) || record(m, v->id).status != status::error);
       std::this_thread::sleep_for(20ms)) {
  }
  std::ifstream again(work_.file("args.txt"));
  args.clear();
  for (std::string l; std::getline(again, l);) args.push_back(l);
  EXPECT_EQ(after("-f"), "b[height<=720]/b");
  EXPECT_EQ(after("--ffmpeg-location"), "<none>");
  EXPECT_EQ(after("-x"), "<none>");
}

TEST_F(YTRunTest, PauseEndsTheTreeAndKeepsTheFolder) {
  auto m = openWith(fakeTool());
  env_.set("QLM_FAKE_MODE", "hang");
  AddRequest a = testing::req("http://127.0.0.1:9/page");
  a.kind = kind::ytdlp;
  a.dir = out_.path();
  a.start = true;
  auto v = m->Add(a);
  ASSERT_TRUE(v.has_value()) << v.error().msg;
  ASSERT_TRUE(waitPids());
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    if (record(m, v->id).status == status::downloading) break;
  }
  Download before = record(m, v->id);
  EXPECT_EQ(before.status, status::downloading);
  EXPECT_EQ(before.resumable, 1);
  // The tool's estimate gives the one view of the progress window.
  std::vector<SegView> segs;
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    auto det = m->Detail(v->id);
    ASSERT_TRUE(det.has_value());
    segs = det->segs;
    if (!segs.empty()) break;
  }
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0], (SegView{0, 100000, 1000, true, "receiving"}));
  ASSERT_TRUE(m->Pause(v->id).has_value());
  Download d = record(m, v->id);
  EXPECT_EQ(d.status, status::paused);
  EXPECT_TRUE(d.err.empty()) << d.err;
  // A killed process of the group ends once the system schedules it: on a loaded machine that
  // can be a moment after the pause returned.
  for (pid_t pid : pids()) {
    EXPECT_TRUE(testing::eventually([&] { return !alive(pid); }, 2s)) << pid;
  }
  EXPECT_TRUE(fs::is_directory(d.partPath + ".d"));
}

}  // namespace
}  // namespace qlm::core
