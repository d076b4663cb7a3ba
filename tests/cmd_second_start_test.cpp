// A second start on a data folder that a running copy holds: the real program as child
// processes, the first copy on a port of its own, the second handing its work over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "plat/plat.h"
#include "qlm/second.h"
#include "support/fault_server.h"
#include "support/peers.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using qlm::testing::read_file;

std::string exe() { return std::string(QLM_BINARY_DIR) + "/cmd/qlm/qlm"; }

pid_t spawn_qlm(const std::vector<std::string>& args, const std::string& out,
                const std::string& err) {
  std::string program = exe();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> copy = args;
  std::vector<char*> argv{program.data()};
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The exit code, or -2 when the process had to be killed after the time ran out.
int wait_exit(pid_t pid, std::chrono::milliseconds within) {
  if (pid <= 0) return -3;  // never signal a process group or every process
  auto deadline = std::chrono::steady_clock::now() + within;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -2;
}

struct Ran {
  int code = -1;
  std::string out, err;
  std::chrono::milliseconds took{0};
};

class SecondStart : public qlm::testing::DataDirTest {
 protected:
  void TearDown() override {
    if (first_ > 0) {
      kill(first_, SIGTERM);
      wait_exit(first_, 20s);
      first_ = -1;
    }
  }

  // Starts the first copy and waits until it printed its window address.
  void start_first() {
    port_ = qlm::testing::free_port();
    out_ = tmp_.file("first.out");
    first_ = spawn_qlm({"--no-ui", "--port", std::to_string(port_), "--print-url"}, out_,
                       tmp_.file("first.err"));
    ASSERT_GT(first_, 0) << "the program did not start";
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string out = qlm::testing::file_exists(out_) ? read_file(out_) : "";
      if (out.find('\n') != std::string::npos) {
        url_ = out.substr(0, out.find('\n'));
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "no window address: " << read_file(tmp_.file("first.err"));
  }

  // A second start (always without windows and on a port of its own), to its end.
  Ran second(std::vector<std::string> args, std::chrono::seconds within = 20s) {
    std::vector<std::string> all = {"--no-ui", "--port", std::to_string(qlm::testing::free_port())};
    all.insert(all.end(), args.begin(), args.end());
    std::string out = tmp_.file("second.out"), err = tmp_.file("second.err");
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = spawn_qlm(all, out, err);
    Ran r;
    r.code = wait_exit(pid, within);
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
  }

  // The UI token, traded for the one-time code of a window address.
  std::string token_for(const std::string& url) {
    auto c = url.find("#c=");
    if (c == std::string::npos) return "";
    std::string code = url.substr(c + 3, url.find('&', c) - c - 3);
    auto a = qlm::shell::loopbackRequest(port_, "/api/auth/exchange",
                                         bj::serialize(bj::object{{"code", code}}),
                                         {"Content-Type: application/json"}, 1 << 20);
    if (!a || a->status != 200) return "";
    return std::string(bj::parse(a->body).as_object().at("token").as_string());
  }

  bj::array items(const std::string& token) {
    auto a = qlm::shell::loopbackRequest(port_, "/api/state", std::nullopt,
                                         {"X-QLM-Token: " + token}, 8 << 20);
    if (!a || a->status != 200) return {};
    auto v = bj::parse(a->body);
    auto* it = v.as_object().if_contains("items");
    return it && it->is_array() ? it->as_array() : bj::array{};
  }

  pid_t first_ = -1;
  int port_ = 0;
  std::string out_, url_;
};

TEST_F(SecondStart, AddressesBecomePendingDownloadsOfTheRunningCopy) {
  start_first();
  ASSERT_FALSE(url_.empty());
  std::string token = token_for(url_);
  ASSERT_FALSE(token.empty());
  auto r = second({"http://127.0.0.1:9/one.zip", "see http://127.0.0.1:9/two.iso here"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto list = items(token);
  std::vector<std::string> urls;
  for (const auto& v : list) {
    const auto& o = v.as_object();
    urls.emplace_back(o.at("url").as_string());
    EXPECT_TRUE(o.contains("pending") && o.at("pending").as_bool()) << bj::serialize(o);
  }
  EXPECT_EQ(urls.size(), 2u);
  EXPECT_NE(std::find(urls.begin(), urls.end(), "http://127.0.0.1:9/one.zip"), urls.end());
  EXPECT_NE(std::find(urls.begin(), urls.end(), "http://127.0.0.1:9/two.iso"), urls.end());
}

// The addresses go one by one; when the running copy refuses one, the rest stay behind.
TEST_F(SecondStart, ARefusedAddressStopsTheRest) {
  start_first();
  ASSERT_FALSE(url_.empty());
  std::string token = token_for(url_);
  ASSERT_FALSE(token.empty());
  auto r =
      second({"http://127.0.0.1:9/one.zip", "http://[::1/two.iso", "http://127.0.0.1:9/three.iso"});
  EXPECT_EQ(r.code, 1) << r.err;
  std::vector<std::string> urls;
  for (const auto& v : items(token)) urls.emplace_back(v.as_object().at("url").as_string());
  EXPECT_EQ(urls, std::vector<std::string>{"http://127.0.0.1:9/one.zip"});
}

// With nothing to hand over, a window of the program already open is brought to the front
// without asking the running copy; without one, the running copy is asked to show it.
TEST_F(SecondStart, NothingToHandOverShowsTheMainWindow) {
  start_first();
  ASSERT_FALSE(url_.empty());
  std::string bin = tmp_.file("bin");
  fs::create_directories(bin);
  std::string calls = tmp_.file("wmctrl.calls");
  std::string listing = tmp_.file("wmctrl.list");
  qlm::testing::write_file(bin + "/wmctrl", "#!/bin/sh\necho \"$@\" >> '" + calls +
                                                "'\n[ \"$1\" = -l ] && cat '" + listing +
                                                "'\nexit 0\n");
  fs::permissions(bin + "/wmctrl", fs::perms::owner_all);
  const char* oldPath = std::getenv("PATH");
  env_.set("PATH", bin + ":" + (oldPath ? oldPath : "/usr/bin:/bin"));

  struct Case {
    std::string listing;
    std::string wantCalls;
  };
  for (const Case& c : std::vector<Case>{
           {"0x0400001  0 chromium.Chromium  host Quillmere\n", "-l -x\n-i -a 0x0400001\n"},
           {"0x0400001  0 chromium.Chromium  host Quillmere - Downloads\n"
            "0x0400002  0 gedit.Gedit  host Quillmere\n",
            "-l -x\n"}}) {
    qlm::testing::write_file(listing, c.listing);
    qlm::testing::write_file(calls, "");
    auto r = second({});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(calls), c.wantCalls) << c.listing;
  }
}

// A foreign or damaged instance file never hands an address to the copy behind its port.
TEST_F(SecondStart, AWrongSecretIsRefusedAndNothingIsAdded) {
  start_first();
  ASSERT_FALSE(url_.empty());
  std::string token = token_for(url_);
  qlm::testing::write_file(path("instance.json"), "{\"port\":" + std::to_string(port_) +
                                                      ",\"pid\":1,\"secret\":\"" +
                                                      std::string(48, 'a') + "\"}");
  auto r = second({"http://127.0.0.1:9/one.zip"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_TRUE(items(token).empty());
}

TEST_F(SecondStart, PrintURLGivesAFreshWindowAddress) {
  start_first();
  ASSERT_FALSE(url_.empty());
  auto r = second({"--print-url", "http://127.0.0.1:9/ignored.zip"});
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  std::string line = r.out.substr(0, r.out.find('\n'));
  EXPECT_TRUE(line.starts_with("http://127.0.0.1:" + std::to_string(port_) + "/#c=")) << line;
  EXPECT_TRUE(line.ends_with("&r=main")) << line;
  EXPECT_NE(line, url_);
  std::string token = token_for(line);
  EXPECT_FALSE(token.empty()) << "the printed code cannot be traded";
  // print-url wins over addresses: nothing was added.
  EXPECT_TRUE(items(token).empty());
}

TEST_F(SecondStart, QuitEndsTheRunningCopyInOrder) {
  start_first();
  ASSERT_FALSE(url_.empty());
  // quit wins over print-url: no address is printed.
  auto r = second({"--quit", "--print-url"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The second start returned once the running copy stopped answering and let go of the folder.
  EXPECT_FALSE(qlm::shell::ping(port_));
  EXPECT_EQ(wait_exit(first_, 10s), 0);
  first_ = -1;
  EXPECT_FALSE(fs::exists(path("instance.json")));
  EXPECT_TRUE(fs::exists(path("state.json")));
  EXPECT_TRUE(fs::exists(path("config.json")));
  EXPECT_NE(read_file(path("qlm.log")).find("exiting"), std::string::npos);
}

// The folder is held (here by the test itself) but the instance file points at a port where no
// copy of the program answers: nothing listens, another program answers the ping, or a program
// takes the request and never answers (each ping then waits its 5 s). After the 6 s wait,
// checked after a ping, the warning is shown and the code is 1.
enum class Listener { nothing, anotherProgram, hanging };

class SilentCopy : public SecondStart, public ::testing::WithParamInterface<Listener> {};

TEST_P(SilentCopy, EndsWithOneAfterTheWait) {
  Listener kind = GetParam();
  fs::create_directories(data());
  auto lock = qlm::plat::AcquireSingleInstance(data());
  ASSERT_TRUE(lock.first);
  qlm::testing::FaultServer other;
  qlm::testing::Resource r;
  r.body = qlm::testing::Body::bytes("{\"app\":\"qlm\",\"version\":\"9\"}");
  r.content_type = "application/json";
  if (kind == Listener::anotherProgram) {
    r.body = qlm::testing::Body::bytes("{\"app\":\"other\",\"version\":\"9\"}");
  } else {
    r.faults.stall_after = 0;
  }
  other.add("/api/ping", r);
  int port = kind == Listener::nothing ? qlm::testing::free_port() : other.port();
  qlm::testing::write_file(path("instance.json"),
                           "{\"port\":" + std::to_string(port) + ",\"pid\":1,\"secret\":\"x\"}");
  auto ran = second({"http://127.0.0.1:9/one.zip"}, 20s);
  EXPECT_EQ(ran.code, 1);
  EXPECT_GE(ran.took, 5900ms);
  EXPECT_LE(ran.took, 12s);
  EXPECT_NE(ran.err.find("QLM is already running but does not answer."), std::string::npos)
      << ran.err;
  EXPECT_TRUE(other.requests("/api/internal/add").empty());
  if (kind != Listener::nothing) {
    EXPECT_FALSE(other.requests("/api/ping").empty());
  }
  lock.release();
}

INSTANTIATE_TEST_SUITE_P(WhoListens, SilentCopy,
                         ::testing::Values(Listener::nothing, Listener::anotherProgram,
                                           Listener::hanging));

TEST(OlderVersion, ComparesDottedNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool older;
  };
  const Case cases[] = {
      {"1.0", "1.0.0", false},    {"1.0.0", "1.0", false}, {"1.0.2", "1.0.10", true},
      {"1.0.10", "1.0.2", false}, {"1.x", "1.0", false},   {"1.0", "1.x", false},
      {"1.0.2", "1.0.3", true},   {"1.1", "1.0.3", false}, {"", "0.1", true},
      {" 1 . 2", "1.3", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qlm::shell::olderVersion(c.a, c.b), c.older) << c.a << " vs " << c.b;
  }
}

}  // namespace
