// The real program as a child process for end-to-end tests: started with --no-ui and
// --print-url on a free loopback port over a data folder of the test's, with extra environment
// entries; its window address traded for the UI token; requests to its API with that token;
// SIGTERM (or SIGKILL) and a bounded wait for its exit. Never opens a browser.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/api_client.h"

namespace qlm::testing {

// The path of the program built beside the tests.
std::string qlm_binary();

struct ProgramSpec {
  std::string dataDir;            // --data-dir
  std::vector<std::string> args;  // more arguments after the usual ones
  std::vector<std::string> env;   // NAME=value entries added to (or replacing in) the environment
  uint16_t port = 0;              // 0: a free port
  std::chrono::milliseconds ready{20000};
  // Another build of the program run through a launcher (the Windows one under wine): the
  // command before the program, the program, and the data folder as this system names it when
  // dataDir is the other system's name for it.
  std::vector<std::string> launcher;
  std::string binary;       // empty: qlm_binary()
  std::string hostDataDir;  // empty: dataDir
  // Off: no --print-url; the program is ready once its instance file is written, and the UI
  // token is read from its config.json.
  bool printUrl = true;
};

class Program {
 public:
  Program() = default;
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Starts the program and waits until it printed its window address and the token was
  // traded; throws std::runtime_error with its output when it does not.
  void start(const ProgramSpec& spec);
  // SIGTERM and a wait for the exit (SIGKILL after `within`); the exit code, -1 for a signal.
  int stop(std::chrono::milliseconds within = std::chrono::seconds(20));
  // SIGKILL at once and the wait.
  void kill();
  // A bounded wait for the program to end by itself: its exit code, -1 for a signal, nothing
  // when it still runs.
  std::optional<int> wait(std::chrono::milliseconds within);
  bool running() const { return pid_ > 0; }
  int pid() const { return pid_; }

  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string base() const;  // "http://127.0.0.1:<port>"
  // What the program wrote to its standard output and error so far.
  std::string output() const;

  // A request of the pages (the UI token; a JSON body when given).
  HttpAnswer api(const std::string& method, const std::string& path,
                 const std::optional<std::string>& body = std::nullopt,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // The JSON of a 200 answer; throws std::runtime_error with the answer otherwise.
  boost::json::value json(const std::string& method, const std::string& path,
                          const std::optional<std::string>& body = std::nullopt) const;
  // Adds a download through POST /api/downloads; its ID.
  std::string add(const boost::json::object& body) const;
  // The download records of /api/state.
  boost::json::array items() const;
  // One download's record in /api/state; none when it is absent or the program does not answer.
  std::optional<boost::json::object> item(const std::string& id) const;
  // Polls /api/state until the download's status is one of the given ones (or the time is up);
  // the last record seen.
  boost::json::object waitStatus(const std::string& id, const std::vector<std::string>& statuses,
                                 std::chrono::milliseconds within);

 private:
  int pid_ = -1;
  uint16_t port_ = 0;
  std::string token_;
  std::string out_, err_;
};

}  // namespace qlm::testing
