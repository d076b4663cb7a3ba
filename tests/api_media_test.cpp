// The probe route: its answers and refusals, and the end of the tool when the client goes away.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "support/api_fixture.h"
#include "support/temp_dir.h"

namespace qlm {
namespace {

using namespace std::chrono_literals;

// Probes addresses through the API with a scripted tool in place of the real one, steered by
// environment variables that useFakeTool sets. Answers are checked for the fields taken from the
// tool's JSON and refusals for their exact error. For the hang-up test, the tool's process ids are
// read from a file in work_ and looked up in /proc, to see that no process outlives the client.
class ApiMediaTest : public testing::ApiFixture {
 protected:
  // Has to run before the probe, since the settings name the script and the environment tells it
  // what to do and where to leave its files.
  void useFakeTool(const std::string& mode) {
    core::Settings s = *m->settings();
    s.ytdlpPath = std::string(QLM_SOURCE_DIR) + "/tests/support/misbehaving_ytdlp.sh";
    ASSERT_TRUE(m->SetSettings(s).has_value());
    env_.set("QLM_FAKE_MODE", mode);
    env_.set("QLM_FAKE_DIR", work_.path());
  }
  std::vector<int> pids() {
    // Read anew on each call. A file that is not there yet gives an empty list, so callers can
    // poll.
    std::ifstream in(work_.file("pids.txt"));
    std::vector<int> out;
    for (int p; in >> p;) out.push_back(p);
    return out;
  }
  // Running, and not only a zombie waiting to be reaped.
  static bool alive(int pid) {
    if (pid <= 1) return false;
    // A process that ends while it is read reads as empty.
    std::string stat = testing::read_file_if_any("/proc/" + std::to_string(pid) + "/stat");
    // The state letter stands two places after the name's closing parenthesis. The search runs
    // from the end because a name may itself contain one. In "42 (sh) Z 1" the parenthesis is at 6
    // and the Z at 8, so the process counts as ended.
    auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
  }
  testing::TempDir work_;
};

TEST_F(ApiMediaTest, AGoneClientEndsTheTool) {
  useFakeTool("hang");
  {
    // A raw connection, so that leaving the block closes it while the request is still unanswered.
    testing::RawConn c(srv->Port());
    std::string body = R"({"url":"http://127.0.0.1:9/page","kind":"video"})";
    ASSERT_TRUE(c.send("POST /api/probe HTTP/1.1\r\nHost: 127.0.0.1:" +
                       std::to_string(srv->Port()) + "\r\nX-QLM-Token: " + m->UIToken() +
                       "\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body));
    for (auto end = std::chrono::steady_clock::now() + 5s;
         pids().size() < 2 && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(20ms);
    }
    // Without this check gone() would be true for an empty list, and the test could pass with no
    // tool ever started.
    ASSERT_EQ(pids().size(), 2u);
  }  // the client hangs up here
  auto gone = [&] {
    for (int p : pids()) {
      if (alive(p)) return false;
    }
    return true;
  };
  for (auto end = std::chrono::steady_clock::now() + 3s;
       !gone() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone());
}

TEST_F(ApiMediaTest, ProbeAnswers) {
  useFakeTool("json");
  env_.set("QLM_FAKE_JSON", std::string(QLM_SOURCE_DIR) + "/tests/fixtures/ytdlp/two.json");
  auto a =
      ui("POST", "/api/probe", std::string(R"({"url":" http://127.0.0.1:9/two ","kind":"video"})"));
  // The address was sent with blanks around it and is accepted all the same.
  boost::json::value v = ok(a);
  EXPECT_EQ(v.at("kind").as_string(), "ytdlp");
  EXPECT_EQ(v.at("listCount").as_int64(), 2);
  EXPECT_EQ(v.at("fileName").as_string(), "Two videos (1)");
  // A transfer error carries its code.
  env_.set("QLM_FAKE_JSON", std::string(QLM_SOURCE_DIR) + "/tests/fixtures/ytdlp/live.json");
  auto live =
      ui("POST", "/api/probe", std::string(R"({"url":"http://127.0.0.1:9/","kind":"video"})"));
  EXPECT_EQ(live.status, 400);
  EXPECT_NE(live.body.find("\"code\":\"live\""), std::string::npos) << live.body;
}

TEST_F(ApiMediaTest, ProbeRefusals) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {R"({"url":"http://127.0.0.1:9/x","kind":"torrent"})", "unknown kind"},
      {R"({"url":"ftp://127.0.0.1/x","kind":"video"})", "the address is not valid"},
      {R"({"url":"http://","kind":"hls"})", "the address is not valid"},
      {R"({"url":"  ","kind":"video"})", "the address is not valid"},
  };
  for (const auto& c : cases) {
    auto a = ui("POST", "/api/probe", std::string(c.body));
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(error(a), c.error) << c.body;
    // These refusals concern the request itself, so they carry no code, unlike the transfer error
    // of a live video.
    EXPECT_EQ(a.body.find("\"code\""), std::string::npos) << a.body;
  }
  auto bad = ui("POST", "/api/probe", std::string("{not json"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(error(bad).starts_with("invalid request: ")) << bad.body;
}

}  // namespace
}  // namespace qlm
