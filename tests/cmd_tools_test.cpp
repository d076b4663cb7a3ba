// The tools page's routes of the real program against a fake release folder (QLM_TOOLS_MIRROR on
// the fault-injecting server): each of yt-dlp, deno and, with QLM_TOOLS_PLATFORM in a second
// start, ffmpeg installs into the data folder's tools folder and is then found with the version
// read from it; a damaged download leaves the previous program; two requests make one download.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "support/fault_server.h"
#include "support/peers.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/tool_mirror.h"

namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using qlm::testing::Faults;
using qlm::testing::FaultServer;
using qlm::testing::Program;
using qlm::testing::ProgramSpec;
using qlm::testing::read_file;
using qlm::testing::ToolMirror;

// One server, one mirror and one data folder serve a whole test, so a program started later in it
// sees the tools an earlier one installed and downloads from the same mirror.
class ToolRoutes : public qlm::testing::DataDirTest {
 protected:
  // The mirror's address is appended after the caller's own variables, so every program built from
  // this spec downloads from the local server. The list is taken by value because it is changed
  // and then moved into the spec.
  ProgramSpec spec(std::vector<std::string> env = {}) {
    ProgramSpec s;
    s.dataDir = data();
    s.env = std::move(env);
    s.env.push_back("QLM_TOOLS_MIRROR=" + mirror_.url() + "/");
    return s;
  }
  std::string tools() const { return data() + "/tools/"; }

  // Asks the program afresh on each call and returns a copy, since the parsed answer ends with the
  // call. An unknown name throws, which fails the test instead of yielding an empty object.
  static bj::object tool(const Program& p, const std::string& name) {
    auto answer = p.json("GET", "/api/tools").as_object();
    for (const auto& t : answer.at("tools").as_array()) {
      if (t.as_object().at("name").as_string() == name) return t.as_object();
    }
    throw std::runtime_error("no tool " + name);
  }
  // Polls GET /api/tools until the tool's state satisfies the condition (at most 30 s).
  static bj::object waitTool(const Program& p, const std::string& name,
                             const std::function<bool(const bj::object&)>& cond) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    bj::object t;
    while (std::chrono::steady_clock::now() < deadline) {
      t = tool(p, name);
      if (cond(t)) return t;
      std::this_thread::sleep_for(50ms);
    }
    // A timeout is recorded without ending the test: the caller gets the last state seen, so its
    // own checks then run on a state that never met the condition.
    ADD_FAILURE() << "the tool state did not come: " << bj::serialize(t);
    return t;
  }
  // This can already hold for a program found before an installation, so a caller waiting for a
  // new installation must also check the path, and one waiting for a failure must check for an
  // error.
  static bool settled(const bj::object& t) {
    return !t.at("installing").as_bool() && !t.at("version").as_string().empty();
  }
  // The answer comes back unchecked because refusals are tested through it too. A 200 does not
  // mean the tool is in place; waitTool has to follow.
  static qlm::testing::HttpAnswer install(const Program& p, const std::string& name) {
    return p.api("POST", "/api/tools/install", bj::serialize(bj::object{{"name", name}}));
  }

  // Must stay declared before mirror_, which is constructed from it; members are built in this
  // order and destroyed in reverse.
  FaultServer srv_;
  ToolMirror mirror_{srv_};
};

// The steps build on each other: the damaged download needs the yt-dlp installed earlier, and the
// second start needs the folder the first one left behind.
TEST_F(ToolRoutes, EachToolInstallsFromTheMirror) {
  const std::string ytdlp = qlm::testing::require_program("yt-dlp", "yt-dlp");
  const std::string ffmpeg = qlm::testing::require_program("ffmpeg", "ffmpeg");
  const std::string ytdlpBytes = read_file(ytdlp);
  // The slow transfer keeps the first installation running when the second request arrives. A
  // quick one could finish in between, and the second request might then rightly start another
  // download.
  Faults slow;
  slow.throttle = 200;  // about a second for the whole script
  mirror_.publish("yt-dlp", "yt-dlp_linux", "SHA2-256SUMS", ytdlpBytes, slow);
  qlm::testing::TempDir tmp;
  qlm::testing::make_zip(
      tmp.file("deno.zip"),
      {{"deno",
        "#!/bin/sh\necho 'deno 1.2.3 (release, x86_64-unknown-linux-gnu)'\necho 'v8 1'\n"}});
  mirror_.publish("deno", "deno-x86_64-unknown-linux-gnu.zip",
                  "deno-x86_64-unknown-linux-gnu.zip.sha256sum", read_file(tmp.file("deno.zip")));

  Program p;
  // The platform is set to blanks only, and the checks below still expect the Linux downloads and
  // no ffmpeg download.
  p.start(spec({"QLM_TOOLS_PLATFORM=  "}));
  auto list = p.json("GET", "/api/tools").as_object().at("tools").as_array();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].as_object().at("name").as_string(), "yt-dlp");
  EXPECT_EQ(list[1].as_object().at("name").as_string(), "ffmpeg");
  EXPECT_EQ(list[2].as_object().at("name").as_string(), "deno");
  // Before any installation the system's own programs are found.
  auto before = waitTool(p, "yt-dlp", settled);
  EXPECT_EQ(before.at("path").as_string(), ytdlp);
  EXPECT_EQ(before.at("version").as_string(), "2023.03.04");
  EXPECT_EQ(before.at("approxMB").as_int64(), 35);
  auto ff = tool(p, "ffmpeg");
  EXPECT_EQ(ff.at("path").as_string(), ffmpeg);
  EXPECT_FALSE(ff.at("canInstall").as_bool());  // no ffmpeg download for this system
  EXPECT_FALSE(ff.contains("approxMB"));
  auto deno = tool(p, "deno");
  EXPECT_EQ(deno.at("path").as_string(), "");
  EXPECT_FALSE(deno.at("installed").as_bool());
  EXPECT_TRUE(deno.at("canInstall").as_bool());

  // Two requests in a row: one installation, one download.
  auto first = install(p, "yt-dlp");
  auto second = install(p, "yt-dlp");
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(bj::parse(first.body), (bj::object{{"ok", true}}));
  // The published bytes are those of the system's yt-dlp, so the version is the same before and
  // after. Only the path shows that the installed copy has taken over.
  auto y = waitTool(p, "yt-dlp", [&](const bj::object& t) {
    return settled(t) && t.at("path").as_string() == tools() + "yt-dlp";
  });
  // as_double accepts only a JSON floating-point number, so a progress sent as the integer 1 would
  // fail here.
  EXPECT_EQ(y.at("progress").as_double(), 1.0);
  EXPECT_EQ(y.at("version").as_string(), "2023.03.04");
  EXPECT_TRUE(y.at("installed").as_bool());
  EXPECT_FALSE(y.contains("error"));
  EXPECT_EQ(srv_.requests(mirror_.path("yt-dlp", "yt-dlp_linux")).size(), 1u);
  EXPECT_EQ(read_file(tools() + "yt-dlp"), ytdlpBytes);

  ASSERT_EQ(install(p, "deno").status, 200);
  auto d = waitTool(p, "deno", [&](const bj::object& t) {
    return settled(t) && t.at("path").as_string() == tools() + "deno";
  });
  EXPECT_EQ(d.at("version").as_string(), "1.2.3");
  EXPECT_EQ(d.at("progress").as_double(), 1.0);

  // A known tool without a download here, an empty name and names shaped like paths must all get
  // the same refusal.
  for (const char* name : {"ffmpeg", "", "../../yt-dlp", "tools/deno"}) {
    SCOPED_TRACE(name);
    auto refused = install(p, name);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(bj::parse(refused.body).as_object().at("error").as_string(),
              "QLM cannot install this program on this system; install it yourself and QLM will "
              "find it");
  }
  // The body is cut off in the middle of the object, so it fails as unreadable JSON and gets a
  // different message from an unknown name.
  auto unreadable = p.api("POST", "/api/tools/install", std::string("{\"name\":"));
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_TRUE(
      bj::parse(unreadable.body).as_object().at("error").as_string().starts_with("invalid request"))
      << unreadable.body;

  // A download whose digest differs from the list's leaves the installed program in place.
  srv_.reset_counters();
  mirror_.publish("yt-dlp", "yt-dlp_linux", "SHA2-256SUMS", "#!/bin/sh\necho tampered\n");
  // Comes after publish, which is given the same list name, so that the list ends up with the
  // digest of the good bytes while the server sends the tampered ones.
  mirror_.publishSums("yt-dlp", "SHA2-256SUMS",
                      qlm::testing::sha256_hex(ytdlpBytes) + "  yt-dlp_linux\n");
  ASSERT_EQ(install(p, "yt-dlp").status, 200);
  // The path cannot tell the outcome here because it stays the same. The earlier installation left
  // no error, so one appearing now belongs to this attempt.
  auto bad =
      waitTool(p, "yt-dlp", [](const bj::object& t) { return settled(t) && t.contains("error"); });
  EXPECT_EQ(bad.at("error").as_string(),
            "the downloaded file is damaged (SHA-256 " +
                qlm::testing::sha256_hex("#!/bin/sh\necho tampered\n") + ", expected " +
                qlm::testing::sha256_hex(ytdlpBytes) + ")");
  EXPECT_EQ(bad.at("path").as_string(), tools() + "yt-dlp");
  EXPECT_EQ(bad.at("version").as_string(), "2023.03.04");
  EXPECT_EQ(read_file(tools() + "yt-dlp"), ytdlpBytes);
  EXPECT_FALSE(qlm::testing::file_exists(tools() + "yt-dlp_linux.download"));
  // The first program has to end before the second start, which uses the same data folder.
  EXPECT_EQ(p.stop(), 0);

  // A second start for Windows programs: ffmpeg's archive holds the program in a sub-folder
  // under an upper-case name.
  qlm::testing::make_zip(tmp.file("ffmpeg.zip"),
                         {{"ffmpeg-master-latest-win64-gpl/LICENSE.txt", "GPL"},
                          {"ffmpeg-master-latest-win64-gpl/bin/FFMPEG.EXE", read_file(ffmpeg)}});
  std::string digest = mirror_.publish("ffmpeg", "ffmpeg-master-latest-win64-gpl.zip",
                                       "checksums.sha256", read_file(tmp.file("ffmpeg.zip")));
  // The first entry carries the digest of unrelated bytes under another archive's name. Taking the
  // first digest instead of matching the file name would make the good archive look damaged.
  mirror_.publishSums("ffmpeg", "checksums.sha256",
                      qlm::testing::sha256_hex("other") +
                          "  ffmpeg-master-latest-linux64-gpl.tar.xz\n" + digest +
                          "  ffmpeg-master-latest-win64-gpl.zip\n");
  Program again;
  again.start(spec({"QLM_TOOLS_PLATFORM=windows/amd64"}));
  // The Windows setting changes which archive is offered, but the packed FFMPEG.EXE is really this
  // system's ffmpeg, so it can still be run here to read its version.
  auto win = tool(again, "ffmpeg");
  EXPECT_TRUE(win.at("canInstall").as_bool());
  EXPECT_EQ(win.at("approxMB").as_int64(), 190);
  // Installed by the first program and found again after the restart, still ahead of the system's
  // own copy.
  EXPECT_EQ(tool(again, "yt-dlp").at("path").as_string(), tools() + "yt-dlp");
  ASSERT_EQ(install(again, "ffmpeg").status, 200);
  auto f = waitTool(again, "ffmpeg", [&](const bj::object& t) {
    return settled(t) && t.at("path").as_string() == tools() + "ffmpeg";
  });
  EXPECT_EQ(f.at("progress").as_double(), 1.0);
  // "ffmpeg version <version> Copyright ..."
  std::istringstream words(qlm::testing::run_program(ffmpeg, {"-version"}, 20s).output);
  std::string w1, w2, version;
  words >> w1 >> w2 >> version;
  // The expected version is read from the system's ffmpeg, whose bytes were packed, so the test
  // does not depend on which version is installed.
  EXPECT_EQ(f.at("version").as_string(), version);
  EXPECT_EQ(read_file(tools() + "ffmpeg"), read_file(ffmpeg));
  // Neither the unpacked file under its temporary name nor the archive may stay behind after a
  // successful installation.
  EXPECT_FALSE(qlm::testing::file_exists(tools() + "ffmpeg.new"));
  EXPECT_FALSE(qlm::testing::file_exists(tools() + "ffmpeg-master-latest-win64-gpl.zip.download"));
  EXPECT_EQ(again.stop(), 0);
}

}  // namespace
