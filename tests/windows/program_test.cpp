// The Windows program (qlm.exe of the windows build) under wine, driven from this side as a user
// would meet it: its version, a start on a data folder whose name needs UTF-16, the control
// server answering a client of the host, a download from the fault-injecting server with a
// Vietnamese name and one named after a device, a second copy that hands over, a taken port,
// and the way out through --quit.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "support/fault_server.h"
#include "support/peers.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/tool_mirror.h"

namespace qlm::testing {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBuild = QLM_WINDOWS_BUILD_DIR;
const std::string kSource = QLM_SOURCE_DIR;

std::string exe() { return kBuild + "/cmd/qlm/qlm.exe"; }
std::vector<std::string> launcher() {
  return {kSource + "/tests/windows/wine-run", "--root", kBuild + "/wine"};
}

// Wine's drive Z: is the host's root folder.
std::string windowsPath(const std::string& hostPath) {
  std::string p = "Z:" + hostPath;
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

// Runs qlm.exe to its end (at most `within`); its exit code and output.
RunResult runOnce(const std::vector<std::string>& args, std::chrono::milliseconds within) {
  auto l = launcher();
  std::vector<std::string> rest(l.begin() + 1, l.end());
  rest.push_back(exe());
  rest.insert(rest.end(), args.begin(), args.end());
  return run_program(l.front(), rest, within);
}

std::string logOf(const std::string& hostData) {
  return file_exists(hostData + "/qlm.log") ? read_file(hostData + "/qlm.log") : "";
}

class WindowsProgram : public DataDirTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(exe())) << exe() << " is missing: the windows preset was not built";
  }
  // A data folder with Vietnamese letters and blanks in its name.
  std::string hostData() const { return tmp_.file("dữ liệu thử"); }
  ProgramSpec spec() const {
    ProgramSpec s;
    s.launcher = launcher();
    s.binary = exe();
    s.dataDir = windowsPath(hostData());
    s.hostDataDir = hostData();
    s.printUrl = false;
    s.ready = 120s;  // a cold wine prefix takes a while
    return s;
  }
};

TEST_F(WindowsProgram, PrintsItsVersion) {
  auto r = runOnce({"--version"}, 120s);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // The C runtime writes text: a line ends with CR LF, as on every Windows console.
  EXPECT_EQ(r.output, "Quillmere 1.0.3\r\n");
}

TEST_F(WindowsProgram, DownloadsAndQuits) {
  FaultServer srv;
  Resource file;
  file.body = Body::generated(32 << 20, 24);
  file.etag = "\"w1\"";
  file.headers = {{"Content-Disposition",
                   "attachment; "
                   "filename*=UTF-8''T%C3%A0i%20li%E1%BB%87u%20th%E1%BB%AD%20%C4%91%E1%BA%A7y%20%"
                   "C4%91%E1%BB%A7.bin"}};
  srv.add("/file.bin", file);
  Resource device;
  device.body = Body::generated(64 << 10, 25);
  device.headers = {{"Content-Disposition", "attachment; filename=\"CON.txt\""}};
  srv.add("/device", device);
  std::string out = tmp_.file("Tải về");
  fs::create_directories(out);

  Program p;
  ProgramSpec s = spec();
  p.start(s);

  // The control server answers a client of the host, and the instance file names the port and
  // the program's Windows process ID (not the host's ID of the wine process).
  auto ping = bj::parse(p.api("GET", "/api/ping").body).as_object();
  EXPECT_EQ(ping["app"].as_string(), "qlm");
  EXPECT_EQ(ping["version"].as_string(), "1.0.3");
  auto instance = bj::parse(read_file(hostData() + "/instance.json")).as_object();
  EXPECT_EQ(instance["port"].as_int64(), p.port());
  ASSERT_TRUE(instance["pid"].is_int64());
  EXPECT_GT(instance["pid"].as_int64(), 0);
  EXPECT_NE(instance["pid"].as_int64(), p.pid());

  std::string id = p.add(
      {{"url", srv.url("/file.bin")}, {"dir", windowsPath(out)}, {"maxConns", 8}, {"start", true}});
  std::string devId =
      p.add({{"url", srv.url("/device")}, {"dir", windowsPath(out)}, {"start", true}});
  auto rec = p.waitStatus(id, {"completed", "error"}, 120s);
  ASSERT_EQ(rec["status"].as_string(), "completed") << bj::serialize(rec) << logOf(hostData());
  auto dev = p.waitStatus(devId, {"completed", "error"}, 60s);
  ASSERT_EQ(dev["status"].as_string(), "completed") << bj::serialize(dev);

  std::string name = "Tài liệu thử đầy đủ.bin";
  EXPECT_EQ(rec["fileName"].as_string(), name);
  ASSERT_TRUE(file_exists(out + "/" + name)) << "the file on disk is not named " << name;
  EXPECT_EQ(sha256_hex(read_file(out + "/" + name)), sha256_hex(file.body.all()));
  EXPECT_GT(srv.peak_connections(), 1u) << "the file came over one connection";
  // A device name is no file name on Windows: it is saved under a name that is one.
  EXPECT_EQ(dev["fileName"].as_string(), "_CON.txt");
  EXPECT_EQ(read_file(out + "/_CON.txt"), device.body.all());

  // A second start with --quit asks the running copy to end; both end with 0.
  auto q = runOnce({"--quit", "--data-dir", s.dataDir}, 120s);
  EXPECT_EQ(q.exit_code, 0) << q.output;
  auto code = p.wait(60s);
  ASSERT_TRUE(code) << "the first copy still runs after --quit";
  EXPECT_EQ(*code, 0) << logOf(hostData());
  EXPECT_FALSE(file_exists(hostData() + "/instance.json"));
  auto state = bj::parse(read_file(hostData() + "/state.json")).as_object();
  bool listed = false;
  for (const auto& v : state["downloads"].as_array()) {
    const auto& o = v.as_object();
    if (o.at("id").as_string() == id) listed = o.at("status").as_string() == "completed";
  }
  EXPECT_TRUE(listed) << "state.json does not list the download as completed";
  std::string log = logOf(hostData());
  EXPECT_NE(log.find("exiting"), std::string::npos);
  // The program runs on whether wine's tray starts or not (it does with a display).
  auto tray = log.find("tray: ");
  std::cout << "tray: "
            << (tray == std::string::npos ? "started"
                                          : log.substr(tray, log.find('\n', tray) - tray))
            << "\n";
}

TEST_F(WindowsProgram, ASecondCopyHandsItsAddressOver) {
  FaultServer srv;
  Resource file;
  file.body = Body::generated(1 << 20, 26);
  srv.add("/handed.bin", file);
  Program p;
  ProgramSpec s = spec();
  p.start(s);

  // The second copy finds the first through the data folder's mutex, hands the address over
  // and ends at once; the first copy holds the download.
  auto second = runOnce({"--no-ui", "--data-dir", s.dataDir, srv.url("/handed.bin")}, 120s);
  EXPECT_EQ(second.exit_code, 0) << second.output;
  bool seen = false;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    for (const auto& v : p.items()) {
      seen = seen || v.as_object().at("url").as_string() == srv.url("/handed.bin");
    }
    if (!seen) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(seen) << "the running copy never got the address";
  EXPECT_TRUE(p.running());
  auto q = runOnce({"--quit", "--data-dir", s.dataDir}, 120s);
  EXPECT_EQ(q.exit_code, 0) << q.output;
  EXPECT_EQ(p.wait(60s), std::optional<int>(0));
}

// HTTPS trusts the roots of the Windows certificate store. Wine's store holds the host's trusted
// roots, so the test CA is added to the host's bundle inside a mount namespace of the program's
// own (the machine's bundle stays as it is).
TEST_F(WindowsProgram, HttpsTrustsTheSystemStore) {
  const std::string bundle = kSystemBundle;
  ASSERT_TRUE(file_exists(bundle))
      << bundle << " is missing: install the Debian package ca-certificates";
  fs::create_directories(tmp_.file("certs"));
  auto certs = make_test_certs(tmp_.file("certs"), {"IP:127.0.0.1"});
  write_file(tmp_.file("bundle.pem"), read_file(bundle) + certs.ca_pem);
  std::string site = tmp_.file("site");
  std::string body(3 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>(generated_byte(27, static_cast<int64_t>(i)));
  write_file(site + "/secure.bin", body);
  auto nginx = start_nginx({.root = site, .tls = certs, .extra = ""});
  std::string url = "https://127.0.0.1:" + std::to_string(nginx->port()) + "/secure.bin";
  std::string out = tmp_.file("out");
  fs::create_directories(out);

  Program p;
  ProgramSpec s = spec();
  std::vector<std::string> l = system_bundle_launcher(tmp_.file("bundle.pem"));
  l.insert(l.end(), s.launcher.begin(), s.launcher.end());
  s.launcher = l;
  p.start(s);
  std::string id = p.add({{"url", url}, {"dir", windowsPath(out)}, {"start", true}});
  auto rec = p.waitStatus(id, {"completed", "error"}, 60s);
  ASSERT_EQ(rec["status"].as_string(), "completed") << bj::serialize(rec) << logOf(hostData());
  EXPECT_EQ(read_file(out + "/secure.bin"), body);
  auto q = runOnce({"--quit", "--data-dir", s.dataDir}, 120s);
  EXPECT_EQ(q.exit_code, 0) << q.output;
  EXPECT_EQ(p.wait(60s), std::optional<int>(0));
}

// A quit that comes while the program is still starting, before its tray's window exists (the
// tray is held back here), ends the program: the tray loop is not started once the exit
// sequence ran, so the mutex is free for the next start.
TEST_F(WindowsProgram, AQuitBeforeTheTrayEndsTheProgram) {
  Program p;
  ProgramSpec s = spec();
  s.env = {"QLM_TEST_TRAY_DELAY_MS=20000"};
  p.start(s);
  auto q = runOnce({"--quit", "--data-dir", s.dataDir}, 120s);
  EXPECT_EQ(q.exit_code, 0) << q.output;
  auto code = p.wait(3s);
  ASSERT_TRUE(code) << "qlm.exe still runs 3 s after a quit that came before its tray\n"
                    << logOf(hostData());
  EXPECT_EQ(*code, 0);
  // The next start is a first copy again.
  Program again;
  again.start(spec());
  auto q2 = runOnce({"--quit", "--data-dir", s.dataDir}, 120s);
  EXPECT_EQ(q2.exit_code, 0) << q2.output;
  EXPECT_EQ(again.wait(60s), std::optional<int>(0));
}

TEST_F(WindowsProgram, ATakenPortIsReported) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  ProgramSpec s = spec();
  s.port = holder.local_endpoint().port();
  // The program logs the failure and shows its message box, which waits to be closed where a
  // display shows it (these tests run in a virtual one): the run is ended after a bound then.
  s.ready = 25s;
  Program p;
  std::string failure;
  try {
    p.start(s);
  } catch (const std::runtime_error& e) {
    failure = e.what();
  }
  ASSERT_FALSE(failure.empty()) << "the program started on a taken port";
  EXPECT_FALSE(p.running());
  std::string log = logOf(hostData());
  EXPECT_NE(log.find("server: "), std::string::npos) << log;
  EXPECT_EQ(log.find("listening on"), std::string::npos) << log;
  // Either the box returned at once and the program ended with 1, or it waited and was ended.
  bool endedWithOne = failure.find("ended at start with 1") != std::string::npos;
  bool waited = failure.find("wrote no instance file") != std::string::npos;
  EXPECT_TRUE(endedWithOne || waited) << failure;
  std::cout << "taken port: " << (endedWithOne ? "exit code 1" : "the message box waited") << "\n";
}

}  // namespace
}  // namespace qlm::testing
