// Video pages through the real program and Debian's yt-dlp and ffmpeg: the probe route and
// downloads of kind ytdlp, against pages that nginx serves on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "support/api_client.h"
#include "support/media.h"
#include "support/peers.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qlm::testing::Program;
using qlm::testing::ProgramSpec;

// The temporary stream closes at the end of the statement, so the whole text is in the file before
// the next line runs. An older file of that name is replaced.
void spit(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Title and body go in as they are, with no escaping, so a body may hold markup such as a video
// tag.
std::string page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html><html><head><title>" + title + "</title></head><body>\n" + body +
         "\n</body></html>\n";
}

// The processes whose command line holds the text (zombies left out).
std::vector<int> processesWith(const std::string& text) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    // /proc also holds entries that are no processes, such as "meminfo". Only a name made of
    // digits alone is a process id, which also keeps the stoi below from throwing on text.
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read: its files then read as empty.
    std::string cmd = qlm::testing::read_file_if_any((e.path() / "cmdline").string());
    // The kernel parts the arguments in cmdline with zero bytes, so the text must lie within one
    // argument to be found.
    if (cmd.find(text) == std::string::npos) continue;
    std::string stat = qlm::testing::read_file_if_any((e.path() / "stat").string());
    // The command name stands in parentheses and may itself hold spaces or ")", so the last ")" is
    // the one that ends it. The state letter comes two characters later: in "42 (a) b) Z 7" the
    // search lands before " Z".
    auto paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') continue;
    out.push_back(std::stoi(name));
  }
  return out;
}

// The process group of a process; 0 when it cannot be read.
int groupOf(int pid) {
  std::string stat = qlm::testing::read_file_if_any("/proc/" + std::to_string(pid) + "/stat");
  auto paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  // The text after the name begins with state, parent and group. "42 (yt-dlp) S 7 42 ..." leaves
  // "S 7 42 ...", so pgrp becomes 42. If the fields cannot be read, pgrp is 0, the same answer as
  // for a process that has gone.
  std::istringstream rest(stat.substr(paren + 2));
  std::string state;
  int ppid = 0, pgrp = 0;
  rest >> state >> ppid >> pgrp;
  return pgrp;
}

// The live members of a process group (zombies left out).
std::vector<int> groupMembers(int pgrp) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::stoi(name);
    // groupOf gives 0 for a process that has ended, so a search for group 0 would match those.
    // Groups up to 1 therefore find nothing, and callers must check that their group is above 1
    // before they read an empty list as "all ended".
    if (pgrp <= 1 || groupOf(pid) != pgrp) continue;
    std::string stat = qlm::testing::read_file_if_any((e.path() / "stat").string());
    auto paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') continue;
    out.push_back(pid);
  }
  return out;
}

// Polls the condition every 50 ms on a clock that changes of the system time do not move. The
// condition runs many times, so it must be fit to be repeated.
template <class F>
bool waitFor(F cond, std::chrono::milliseconds within) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look after the deadline counts a condition that came true during the final sleep, and
  // gives a zero wait one check.
  return cond();
}

// The pages and media, made once for every test of the suite.
struct Site {
  // Members are destroyed in reverse order, so the nginx peer goes before the folder that it
  // serves from.
  qlm::testing::TempDir dir;
  std::unique_ptr<qlm::testing::Peer> nginx;
  // Ends with a slash, so the tests append a page's relative path directly.
  std::string base;
};

// Null until makeSite has finished, so a non-null pointer means that pages, media and server are
// all ready.
Site* site = nullptr;

// Shares one Site between the tests, while each test runs a Program of its own. The usual path is
// start, then probe or download through the API, then stop with an exit status of 0.
class Video : public qlm::testing::DataDirTest {
 protected:
  void SetUp() override {
    // The first test builds the site and later ones reuse it. After a failed build the pointer is
    // still null, so the next test tries again.
    if (site) return;
    // A missing peer fails each test with its package's name.
    try {
      makeSite();
    } catch (const std::exception& e) {
      // A fatal failure in SetUp makes gtest skip the test body, so no test reaches the null site
      // pointer.
      GTEST_FAIL() << e.what();
    }
  }

  static void makeSite() {
    qlm::testing::require_program("yt-dlp", "yt-dlp");
    qlm::testing::require_program("ffmpeg", "ffmpeg");
    // Owned locally until the last line: if a program is missing or nginx does not start, the
    // exception frees the folder and the shared pointer stays null.
    auto made = std::make_unique<Site>();
    const std::string root = made->dir.file("www");
    // Creates the root as well as the folder below it, so this must come before the media files
    // are made.
    fs::create_directories(root + "/slow");
    qlm::testing::make_media_file(root + "/clip.mp4", 2);
    qlm::testing::make_media_file(root + "/slow/long.mp4", 10);
    qlm::testing::make_hls(root + "/hls", qlm::testing::HlsSpec{});
    spit(root + "/html5.html",
         page("Sample clip",
              "<video controls><source src=\"clip.mp4\" type=\"video/mp4\"></video>"));
    // Both sources lead to the same file: nginx ignores the query "?hd" when it serves a file, but
    // the two addresses differ. The res values 720 and 360 are the heights that ProbeWithoutFfmpeg
    // expects.
    spit(root + "/sizes.html",
         page("Two sizes",
              "<video controls><source src=\"clip.mp4\" type=\"video/mp4\" res=\"360\" "
              "label=\"360p\"><source src=\"clip.mp4?hd\" type=\"video/mp4\" res=\"720\" "
              "label=\"720p\"></video>"));
    // Points at a master playlist whose picture and sound come as separate streams, the case in
    // which a download needs ffmpeg.
    spit(root + "/hlspage.html", page("Stream page",
                                      "<video controls><source src=\"hls/master.m3u8\" "
                                      "type=\"application/x-mpegURL\"></video>"));
    spit(root + "/two.html", page("Two videos",
                                  "<video controls src=\"clip.mp4\"></video>\n<video controls "
                                  "src=\"hls/master.m3u8\"></video>"));
    spit(root + "/novideo.html", page("Nothing here", "<p>No video.</p>"));
    // The page itself lies outside /slow/ and arrives at full speed. Only the clip that it names
    // is slowed.
    spit(root + "/slow.html",
         page("Slow clip",
              "<video controls><source src=\"slow/long.mp4\" type=\"video/mp4\"></video>"));
    // A page that takes minutes to arrive.
    spit(root + "/slow/page.html",
         page("Slow page", std::string(200000, ' ') + "<video src=\"x.mp4\">"));
    qlm::testing::NginxSite s;
    s.root = root;
    // An exact location wins over a prefix, so page.html gets 1k and long.mp4 gets 50k. The page
    // holds 200000 blanks, which at 1024 bytes a second take about 195 seconds, far longer than
    // the waits in ProbeOfAGoneClientEndsTheTool.
    s.extra =
        "    types { text/html html; video/mp4 mp4; application/vnd.apple.mpegurl m3u8; "
        "video/mp2t ts; }\n"
        "    location /slow/ { limit_rate 50k; }\n"
        "    location = /slow/page.html { limit_rate 1k; }\n";
    made->nginx = qlm::testing::start_nginx(s);
    // The port is known only once nginx has been started, so the base address is built after it.
    made->base = "http://127.0.0.1:" + std::to_string(made->nginx->port()) + "/";
    // Handed over as the last step, when nothing below can throw any more.
    site = made.release();
  }
  static void TearDownTestSuite() {
    delete site;
    // Set back to null so that a repeated run of the suite in the same process builds a new site
    // and does not use the deleted one.
    site = nullptr;
  }

  // The program with ffmpeg on its PATH, or with a PATH that holds neither /usr/bin nor /bin
  // and yt-dlp set by its full path (which then finds no ffmpeg either).
  void start(Program& p, bool ffmpeg) {
    ProgramSpec spec;
    spec.dataDir = data();
    if (!ffmpeg) {
      fs::create_directories(tmp_.file("emptybin"));
      spec.env.push_back("PATH=" + tmp_.file("emptybin"));
    }
    p.start(spec);
    // The settings are read, changed in two places and sent back whole, so the other values stay
    // as the program had them.
    bj::value got = p.json("GET", "/api/settings");
    bj::object s = got.at("settings").as_object();
    s["ytdlpPath"] = "/usr/bin/yt-dlp";
    // Set alike in both cases, so only the PATH chosen above tells the two set-ups apart.
    s["ffmpegPath"] = "";
    p.json("PUT", "/api/settings", bj::serialize(s));
  }

  // Returns the answer whatever its status, so that tests of refused pages can look at the code
  // and body. The timeout is the client's own patience, which one test makes short on purpose.
  qlm::testing::HttpAnswer probe(Program& p, const std::string& path,
                                 std::chrono::milliseconds timeout = 60s) {
    bj::object body{{"url", site->base + path},
                    {"kind", "video"},
                    {"referer", ""},
                    {"userAgent", ""},
                    {"cookie", ""}};
    return p.api("POST", "/api/probe", bj::serialize(body), timeout);
  }

  // A status other than 200 is recorded as a failure and yields an empty object. A caller's at()
  // then throws, which ends that test. ASSERT cannot be used here because it needs a function that
  // returns void.
  bj::object probeOK(Program& p, const std::string& path) {
    auto a = probe(p, path);
    EXPECT_EQ(a.status, 200) << path << ": " << a.body;
    if (a.status != 200) return {};
    return bj::parse(a.body).as_object();
  }

  // Keeps the order of the answer, since the tests also check which choice comes first. An answer
  // without formats gives an empty list.
  static std::vector<std::string> selectors(const bj::object& r) {
    std::vector<std::string> out;
    if (!r.contains("formats")) return out;
    for (const auto& f : r.at("formats").as_array()) {
      out.emplace_back(f.at("selector").as_string());
    }
    return out;
  }

  // Adds a started video download and waits for it to end.
  bj::object download(Program& p, const std::string& path, const std::string& format, bool audio,
                      const std::string& title, bj::object extra = {}) {
    bj::object body{{"url", site->base + path}, {"kind", "ytdlp"}, {"format", format},
                    {"audioOnly", audio},       {"title", title},  {"start", true}};
    // Written after the defaults, so an extra key replaces the one of the same name.
    for (auto& [k, v] : extra) body[k] = v;
    std::string id = p.add(body);
    // Waits for either end state, so a failed download returns at once with its error and does not
    // use up the 90 seconds.
    return p.waitStatus(id, {"completed", "error"}, 90s);
  }

  // Builds the selector that the probe offers for one height; the text must match the program's
  // exactly. yt-dlp takes the first alternative between slashes that fits: H.264 picture of that
  // height with m4a sound, then any codec with m4a, then any sound, then a lower picture, then a
  // single file up to that height, and at last whatever there is.
  static std::string merge(int h) {
    std::string s = std::to_string(h);
    return "bv*[height=" + s + "][vcodec^=avc1]+ba[ext=m4a]/bv*[height=" + s +
           "]+ba[ext=m4a]/bv*[height=" + s + "]+ba/bv*[height<=" + s + "]+ba/b[height<=" + s +
           "]/bv*+ba/b";
  }
};

TEST_F(Video, ProbeWithFfmpeg) {
  Program p;
  start(p, true);
  {
    bj::object r = probeOK(p, "html5.html");
    EXPECT_EQ(r.at("kind").as_string(), "ytdlp");
    // The page's own title is "Sample clip"; the "(1)" is not in the page. The name is offered
    // without an extension.
    EXPECT_EQ(r.at("title").as_string(), "Sample clip (1)");
    EXPECT_EQ(r.at("fileName").as_string(), "Sample clip (1)");
    // No height is offered for this page, so there is one choice for the video and one for the
    // sound alone.
    EXPECT_EQ(selectors(r), (std::vector<std::string>{"bv*+ba/b", "ba/b"}));
    EXPECT_EQ(r.at("formats").as_array()[0].at("label").as_string(), "video");
    EXPECT_EQ(r.at("formats").as_array()[1].at("label").as_string(), "audio MP3");
    EXPECT_FALSE(r.contains("needFfmpeg"));
  }
  {
    // The address of a media file gives the same choices as a page that holds it.
    bj::object r = probeOK(p, "clip.mp4");
    EXPECT_EQ(selectors(r), (std::vector<std::string>{"bv*+ba/b", "ba/b"}));
  }
  {
    bj::object r = probeOK(p, "hlspage.html");
    // One choice per height, the highest first, and the sound alone last. bestHeight repeats the
    // first height, 180.
    EXPECT_EQ(selectors(r), (std::vector<std::string>{merge(180), merge(90), "ba/b"}));
    EXPECT_EQ(r.at("bestHeight").as_int64(), 180);
    const auto& first = r.at("formats").as_array()[0].as_object();
    EXPECT_EQ(first.at("label").as_string(), "180p MP4");
    EXPECT_EQ(first.at("height").as_int64(), 180);
    EXPECT_FALSE(r.contains("needFfmpeg"));
  }
  {
    bj::object r = probeOK(p, "two.html");
    EXPECT_EQ(r.at("listCount").as_int64(), 2);
  }
  struct Bad {
    const char* path;
    const char* code;
  };
  // The first page exists but holds no video. The second was never written, so nginx answers 404,
  // which the program reports with a code of its own.
  for (const Bad& b : {Bad{"novideo.html", "url"}, Bad{"missing.html", "gone"}}) {
    auto a = probe(p, b.path);
    EXPECT_EQ(a.status, 400) << a.body;
    bj::object o = bj::parse(a.body).as_object();
    EXPECT_EQ(o.at("code").as_string(), b.code) << a.body;
  }
  // Sent by hand, because probe() puts the http base in front of its path and so cannot make an
  // ftp address.
  auto notValid = p.api("POST", "/api/probe", R"({"url":"ftp://127.0.0.1/x","kind":"video"})");
  EXPECT_EQ(notValid.status, 400);
  EXPECT_NE(notValid.body.find("the address is not valid"), std::string::npos);
  EXPECT_EQ(p.stop(), 0);
}

TEST_F(Video, ProbeWithoutFfmpeg) {
  Program p;
  start(p, false);
  {
    bj::object r = probeOK(p, "hlspage.html");
    // Picture and sound are separate here and cannot be joined, so only the sound is offered, m4a
    // first, together with the flag that tells why.
    EXPECT_TRUE(r.at("needFfmpeg").as_bool());
    EXPECT_EQ(selectors(r), (std::vector<std::string>{"ba[ext=m4a]/ba"}));
    EXPECT_TRUE(r.at("formats").as_array()[0].at("audio").as_bool());
  }
  {
    bj::object r = probeOK(p, "html5.html");
    // A file that already holds both streams needs no joining, so the video is still offered and
    // needFfmpeg plays no part.
    EXPECT_EQ(selectors(r), (std::vector<std::string>{"b"}));
    EXPECT_EQ(r.at("formats").as_array()[0].at("label").as_string(), "video MP4");
  }
  {
    bj::object r = probeOK(p, "sizes.html");
    // Each height is an upper bound with "b" as the way out, so a choice still finds a file when
    // the exact size is gone.
    EXPECT_EQ(selectors(r), (std::vector<std::string>{"b[height<=720]/b", "b[height<=360]/b"}));
  }
  EXPECT_EQ(p.stop(), 0);
}

TEST_F(Video, DownloadsWithFfmpeg) {
  Program p;
  start(p, true);
  {
    bj::object d = download(p, "hlspage.html", merge(180), false, "Stream page (1)");
    ASSERT_EQ(d.at("status").as_string(), "completed") << bj::serialize(d);
    EXPECT_EQ(d.at("fileName").as_string(), "Stream page (1).mp4");
    EXPECT_EQ(d.at("category").as_string(), "video");
    std::string file = std::string(d.at("path").as_string());
    auto info = qlm::testing::ffprobe(file);
    // Both streams in one file show that the separate picture and sound were joined.
    EXPECT_EQ(info.streams, (std::vector<std::string>{"video:h264", "audio:aac"}));
    // Lists the folder to show that neither partial files nor the separate streams remain beside
    // the result.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(fs::path(file).parent_path())) {
      left.push_back(e.path().filename().string());
    }
    EXPECT_EQ(left, (std::vector<std::string>{"Stream page (1).mp4"}));
  }
  {
    // The title ends in a video extension on purpose: the sound is converted, so ".MP4" gives way
    // to ".mp3" and the category becomes music.
    bj::object d = download(p, "html5.html", "ba/b", true, "A song.MP4");
    ASSERT_EQ(d.at("status").as_string(), "completed") << bj::serialize(d);
    EXPECT_EQ(d.at("fileName").as_string(), "A song.mp3");
    EXPECT_EQ(d.at("category").as_string(), "music");
    auto info = qlm::testing::ffprobe(std::string(d.at("path").as_string()));
    ASSERT_FALSE(info.streams.empty());
    EXPECT_EQ(info.streams[0], "audio:mp3");
  }
  EXPECT_EQ(p.stop(), 0);
}

TEST_F(Video, CategoryFollowsTheNameWhenTheFolderIsFree) {
  Program p;
  start(p, true);
  bj::value got = p.json("GET", "/api/settings");
  bj::object s = got.at("settings").as_object();
  bj::array cats;
  // Drops video and music and keeps the rest, so the new "clips" entry is the category that claims
  // mp4.
  for (const auto& c : s.at("categories").as_array()) {
    std::string id(c.at("id").as_string());
    if (id != "video" && id != "music") cats.push_back(c);
  }
  cats.push_back(bj::object{
      {"id", "clips"}, {"name", "Clips"}, {"exts", bj::array{"mp4"}}, {"dir", tmp_.file("clips")}});
  s["categories"] = cats;
  p.json("PUT", "/api/settings", bj::serialize(s));
  // The request names no folder or category, so the finished name decides: "Sample clip (1).mp4"
  // ends in mp4 and lands in clips.
  bj::object d = download(p, "html5.html", "bv*+ba/b", false, "Sample clip (1)");
  ASSERT_EQ(d.at("status").as_string(), "completed") << bj::serialize(d);
  EXPECT_EQ(d.at("category").as_string(), "clips");
  EXPECT_EQ(d.at("fileName").as_string(), "Sample clip (1).mp4");
  EXPECT_EQ(p.stop(), 0);
}

TEST_F(Video, DownloadsWithoutFfmpeg) {
  Program p;
  start(p, false);
  {
    // The stored joining choice asks the tool for "b".
    bj::object d = download(p, "html5.html", "bv*+ba/b", false, "Sample clip (1)");
    ASSERT_EQ(d.at("status").as_string(), "completed") << bj::serialize(d);
    EXPECT_EQ(d.at("fileName").as_string(), "Sample clip (1).mp4");
    // The bare PATH was given to the program only. ffprobe is called from the test.
    auto info = qlm::testing::ffprobe(std::string(d.at("path").as_string()));
    EXPECT_EQ(info.streams, (std::vector<std::string>{"video:h264", "audio:aac"}));
  }
  {
    // On the stream page "b" finds no format: picture and sound come apart.
    bj::object d = download(p, "hlspage.html", "bv*+ba/b", false, "Stream page (1)");
    EXPECT_EQ(d.at("status").as_string(), "error");
    EXPECT_EQ(d.at("errCode").as_string(), "needffmpeg") << bj::serialize(d);
  }
  {
    // Without the "/b" alternative the format demands a join, and the error is the same; here its
    // whole text is checked too.
    bj::object d = download(p, "hlspage.html", "bv*+ba", false, "Stream page (1)");
    EXPECT_EQ(d.at("errCode").as_string(), "needffmpeg");
    EXPECT_EQ(d.at("err").as_string(),
              "ffmpeg is not installed, so picture and sound cannot be joined (Options, Video)");
  }
  EXPECT_EQ(p.stop(), 0);
}

TEST_F(Video, PauseEndsTheToolAndStartCompletes) {
  Program p;
  start(p, true);
  // The folder's path appears on the tool's command line, so it serves as the mark by which
  // processesWith finds the tool.
  std::string dir = tmp_.file("slowout");
  bj::object body{{"url", site->base + "slow.html"},
                  {"kind", "ytdlp"},
                  {"format", "b"},
                  {"title", "Slow clip"},
                  {"dir", dir},
                  {"start", true}};
  std::string id = p.add(body);
  // Waits until bytes have arrived, so the pause meets a running tool that has something to leave
  // behind.
  ASSERT_TRUE(waitFor(
      [&] {
        for (const auto& it : p.items()) {
          const auto& o = it.as_object();
          if (o.at("id").as_string() == id && o.at("done").as_int64() > 0) return true;
        }
        return false;
      },
      30s));
  std::vector<int> tool = processesWith(dir);
  ASSERT_FALSE(tool.empty());
  // Read while the tool still runs, because /proc no longer tells the group of a process that has
  // ended.
  int pgrp = groupOf(tool[0]);
  ASSERT_GT(pgrp, 1);
  EXPECT_NE(pgrp, groupOf(p.pid()));  // the tool runs in a group of its own
  auto paused = p.api("POST", "/api/downloads/" + id + "/pause", std::string("{}"));
  ASSERT_EQ(paused.status, 200) << paused.body;
  bj::object d = p.waitStatus(id, {"paused"}, 10s);
  EXPECT_EQ(d.at("status").as_string(), "paused");
  EXPECT_TRUE(waitFor([&] { return processesWith(dir).empty(); }, 5s));
  // Looks at the whole group, so a helper process whose command line lacks the folder is found as
  // well.
  EXPECT_TRUE(waitFor([&] { return groupMembers(pgrp).empty(); }, 5s));
  // The tool's partial file stays in the working folder for the next run.
  bool partial = false;
  // Searches below the folder too, since the working folder may be nested in it.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    partial = partial || e.path().string().ends_with(".part");
  }
  EXPECT_TRUE(partial);
  auto started = p.api("POST", "/api/downloads/" + id + "/start", std::string("{}"));
  ASSERT_EQ(started.status, 200) << started.body;
  // The second run may end in either state; the next line then shows the error text if it failed.
  d = p.waitStatus(id, {"completed", "error"}, 60s);
  ASSERT_EQ(d.at("status").as_string(), "completed") << bj::serialize(d);
  EXPECT_EQ(d.at("fileName").as_string(), "Slow clip.mp4");
  EXPECT_EQ(qlm::testing::ffprobe(std::string(d.at("path").as_string())).streams.size(), 2u);
  EXPECT_EQ(p.stop(), 0);
}

TEST_F(Video, ProbeThroughAProxyWithALogin) {
  auto proxy = qlm::testing::start_tinyproxy(qlm::testing::ProxyLogin{"bob", "s3cret-pass"});
  Program p;
  start(p, true);
  // Replaces the proxy entry as a whole and leaves the other settings as read, so the two calls
  // differ only in the password.
  auto setProxy = [&](const std::string& pass) {
    bj::value got = p.json("GET", "/api/settings");
    bj::object s = got.at("settings").as_object();
    s["proxy"] =
        bj::object{{"mode", "manual"}, {"url", "127.0.0.1:" + std::to_string(proxy->port())},
                   {"user", "bob"},    {"pass", pass},
                   {"hasPass", true},  {"bypass", ""}};
    p.json("PUT", "/api/settings", bj::serialize(s));
  };
  // The login reaches the proxy although it is not on the tool's command line.
  setProxy("s3cret-pass");
  bj::object r = probeOK(p, "html5.html");
  EXPECT_EQ(r.at("title").as_string(), "Sample clip (1)");
  // The pages ask for no login, so a 401 must come from the proxy. This also shows that the good
  // probe above went through it.
  setProxy("wrong");
  auto refused = probe(p, "html5.html");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("HTTP Error 401"), std::string::npos) << refused.body;
  EXPECT_EQ(p.stop(), 0);
}

TEST_F(Video, ProbeOfAGoneClientEndsTheTool) {
  Program p;
  start(p, true);
  // The page's address is on the tool's command line and marks its process.
  std::string url = site->base + "slow/page.html";
  // Runs in a thread because the call blocks until its 3 seconds are over, while the main thread
  // must see the tool alive in the meantime.
  std::jthread client([&] { (void)probe(p, "slow/page.html", 3s); });
  EXPECT_TRUE(waitFor([&] { return !processesWith(url).empty(); }, 10s));
  client.join();  // the client gave up after 3 s and closed its connection
  // The page would need over three minutes to arrive, so a tool that is gone within 5 seconds was
  // ended and did not finish by itself.
  EXPECT_TRUE(waitFor([&] { return processesWith(url).empty(); }, 5s));
  EXPECT_EQ(p.stop(), 0);
}

}  // namespace
