// Outside programs that tests run as peers: a Peer runs one program with its arguments in a
// temporary folder of its own, waits until it listens on its loopback port, and stops it (with
// everything it started) when destroyed. Launchers for nginx, tinyproxy and microsocks on free
// ports of 127.0.0.1, and test certificates made with the openssl command. A program that is not
// installed fails the test with an exception that names its Debian package.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qlm::testing {

// A port of 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

// The full path of the program found on PATH; throws std::runtime_error naming the Debian
// package when it is not installed.
std::string require_program(const std::string& program, const std::string& package);

struct RunResult {
  int exit_code = -1;  // -1 when a signal ended it or the time ran out
  std::string output;  // standard output and error together
};

// Runs the program (found on PATH) with the arguments to its end, at most `timeout`; the extra
// entries (NAME=value) are added to the environment.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout,
                      const std::vector<std::string>& extra_env = {});

struct PeerSpec {
  std::string program;  // a name looked up on PATH
  std::string package;  // the Debian package that brings it
  // The arguments for the port the peer is to use; may write files into the peer's folder.
  std::function<std::vector<std::string>(std::uint16_t port, const std::string& dir)> setup;
  bool listens = true;  // wait until something accepts connections on the port
  std::chrono::milliseconds ready_timeout{15000};
};

class Peer {
 public:
  // Starts the program (on another free port when it exits at once, up to three times) and
  // waits until it listens; throws std::runtime_error with its output when it does not.
  explicit Peer(PeerSpec spec);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& dir() const { return dir_.path(); }
  // What the program wrote so far on its standard output and error.
  std::string output() const;
  // Ends the program and everything it started; idempotent.
  void stop();

 private:
  bool launch(std::string* why);
  PeerSpec spec_;
  TempDir dir_;
  std::string path_;
  std::uint16_t port_ = 0;
  int pid_ = -1;
};

// A test certificate authority and one server certificate it signed.
struct TestCerts {
  std::string ca_cert;  // path of the CA's certificate (PEM)
  std::string ca_pem;   // its text
  std::string cert;     // path of the server's certificate
  std::string key;      // path of the server's key
};

// Makes the CA and a server certificate for the names ("IP:127.0.0.1", "DNS:localhost") in the
// folder, valid for two days.
TestCerts make_test_certs(const std::string& dir, const std::vector<std::string>& names);

struct NginxSite {
  std::string root;              // folder served as "/"
  std::optional<TestCerts> tls;  // HTTPS with this certificate; plain HTTP without
  std::string extra;             // more lines for the server block
};

// nginx as a normal process in its own folder (`nginx -p <dir> -c <conf>`), serving the site on
// 127.0.0.1 with byte ranges.
std::unique_ptr<Peer> start_nginx(const NginxSite& site);

struct ProxyLogin {
  std::string user;
  std::string pass;
};

// tinyproxy, an HTTP proxy (plain requests and CONNECT), on 127.0.0.1; with a login it asks for
// Basic proxy authentication.
std::unique_ptr<Peer> start_tinyproxy(std::optional<ProxyLogin> login = std::nullopt);

// microsocks, a SOCKS5 proxy, on 127.0.0.1; with a login it asks for user name and password.
std::unique_ptr<Peer> start_microsocks(std::optional<ProxyLogin> login = std::nullopt);

// The system's bundle of trusted roots, and a launcher (the words before a program's own) whose
// program sees `bundle` in its place: a mount namespace of the program's own, so the machine's
// bundle stays as it is (without root, a user namespace of its own gives the mount namespace).
inline constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
std::vector<std::string> system_bundle_launcher(const std::string& bundle);

}  // namespace qlm::testing
