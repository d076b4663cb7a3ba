// The real program's life across stops: a download that SIGTERM interrupts comes back at the
// next start and completes where it stopped, and a program killed outright keeps its list.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "support/fault_server.h"
#include "support/plat_helpers.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using qlm::testing::Body;
using qlm::testing::FaultServer;
using qlm::testing::Program;
using qlm::testing::ProgramSpec;
using qlm::testing::Resource;

class Lifecycle : public qlm::testing::DataDirTest {
 protected:
  ProgramSpec spec() {
    ProgramSpec s;
    s.dataDir = tmp_.file("data");
    return s;
  }

  // Adds the download and waits until some of it has arrived.
  std::string addAndWaitForBytes(Program& p, const std::string& url, const std::string& dir) {
    bj::object body{{"url", url}, {"dir", dir}, {"start", true}};
    std::string id = p.add(body);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& it : p.items()) {
        if (it.as_object().at("id").as_string() == id && it.as_object().at("done").as_int64() > 0) {
          return id;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no bytes arrived";
    return id;
  }
};

TEST_F(Lifecycle, InterruptedDownloadResumesAtTheNextStart) {
  FaultServer srv;
  Resource r;
  r.body = Body::generated(6 << 20, 7);
  r.etag = "\"v1\"";
  r.faults.throttle = 1 << 20;  // about six seconds for the whole file over one connection
  srv.add("/file.bin", r);
  std::string dir = tmp_.file("out");

  Program first;
  first.start(spec());
  std::string id = addAndWaitForBytes(first, srv.url("/file.bin"), dir);
  ASSERT_EQ(first.stop(), 0) << first.output();
  size_t askedBefore = srv.requests("/file.bin").size();

  // Faster now, so that the rest comes in quickly.
  r.faults.throttle = 0;
  srv.add("/file.bin", r);
  Program second;
  second.start(spec());
  auto rec = second.waitStatus(id, {"completed", "error"}, 30s);
  ASSERT_EQ(rec["status"].as_string(), "completed") << bj::serialize(rec) << second.output();
  EXPECT_EQ(qlm::testing::read_file(dir + "/file.bin"), r.body.all());
  // The second run asked for the rest only: no request after the restart starts at byte 0,
  // and the bytes sent in all exceed the file by no more than what was in flight at the stop.
  auto asked = srv.requests("/file.bin");
  ASSERT_GT(asked.size(), askedBefore);
  for (size_t i = askedBefore; i < asked.size(); ++i) {
    std::string range = asked[i].header("Range");
    EXPECT_FALSE(range.empty() || range.starts_with("bytes=0-"))
        << "request " << i << ": " << range;
  }
  int64_t sent = 0;
  for (const auto& s : srv.served("/file.bin")) sent += s.written;
  EXPECT_LE(sent, r.body.size() + 16 * (256 << 10));
}

TEST_F(Lifecycle, KilledProgramKeepsItsList) {
  FaultServer srv;
  Resource r;
  r.body = Body::generated(4 << 20, 9);
  r.faults.throttle = 512 << 10;
  srv.add("/big.bin", r);
  Program first;
  first.start(spec());
  std::string id = addAndWaitForBytes(first, srv.url("/big.bin"), tmp_.file("out"));
  // The list is written within a second of a change; give the save loop that time.
  std::this_thread::sleep_for(1500ms);
  first.kill();

  Program second;
  second.start(spec());
  bool found = false;
  for (const auto& it : second.items()) found |= it.as_object().at("id").as_string() == id;
  EXPECT_TRUE(found) << second.output();
}

}  // namespace

namespace {

TEST_F(Lifecycle, CrashIsReportedAndKeptAtTheNextStart) {
  Program first;
  first.start(spec());
  ASSERT_GT(first.pid(), 0);
  ::kill(first.pid(), SIGSEGV);
  int code = first.stop(10s);  // already ending: the wait only collects it
  EXPECT_NE(code, 0);
  std::string data = tmp_.file("data");
  std::string report = qlm::testing::read_file(data + "/crash.log");
  EXPECT_NE(report.find("SIGSEGV"), std::string::npos) << report;
  EXPECT_NE(report.find("call stack"), std::string::npos) << report;

  Program second;
  second.start(spec());
  EXPECT_EQ(qlm::testing::read_file(data + "/crash-prev.log"), report);
  ASSERT_EQ(second.stop(), 0);
  EXPECT_NE(qlm::testing::read_file(data + "/qlm.log").find("crash"), std::string::npos);
  EXPECT_EQ(qlm::testing::read_file(data + "/crash.log"), "");
}

// The threads of a running process.
std::set<std::string> threadsOf(int pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

TEST_F(Lifecycle, ACrashWhileDownloadsRunReportsEveryThreadsStack) {
  FaultServer srv;
  Resource r;
  r.body = Body::generated(8 << 20, 3);
  r.faults.throttle = 256 << 10;
  srv.add("/a.bin", r);
  srv.add("/b.bin", r);
  Program p;
  p.start(spec());
  addAndWaitForBytes(p, srv.url("/a.bin"), tmp_.file("out"));
  addAndWaitForBytes(p, srv.url("/b.bin"), tmp_.file("out"));
  // The threads that live through a moment: those the report must hold.
  std::set<std::string> before = threadsOf(p.pid());
  std::this_thread::sleep_for(200ms);
  std::set<std::string> steady;
  for (const auto& t : threadsOf(p.pid())) {
    if (before.count(t)) steady.insert(t);
  }
  ASSERT_GT(steady.size(), 2u);
  ::kill(p.pid(), SIGSEGV);
  // No quit request on top: threads that end on it would leave the report before it is written.
  auto ended = p.wait(10s);
  ASSERT_TRUE(ended);
  EXPECT_NE(*ended, 0);
  std::string report = qlm::testing::read_file(tmp_.file("data") + "/crash.log");
  for (const auto& t : steady) {
    bool failing = report.find("call stack of the failing thread " + t) != std::string::npos;
    bool other = report.find("call stack of thread " + t) != std::string::npos;
    EXPECT_TRUE(failing || other) << "thread " << t << ":\n" << report;
  }
  EXPECT_NE(report.find("qlm+0x"), std::string::npos) << report;
}

// The process IDs a stand-in wrote, one a line.
std::vector<long> pidsIn(const std::string& path) {
  std::vector<long> out;
  std::istringstream in(qlm::testing::read_file_if_any(path));
  for (long pid; in >> pid;) out.push_back(pid);
  return out;
}

TEST_F(Lifecycle, ToolsEndWithTheKilledProgramAndTheBrowserStays) {
  using qlm::testing::write_script;
  std::string bin = tmp_.file("bin");
  std::filesystem::create_directories(bin);
  std::string ffmpeg =
      write_script(bin + "/ffmpeg", "echo $$ >> '" + bin + "/ffmpeg.pids'\nexec sleep 60\n");
  // yt-dlp starts a program of its own, as it starts ffmpeg and deno.
  std::string ytdlp = write_script(bin + "/yt-dlp", "sleep 60 &\necho $! >> '" + bin +
                                                        "/grandchild.pids'\necho $$ >> '" + bin +
                                                        "/ytdlp.pids'\nwait\n");
  write_script(bin + "/google-chrome", "echo $$ >> '" + bin + "/chrome.pids'\nexec sleep 60\n");
  write_script(bin + "/firefox", "echo $$ >> '" + bin + "/firefox.pids'\n");
  ProgramSpec s = spec();
  s.env.push_back("PATH=" + bin + ":" + std::string(std::getenv("PATH")));
  Program p;
  p.start(s);
  bj::object settings = p.json("GET", "/api/settings").at("settings").as_object();
  settings["ffmpegPath"] = ffmpeg;
  settings["ytdlpPath"] = ytdlp;
  p.json("PUT", "/api/settings", bj::serialize(settings));
  p.json("GET", "/api/tools");  // checks the tools' versions in the background

  // A browser that ends at once is reaped at once: no zombie stays under the program.
  auto quick = p.api("POST", "/api/browsers/open", std::string(R"({"id":"firefox"})"));
  ASSERT_EQ(quick.status, 200) << quick.body;
  ASSERT_TRUE(qlm::testing::wait_until([&] { return !pidsIn(bin + "/firefox.pids").empty(); }));
  long firefox = pidsIn(bin + "/firefox.pids")[0];
  EXPECT_TRUE(qlm::testing::wait_until(
      [&] { return !std::filesystem::exists("/proc/" + std::to_string(firefox)); }, 2s));

  auto kept = p.api("POST", "/api/browsers/open", std::string(R"({"id":"chrome"})"));
  ASSERT_EQ(kept.status, 200) << kept.body;
  ASSERT_TRUE(qlm::testing::wait_until([&] {
    return !pidsIn(bin + "/ffmpeg.pids").empty() && !pidsIn(bin + "/ytdlp.pids").empty() &&
           !pidsIn(bin + "/grandchild.pids").empty() && !pidsIn(bin + "/chrome.pids").empty();
  }));
  std::vector<long> tools = pidsIn(bin + "/ffmpeg.pids");
  for (auto* f : {"/ytdlp.pids", "/grandchild.pids"}) {
    for (long pid : pidsIn(bin + f)) tools.push_back(pid);
  }
  long chrome = pidsIn(bin + "/chrome.pids")[0];

  p.kill();
  EXPECT_TRUE(qlm::testing::wait_until(
      [&] {
        for (long pid : tools) {
          if (!qlm::testing::process_gone(pid)) return false;
        }
        return true;
      },
      2s));
  EXPECT_FALSE(qlm::testing::process_gone(chrome));
  ::kill(static_cast<pid_t>(chrome), SIGKILL);
}

}  // namespace
