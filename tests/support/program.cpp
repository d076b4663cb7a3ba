/*
 * Runs the program as a child process and talks to its HTTP API on the loopback port. start spawns
 * it with its output sent to two files, waits for a sign of readiness and obtains the token; api
 * sends that token with its requests, and json, items, add and waitStatus build on api. The
 * process ID is the shared state: it is positive from a successful spawn until the child is
 * reaped, and the methods that reap it set it back to -1. So start must succeed before any
 * request, and can be called again once the child has ended.
 */
#include "support/program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include "support/peers.h"
#include "support/temp_dir.h"

extern char** environ;

namespace qlm::testing {

namespace bj = boost::json;
using namespace std::chrono_literals;

std::string qlm_binary() { return std::string(QLM_BINARY_DIR) + "/cmd/qlm/qlm"; }

namespace {

// The program's environment: ours with the given entries added or replaced.
std::vector<std::string> environment(const std::vector<std::string>& extra) {
  // Maps a name to its whole NAME=value entry, while order keeps the names in the sequence first
  // seen. A later entry with the same name replaces the value but keeps the place, so each name is
  // passed on once. An entry without '=' counts as a name in full.
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  auto put = [&](const std::string& entry) {
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    if (!vars.count(name)) order.push_back(name);
    vars[name] = entry;
  };
  for (char** e = environ; *e; ++e) put(*e);
  for (const auto& e : extra) put(e);
  std::vector<std::string> out;
  for (const auto& n : order) out.push_back(vars[n]);
  return out;
}

}  // namespace

// Reaps the child even when a test leaves early through an exception, including one thrown by
// start after the spawn.
Program::~Program() {
  if (pid_ > 0) stop(10s);
}

std::string Program::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Standard output comes first and standard error after it, so the text does not show how the two
// were interleaved in time.
std::string Program::output() const {
  std::string s;
  if (file_exists(out_)) s += read_file(out_);
  if (file_exists(err_)) s += read_file(err_);
  return s;
}

void Program::start(const ProgramSpec& spec) {
  if (pid_ > 0) throw std::runtime_error("the program runs already");
  port_ = spec.port ? spec.port : free_port();
  // The output goes beside the data folder, so the data folder holds only the program's files.
  std::string hostDir = spec.hostDataDir.empty() ? spec.dataDir : spec.hostDataDir;
  std::filesystem::path parent = std::filesystem::path(hostDir).parent_path();
  std::filesystem::create_directories(parent);
  out_ = (parent / ("qlm-" + std::to_string(port_) + ".out")).string();
  err_ = (parent / ("qlm-" + std::to_string(port_) + ".err")).string();
  // The launcher's words go first, so args[0] is the command to spawn either way: the launcher
  // when there is one, otherwise the program.
  std::vector<std::string> args = spec.launcher;
  args.push_back(spec.binary.empty() ? qlm_binary() : spec.binary);
  args.push_back("--no-ui");
  if (spec.printUrl) args.push_back("--print-url");
  args.insert(args.end(), {"--port", std::to_string(port_), "--data-dir", spec.dataDir});
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env = environment(spec.env);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input is empty, so the child cannot wait for or consume the test runner's input.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv, envp;
  // These pointers borrow the strings' own buffers, so args and env must stay unchanged until the
  // spawn call returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // A launcher may be named without its folder; the program's path has one.
  int rc = posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself, which is why rc and not errno goes to strerror.
  if (rc != 0 || pid <= 0)
    throw std::runtime_error("cannot start the program: " + std::string(std::strerror(rc)));
  pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + spec.ready;
  if (!spec.printUrl) {
    std::string instance = hostDir + "/instance.json";
    while (!file_exists(instance)) {
      // This wait also paces the loop. A death by signal gives -1, which is still a value in the
      // optional and so counts as ended.
      if (auto code = wait(20ms)) {
        throw std::runtime_error("the program ended at start with " + std::to_string(*code) +
                                 ":\n" + output());
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        kill();
        throw std::runtime_error("the program wrote no instance file:\n" + output());
      }
    }
    // Read only after the instance file exists, so this relies on the program having written its
    // configuration by then.
    auto config = bj::parse(read_file(hostDir + "/config.json")).as_object();
    token_ = std::string(config.at("uiToken").as_string());
    return;
  }
  std::string url;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the program ended at start:\n" + output());
    }
    std::string out = file_exists(out_) ? read_file(out_) : "";
    // Only a line closed by a newline is taken, since the file may be read while the program is
    // halfway through writing the address.
    if (auto nl = out.find('\n'); nl != std::string::npos) {
      url = out.substr(0, nl);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Reached when the time ran out, and also when the first line was empty. The child is killed
  // before its output is collected for the message.
  if (url.empty()) {
    kill();
    throw std::runtime_error("the program printed no window address:\n" + output());
  }
  auto c = url.find("#c=");
  if (c == std::string::npos) throw std::runtime_error("no code in the address " + url);
  // The code runs from behind "#c=" to the next '&'. In "#c=AB12&x=1", c is 0 and '&' is at 7, so
  // the length is 7 - 0 - 3 = 4, giving AB12. Without an '&' the length becomes huge and substr
  // stops at the end of the string.
  std::string code = url.substr(c + 3, url.find('&', c) - c - 3);
  auto a = http_request("POST", base() + "/api/auth/exchange", {"Content-Type: application/json"},
                        bj::serialize(bj::object{{"code", code}}));
  if (a.status != 200) throw std::runtime_error("the code was not taken: " + a.body);
  token_ = std::string(bj::parse(a.body).as_object().at("token").as_string());
}

// Polls with WNOHANG because waitpid has no time limit of its own. The result -1 stands for no
// child, a death by signal, or a forced kill after the limit, so a caller cannot tell these apart.
int Program::stop(std::chrono::milliseconds within) {
  if (pid_ <= 0) return -1;  // never signal a process group or every process
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + within;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid_, SIGKILL);
  // Blocking is acceptable here because SIGKILL cannot be caught or ignored.
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

std::optional<int> Program::wait(std::chrono::milliseconds within) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once reaped, the ID may be given to another process, so it must be forgotten before
      // anything could signal it.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Checked after waitpid, so a limit of zero still polls once. The child is left running and
    // pid_ stays set.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

void Program::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Hands back the answer whatever its status; json is the variant that insists on 200.
HttpAnswer Program::api(const std::string& method, const std::string& path,
                        const std::optional<std::string>& body,
                        std::chrono::milliseconds timeout) const {
  std::vector<std::string> headers = {"X-QLM-Token: " + token_};
  if (body) headers.push_back("Content-Type: application/json");
  return http_request(method, base() + path, headers, body, timeout);
}

bj::value Program::json(const std::string& method, const std::string& path,
                        const std::optional<std::string>& body) const {
  auto a = api(method, path, body);
  if (a.status != 200) {
    throw std::runtime_error(method + " " + path + ": " + std::to_string(a.status) + " " + a.body +
                             a.error);
  }
  return bj::parse(a.body);
}

std::string Program::add(const bj::object& body) const {
  auto v = json("POST", "/api/downloads", bj::serialize(body));
  return std::string(v.as_object().at("download").as_object().at("id").as_string());
}

bj::array Program::items() const {
  return json("GET", "/api/state").as_object().at("items").as_array();
}

// Goes through api rather than json so that a failed status or an unparsable body gives no record
// instead of an exception, which suits polling while the program is going down.
std::optional<bj::object> Program::item(const std::string& id) const {
  auto a = api("GET", "/api/state");
  if (a.status != 200) return std::nullopt;
  boost::system::error_code ec;
  auto v = bj::parse(a.body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* list = v.as_object().if_contains("items");
  if (!list || !list->is_array()) return std::nullopt;
  for (const auto& i : list->as_array()) {
    if (i.is_object() && i.as_object().at("id").as_string() == id) return i.as_object();
  }
  return std::nullopt;
}

// Polls at least once, even with a zero limit. When the time is up the record returned may have
// none of the wanted statuses, and it is an empty object if the ID was never seen, so callers must
// check it. An answer other than 200 ends the wait with the exception from json.
bj::object Program::waitStatus(const std::string& id, const std::vector<std::string>& statuses,
                               std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  bj::object last;
  while (true) {
    for (const auto& v : items()) {
      const auto& o = v.as_object();
      if (o.at("id").as_string() != id) continue;
      last = o;
      std::string st(o.at("status").as_string());
      for (const auto& want : statuses) {
        if (st == want) return last;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return last;
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace qlm::testing
