// Peers run in process groups of their own, so that stopping one also ends the workers it
// started; their standard output and error go to a file in their folder, which the error of a
// failed start quotes.
#include "support/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qlm::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A file that could not be opened also fails the check after the write, so a missing folder
// throws.
void spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Starts the program in a process group of its own with its output going to `log`.
int spawn(const std::string& path, const std::vector<std::string>& args, const std::string& log,
          const std::vector<std::string>& extra_env) {
  std::vector<std::string> argv_s;
  argv_s.push_back(path);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // The pointers are taken only after argv_s is complete, since growing that vector could move the
  // strings they point into. The environment below follows the same order.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The actions run in the order added: standard output must be the log before descriptor 2 is
  // made a copy of it. Input from /dev/null keeps the child off the test's terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child leader of a new group numbered by its own pid, which the kill(-pid,
  // ...) calls depend on. The empty signal mask keeps it from inheriting signals the calling
  // thread blocks, SIGTERM among them.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) throw std::runtime_error("cannot start " + path + ": " + std::strerror(rc));
  return pid;
}

// Waits for the child to end, at most the timeout; gives its wait status, or none.
std::optional<int> wait_child(int pid, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    // A child that can no longer be waited for counts as ended with status 0, which decodes as
    // exit code 0.
    if (r < 0 && errno != EINTR) return 0;
    // The deadline is tested after waitpid, so even a zero timeout looks at the child once.
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// Asks the group to end, waits up to five seconds for its leader, and then forces it. The pid must
// be that of a child made by spawn, because the negative number addresses its whole group.
void end_group(int pid) {
  if (pid <= 1) return;  // never signal every process or init's group
  ::kill(-pid, SIGTERM);
  if (!wait_child(pid, 5000ms)) {
    ::kill(-pid, SIGKILL);
    (void)wait_child(pid, 5000ms);
  }
  ::kill(-pid, SIGKILL);  // workers that outlived their parent
}

// Makes a real connection and drops it at once, so a starting server sees one short client for
// each successful check.
bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// True when a listening socket of 127.0.0.1 could take the port now (0: the kernel picks one,
// which is written back).
bool can_bind(std::uint16_t& port) {
  // This only tests the port: the socket is closed again, so nothing holds the port for the
  // caller.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  if (ok) port = ntohs(a.sin_port);
  return ok;
}

}  // namespace

// The kernel's own choice comes from the range it also gives every outgoing connection and every
// server bound to port 0, so with many tests at once another socket may take it between this
// answer and the program's bind. A port below that range is drawn at random instead; only
// other draws like this one can meet it there.
std::uint16_t free_port() {
  // The default stays in place when the kernel's range cannot be read.
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  constexpr int kFirst = 10000;
  // With low at 32768 the draw covers 10000 to 32767. When fewer than 1000 ports lie below the
  // range, or 64 draws all fail, the kernel's choice is used.
  if (low - kFirst >= 1000) {
    // Each thread has a generator with its own seed, so concurrent calls need no lock.
    static thread_local std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> pick(kFirst, low - 1);
    for (int i = 0; i < 64; ++i) {
      auto port = static_cast<std::uint16_t>(pick(rng));
      if (can_bind(port)) return port;
    }
  }
  std::uint16_t port = 0;
  if (!can_bind(port)) throw std::runtime_error("cannot find a free port");
  return port;
}

std::string require_program(const std::string& program, const std::string& package) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  // Daemons live in sbin, which a normal user's PATH may lack.
  dirs += ":/usr/local/sbin:/usr/sbin:/sbin";
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + program;
    // Folders usually pass the X_OK test too, hence the second check.
    if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate;
  }
  throw std::runtime_error(program + " is not installed: install the Debian package " + package +
                           " (scripts/setup does)");
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout,
                      const std::vector<std::string>& extra_env) {
  // A name with a slash is used as it stands. Otherwise PATH is searched, and the program's name
  // doubles as the package name in the error.
  std::string path =
      program.find('/') != std::string::npos ? program : require_program(program, program);
  TempDir tmp;
  std::string log = tmp.file("output.log");
  int pid = spawn(path, args, log, extra_env);
  RunResult r;
  auto status = wait_child(pid, timeout);
  // A timeout does not throw: the group is ended, exit_code keeps its initial value, and the
  // output so far is returned. A program killed by a signal leaves exit_code alone in the same
  // way.
  if (!status) {
    end_group(pid);
  } else {
    // Ends any helpers the program left running in its group.
    if (pid > 1) ::kill(-pid, SIGKILL);
    if (WIFEXITED(*status)) r.exit_code = WEXITSTATUS(*status);
  }
  r.output = read_file_if_any(log);
  return r;
}

Peer::Peer(PeerSpec spec) : spec_(std::move(spec)) {
  path_ = require_program(spec_.program, spec_.package);
  std::string why;
  // An early exit is retried, each time on a new port, because another socket may have taken the
  // first one before the program bound it. A program that stays up but does not listen makes
  // launch throw, so that wait is not repeated.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (launch(&why)) return;
  }
  throw std::runtime_error(spec_.program + " did not start: " + why);
}

Peer::~Peer() { stop(); }

bool Peer::launch(std::string* why) {
  // The port is chosen before setup runs, since setup writes it into the arguments or the
  // configuration.
  port_ = free_port();
  std::vector<std::string> args =
      spec_.setup ? spec_.setup(port_, dir()) : std::vector<std::string>{};
  pid_ = spawn(path_, args, dir_.file("output.log"), {});
  auto until = Clock::now() + spec_.ready_timeout;
  for (;;) {
    int status = 0;
    // The exit check comes before the port check, so a dead program is not taken for ready because
    // something else answers on its port. waitpid has reaped the child, so pid_ is cleared to keep
    // stop() from signalling a number that may be reused.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      ::kill(-pid_, SIGKILL);
      pid_ = -1;
      *why = "it exited at once: " + output();
      return false;
    }
    // A program that does not listen counts as started if it has not exited by this first look.
    if (!spec_.listens || accepts(port_)) return true;
    if (Clock::now() >= until) {
      // Stopped here because a constructor that throws does not run the destructor, and the
      // process would be left behind.
      stop();
      *why = "nothing listened on port " + std::to_string(port_) + ": " + output();
      throw std::runtime_error(spec_.program + " did not start: " + *why);
    }
    std::this_thread::sleep_for(20ms);
  }
}

std::string Peer::output() const { return read_file_if_any(dir_.file("output.log")); }

void Peer::stop() {
  // A second call does nothing, so a test may stop a peer before its destructor does.
  if (pid_ < 0) return;
  end_group(pid_);
  pid_ = -1;
}

TestCerts make_test_certs(const std::string& dir, const std::vector<std::string>& names) {
  require_program("openssl", "openssl");
  TestCerts c;
  c.ca_cert = dir + "/ca.pem";
  std::string ca_key = dir + "/ca.key";
  c.cert = dir + "/server.pem";
  c.key = dir + "/server.key";
  std::string csr = dir + "/server.csr";
  std::string ext = dir + "/server.ext";
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "" : ",") + n;
  spit(ext, "subjectAltName=" + san +
                "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n");
  auto run = [](const std::vector<std::string>& args) {
    RunResult r = run_program("openssl", args, 60000ms);
    if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.output);
  };
  run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", ca_key, "-out", c.ca_cert, "-days", "2", "-subj", "/CN=Quillmere Test CA",
       "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"});
  run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       c.key, "-out", csr, "-subj", "/CN=quillmere-test-server"});
  // The server's extensions come from the ext file at signing, as the request does not carry them.
  run({"x509", "-req", "-in", csr, "-CA", c.ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out",
       c.cert, "-days", "2", "-extfile", ext});
  c.ca_pem = read_file_if_any(c.ca_cert);
  return c;
}

std::unique_ptr<Peer> start_nginx(const NginxSite& site) {
  PeerSpec spec;
  spec.program = "nginx";
  spec.package = "nginx";
  spec.setup = [site](std::uint16_t port, const std::string& dir) {
    for (const char* sub : {"logs", "tmp"}) fs::create_directories(dir + "/" + sub);
    std::string listen = "listen 127.0.0.1:" + std::to_string(port);
    std::string tls;
    if (site.tls) {
      listen += " ssl";
      tls = "    ssl_certificate " + site.tls->cert + ";\n    ssl_certificate_key " +
            site.tls->key + ";\n    ssl_protocols TLSv1.2 TLSv1.3;\n";
    }
    // With daemon and master process off, the spawned process is the server itself; a daemon's
    // parent would exit and launch would report a failed start. Logs, pid file and temporary
    // folders lie in the peer's folder, so no system path has to be writable.
    std::string conf =
        "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        "error_log " +
        dir + "/logs/error.log info;\npid " + dir +
        "/nginx.pid;\n"
        "events { worker_connections 512; }\n"
        "http {\n  access_log " +
        dir +
        "/logs/access.log;\n"
        "  client_body_temp_path " +
        dir +
        "/tmp/body;\n"
        "  proxy_temp_path " +
        dir +
        "/tmp/proxy;\n"
        "  fastcgi_temp_path " +
        dir +
        "/tmp/fastcgi;\n"
        "  uwsgi_temp_path " +
        dir +
        "/tmp/uwsgi;\n"
        "  scgi_temp_path " +
        dir +
        "/tmp/scgi;\n"
        "  default_type application/octet-stream;\n"
        "  keepalive_requests 10000;\n"
        "  server {\n    " +
        listen + ";\n    server_name localhost;\n" + tls + "    root " + site.root + ";\n" +
        site.extra + "\n  }\n}\n";
    spit(dir + "/nginx.conf", conf);
    // The -e option sets the error log for messages written before the configuration is read.
    return std::vector<std::string>{
        "-p", dir, "-e", dir + "/logs/error.log", "-c", dir + "/nginx.conf"};
  };
  return std::make_unique<Peer>(std::move(spec));
}

std::unique_ptr<Peer> start_tinyproxy(std::optional<ProxyLogin> login) {
  PeerSpec spec;
  spec.program = "tinyproxy";
  spec.package = "tinyproxy";
  spec.setup = [login](std::uint16_t port, const std::string& dir) {
    std::string conf = "Port " + std::to_string(port) +
                       "\nListen 127.0.0.1\nTimeout 60\nMaxClients 200\nAllow 127.0.0.1\n"
                       "LogLevel Info\n";
    if (login) conf += "BasicAuth " + login->user + " " + login->pass + "\n";
    spit(dir + "/tinyproxy.conf", conf);
    // The -d option keeps tinyproxy in the foreground, so its pid stays the one being watched.
    return std::vector<std::string>{"-d", "-c", dir + "/tinyproxy.conf"};
  };
  return std::make_unique<Peer>(std::move(spec));
}

std::unique_ptr<Peer> start_microsocks(std::optional<ProxyLogin> login) {
  PeerSpec spec;
  spec.program = "microsocks";
  spec.package = "microsocks";
  spec.setup = [login](std::uint16_t port, const std::string&) {
    // Everything goes on the command line, so the folder argument is not needed.
    std::vector<std::string> args{"-i", "127.0.0.1", "-p", std::to_string(port)};
    if (login) {
      args.insert(args.end(), {"-u", login->user, "-P", login->pass});
    }
    return args;
  };
  return std::make_unique<Peer>(std::move(spec));
}

// Gives a prefix to which the caller appends a command. In a private mount namespace, bash binds
// the bundle over the system one and then becomes the command. The bundle arrives as $0 and the
// command as "$@", so paths with spaces survive.
std::vector<std::string> system_bundle_launcher(const std::string& bundle) {
  std::vector<std::string> l = {"/usr/bin/unshare", "-m"};
  // Without root, -r adds a user namespace in which the caller appears as root, which the mount
  // needs.
  if (::geteuid() != 0) l = {"/usr/bin/unshare", "-r", "-m"};
  l.insert(l.end(),
           {"--", "bash", "-c",
            std::string("mount --bind \"$0\" ") + kSystemBundle + " && exec \"$@\"", bundle});
  return l;
}

}  // namespace qlm::testing
