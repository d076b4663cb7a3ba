// The real program over HTTPS with the system's trusted roots: a test authority is added to the
// system's bundle inside a mount namespace of the program's own, so the machine's bundle stays
// as it is. A download over several connections (each its own TLS session, after the first
// parse of the bundle reused) completes; with the bundle as the system ships it, the same
// server is refused as untrusted.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/fault_server.h"
#include "support/peers.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qlm::testing::Program;
using qlm::testing::ProgramSpec;

class SystemRoots : public qlm::testing::DataDirTest {};

TEST_F(SystemRoots, HttpsTrustsTheSystemBundleOverEveryConnection) {
  ASSERT_TRUE(fs::is_regular_file(qlm::testing::kSystemBundle))
      << qlm::testing::kSystemBundle << " is missing: install the Debian package ca-certificates";
  fs::create_directories(tmp_.file("certs"));
  auto certs = qlm::testing::make_test_certs(tmp_.file("certs"), {"IP:127.0.0.1"});
  std::string system = qlm::testing::read_file(qlm::testing::kSystemBundle);
  qlm::testing::write_file(tmp_.file("with-ca.pem"), system + "\n" + certs.ca_pem);
  qlm::testing::write_file(tmp_.file("as-shipped.pem"), system);
  auto body = qlm::testing::Body::generated(12 << 20, 31);
  std::string site = tmp_.file("site");
  qlm::testing::write_file(site + "/secure.bin", body.all());
  std::string access = tmp_.file("access.log");
  auto nginx = qlm::testing::start_nginx(
      {.root = site, .tls = certs, .extra = "    access_log " + access + ";\n"});
  std::string url = "https://127.0.0.1:" + std::to_string(nginx->port()) + "/secure.bin";

  struct Case {
    const char* name;
    std::string bundle;
    bool trusted;
  };
  const Case cases[] = {
      {"the test authority added", tmp_.file("with-ca.pem"), true},
      {"the bundle as shipped", tmp_.file("as-shipped.pem"), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string run = tmp_.file("run" + std::to_string(++n));
    std::string out = run + "/out";
    fs::create_directories(out);
    ProgramSpec s;
    s.dataDir = run + "/data";
    s.launcher = qlm::testing::system_bundle_launcher(c.bundle);
    Program p;
    p.start(s);
    std::string id = p.add({{"url", url}, {"dir", out}, {"maxConns", 8}, {"start", true}});
    auto rec = p.waitStatus(id, {"completed", "error"}, 60s);
    if (c.trusted) {
      ASSERT_EQ(rec["status"].as_string(), "completed") << bj::serialize(rec) << p.output();
      EXPECT_EQ(qlm::testing::read_file(out + "/secure.bin"), body.all());
    } else {
      ASSERT_EQ(rec["status"].as_string(), "error") << bj::serialize(rec);
      std::string why(rec["err"].as_string());
      EXPECT_NE(why.find("the server's security certificate is not trusted"), std::string::npos)
          << why;
    }
    EXPECT_EQ(p.stop(), 0) << p.output();
  }
  // Parts of the file came over more than one connection.
  nginx.reset();
  std::string log = qlm::testing::read_file(access);
  size_t parts = 0;
  for (size_t at = log.find("\" 206 "); at != std::string::npos; at = log.find("\" 206 ", at + 1)) {
    ++parts;
  }
  EXPECT_GT(parts, 1u) << log;
}

}  // namespace
