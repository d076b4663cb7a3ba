// The scripted peer runs one thread per session on blocking sockets; stopping it shuts every
// socket it holds, which wakes the threads blocked on them, and joins them.
#include "support/ftp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace qlm::testing {

using namespace std::chrono_literals;

namespace {

int listenLoopback(std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Accepts one connection within the time, or gives -1.
int acceptWithin(int fd, std::chrono::milliseconds limit, const std::atomic<bool>& stopping) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!stopping && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  return -1;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed
// connection into a false result; without it SIGPIPE could end the whole test process.
bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

// The socket listens before the thread starts, so port() and url() are valid once the constructor
// returns, and an early client waits in the backlog.
ScriptedFtpPeer::ScriptedFtpPeer(FtpPeerOptions opts) : opts_(std::move(opts)) {
  listen_fd_ = listenLoopback(&port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The acceptor is joined first, so no session can be added once the sockets are being shut.
ScriptedFtpPeer::~ScriptedFtpPeer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  // The threads are moved out under the lock but joined without it: a session takes mu_ to log a
  // command and to forget its socket, so joining while holding it would deadlock.
  std::vector<std::thread> threads;
  {
    std::scoped_lock lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::string ScriptedFtpPeer::url(const std::string& path) const {
  return "ftp://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> ScriptedFtpPeer::commands() const {
  std::scoped_lock lock(mu_);
  return log_;
}

void ScriptedFtpPeer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::scoped_lock lock(mu_);
    // A connection taken after stopping began is closed here and gets no thread.
    if (stopping_) {
      ::close(fd);
      break;
    }
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { session(fd); });
  }
}

// In split mode a reply leaves in pieces of at most three bytes: the 14 bytes of "221
// Goodbye.\r\n" become four pieces of 3 and one of 2. TCP_NODELAY and the pause keep the kernel
// from joining them.
void ScriptedFtpPeer::send(int fd, const std::string& bytes) {
  if (!opts_.split) {
    sendAll(fd, bytes.data(), bytes.size());
    return;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
  for (size_t at = 0; at < bytes.size(); at += 3) {
    if (!sendAll(fd, bytes.data() + at, std::min<size_t>(3, bytes.size() - at))) return;
    std::this_thread::sleep_for(1ms);
  }
}

// Runs one control connection from greeting to close. The passive listener, restart offset and
// user name are local, so sessions do not affect each other's transfers.
void ScriptedFtpPeer::session(int fd) {
  // The count includes this session: with maxSessions 2, a third simultaneous one gets 3 and is
  // refused.
  int now = ++active_;
  // Unlisting and closing happen under one lock. Otherwise the number could be reused for another
  // socket while still listed, and the destructor would shut the wrong one.
  auto forget = [this](int f) {
    std::scoped_lock lock(mu_);
    fds_.erase(std::remove(fds_.begin(), fds_.end(), f), fds_.end());
    ::close(f);
  };
  if (opts_.maxSessions > 0 && now > opts_.maxSessions) {
    send(fd, "421 Too many connections, try again later.\r\n");
    ++refused_;
    --active_;
    forget(fd);
    return;
  }
  send(fd, opts_.greeting);

  int pasv_fd = -1;
  int64_t offset = 0;
  std::string user;
  bool logged = false;
  std::string pending;
  char buf[4096];
  bool open = true;
  while (open && !stopping_) {
    // One recv may bring several commands or part of one, so more is read only when pending holds
    // no whole line.
    size_t nl = pending.find('\n');
    if (nl == std::string::npos) {
      ssize_t k = ::recv(fd, buf, sizeof buf, 0);
      if (k <= 0) break;
      pending.append(buf, static_cast<size_t>(k));
      continue;
    }
    std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    {
      std::scoped_lock lock(mu_);
      log_.push_back(line);
    }
    size_t sp = line.find(' ');
    std::string verb = line.substr(0, sp);
    std::transform(verb.begin(), verb.end(), verb.begin(), ::toupper);
    std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);

    // Scripted replies come before the built-in commands and bypass their effects: a scripted PASV
    // opens no listener, and a scripted RETR sends no data.
    auto scripted = opts_.replies.find(verb);
    if (scripted != opts_.replies.end()) {
      send(fd, scripted->second);
      continue;
    }
    // A repeated EPSV or PASV replaces the listener that was not used yet.
    auto openPassive = [&]() -> std::uint16_t {
      if (pasv_fd >= 0) ::close(pasv_fd);
      std::uint16_t p = 0;
      pasv_fd = listenLoopback(&p);
      return p;
    };
    if (verb == "USER") {
      user = arg;
      send(fd, "331 Password required.\r\n");
    } else if (verb == "PASS") {
      logged = opts_.user.empty() || (user == opts_.user && arg == opts_.pass);
      send(fd, logged ? "230 Logged in.\r\n" : "530 Login incorrect.\r\n");
    } else if (verb == "TYPE") {
      send(fd, "200 Type set.\r\n");
    } else if (verb == "SIZE") {
      send(fd, "213 " + std::to_string(opts_.content.size()) + "\r\n");
    } else if (verb == "MDTM") {
      send(fd, "213 20240229134501.250\r\n");
    } else if (verb == "FEAT") {
      send(fd, "211-Features:\r\n MDTM\r\n REST STREAM\r\n SIZE\r\n211 End\r\n");
    } else if (verb == "EPSV") {
      if (opts_.refuseEpsv) {
        send(fd, "500 EPSV not understood.\r\n");
      } else {
        send(fd,
             "229 Entering Extended Passive Mode (|||" + std::to_string(openPassive()) + "|)\r\n");
      }
    } else if (verb == "PASV") {
      // The port travels as two numbers, high byte first: 40000 is sent as 156,64, since 156 * 256
      // + 64 = 40000.
      std::uint16_t p = openPassive();
      send(fd, "227 Entering Passive Mode (" + opts_.pasvHost + "," + std::to_string(p / 256) +
                   "," + std::to_string(p % 256) + ").\r\n");
    } else if (verb == "REST") {
      offset = std::stoll(arg);
      send(fd, "350 Restarting at " + arg + ".\r\n");
    } else if (verb == "RETR") {
      if (pasv_fd < 0) {
        send(fd, "425 Use PASV or EPSV first.\r\n");
        continue;
      }
      send(fd, "150 Opening BINARY mode data connection.\r\n");
      // Each passive listener serves one transfer; it is closed whether or not the client
      // connected within five seconds.
      int data = acceptWithin(pasv_fd, 5000ms, stopping_);
      ::close(pasv_fd);
      pasv_fd = -1;
      if (data < 0) {
        send(fd, "425 Cannot open data connection.\r\n");
        continue;
      }
      ++data_conns_;
      {
        std::scoped_lock lock(mu_);
        fds_.push_back(data);
      }
      // The offset is clamped to the file's end, and dropAfter counts from the offset. With 10
      // bytes of content, REST 4 and dropAfter 3, bytes 4 to 6 are sent; REST 20 sends none.
      size_t from = static_cast<size_t>(std::min<int64_t>(offset, opts_.content.size()));
      size_t n = opts_.content.size() - from;
      if (opts_.dropAfter >= 0) n = std::min<size_t>(n, static_cast<size_t>(opts_.dropAfter));
      sendAll(data, opts_.content.data() + from, n);
      // Closing the data connection is what marks the end of the file for the client, so it
      // precedes the final reply.
      forget(data);
      // A restart offset holds for one transfer; the next RETR starts at the beginning unless REST
      // is sent again.
      offset = 0;
      if (!opts_.finalReply.empty()) send(fd, opts_.finalReply);
      if (opts_.closeAfterData) open = false;
    } else if (verb == "QUIT") {
      send(fd, "221 Goodbye.\r\n");
      open = false;
    } else {
      send(fd, "502 Command not implemented.\r\n");
    }
  }
  if (pasv_fd >= 0) ::close(pasv_fd);
  // Counted down before the socket closes, so a client that sees the close and reconnects is not
  // refused on account of this session.
  --active_;
  forget(fd);
}

// ---- pyftpdlib -----------------------------------------------------------------------------

namespace {

// Arguments are port, folder, user and password; an empty user selects the anonymous login. The
// per-address limit is lifted because all clients come from 127.0.0.1.
constexpr const char* kPyftpdlibScript = R"(import logging, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

port, root, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
logging.basicConfig(level=logging.DEBUG)
authorizer = DummyAuthorizer()
if user:
    authorizer.add_user(user, password, root, perm="elr")
else:
    authorizer.add_anonymous(root)

class Handler(FTPHandler):
    pass

Handler.authorizer = authorizer
Handler.auth_failed_timeout = 0
server = FTPServer(("127.0.0.1", port), Handler)
server.max_cons = 256
server.max_cons_per_ip = 0
server.serve_forever()
)";

}  // namespace

std::unique_ptr<Peer> start_pyftpdlib(const std::string& root, PyftpdlibLogin login) {
  // Debian's own interpreter: the first python3 on PATH may be another one without the module.
  const std::string python = "/usr/bin/python3";
  if (::access(python.c_str(), X_OK) != 0 ||
      !std::filesystem::exists("/usr/lib/python3/dist-packages/pyftpdlib")) {
    throw std::runtime_error(
        "pyftpdlib is not installed: install the Debian package python3-pyftpdlib (scripts/setup "
        "does)");
  }
  PeerSpec launch;
  // Peer looks its program up by name, so env is launched and given the interpreter's absolute
  // path as its first argument.
  launch.program = "env";
  launch.package = "coreutils";
  launch.setup = [python, root, login](std::uint16_t port, const std::string& dir) {
    std::string script = dir + "/ftpd.py";
    std::ofstream out(script, std::ios::trunc);
    out << kPyftpdlibScript;
    // Closing flushes the script to disk before the interpreter is started on it.
    out.close();
    return std::vector<std::string>{python, script,     std::to_string(port),
                                    root,   login.user, login.pass};
  };
  return std::make_unique<Peer>(std::move(launch));
}

}  // namespace qlm::testing
