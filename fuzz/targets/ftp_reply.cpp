// An FTP server's control replies as the FTP source reads them: a conversation with a server on
// loopback that answers each command with the next part of the input. The first byte picks the
// range asked for (bit 0: from byte 7, bit 1: up to byte 100); the rest, split at each zero
// byte, is the greeting, the replies to the commands in turn and the reply after the transfer.
// In a reply "@PORT@" becomes the data listener's port and "@PASV@" its two PASV numbers; the
// data connection sends 300 known bytes. The reply readers' text is also read on its own
// (multi-line replies, EPSV and PASV answers, MDTM times). Checks: every step ends within the
// source's own time limits, a failure has a message, an opened body tells a status the range
// allows and brings no byte the server did not send nor more than asked for, a passive answer
// names a port from 1 to 65535, and the data connection goes to the control connection's host
// only, whatever address the answer names.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ftp.h"
#include "fuzz/check.h"
#include "fuzz/netguard.h"
#include "util/context.h"

using qlm::fuzz::check;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kBody =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrst"
    "uvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXY"
    "Z0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrst"
    "uvwxyzABCDEFGHIJKL";

int listenOn() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "no socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "cannot bind");
  check(::listen(fd, 8) == 0, "cannot listen");
  return fd;
}

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// A connection from the listener, or -1 when none comes within `within`.
int acceptWithin(int listener, std::chrono::milliseconds within) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return -1;
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  // Two replies in a row would otherwise wait for the client's delayed acknowledgement.
  int one = 1;
  if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Whether the thread `tid` waits on the control connection `fd` for bytes it has not had: it
// has read all the server sent, and sleeps in epoll_wait on the set that holds the connection.
// Only then is the next reply due without a command: a client that merely has not sent its
// next command yet (still reading, or looking up the data connection's host) is not waiting,
// and a reply sent early would change the conversation with the speed of the machine.
bool waitingOn(pid_t tid, int fd) {
  int unread = 0;
  if (fd < 0 || ::ioctl(fd, FIONREAD, &unread) != 0 || unread > 0) return false;
  auto slurp = [](const std::string& path) {
    std::string text(4096, '\0');
    int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) return std::string();
    ssize_t n = ::read(f, text.data(), text.size());
    ::close(f);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
  };
  // "232 0x6 0x7ffd... 0x80 0x3e8 ...": epoll_wait with its set, list, size and time limit.
  unsigned long nr = 0, set = 0, list = 0, size = 0, wait = 0;
  std::string call = slurp("/proc/self/task/" + std::to_string(tid) + "/syscall");
  if (std::sscanf(call.c_str(), "%lu %lx %lx %lx %lx", &nr, &set, &list, &size, &wait) != 5 ||
      (nr != SYS_epoll_wait && nr != SYS_epoll_pwait) || wait == 0) {
    return false;
  }
  std::string watched = slurp("/proc/self/fdinfo/" + std::to_string(set));
  std::string entry = "tfd: " + std::to_string(fd) + " ";
  for (size_t at = 0; (at = watched.find("tfd:", at)) != std::string::npos; ++at) {
    size_t num = watched.find_first_not_of(' ', at + 4);
    if (num != std::string::npos && watched.compare(num, entry.size() - 5, entry, 5) == 0) {
      return true;
    }
  }
  return false;
}

// The server's side of one conversation: a reply for every command line, the data after the
// reply to RETR, then the reply after the transfer. Ends when the replies run out or the client
// hangs up.
void serve(int control, int data, int controlPort, pid_t client,
           const std::vector<std::string>& replies) {
  int c = acceptWithin(control, 3s);
  if (c < 0) return;
  size_t next = 0;
  auto reply = [&] {
    if (next < replies.size()) sendAll(c, replies[next]);
    ++next;
  };
  reply();
  std::string pending;
  char buf[4096];
  while (next <= replies.size()) {
    // A client that sends nothing is waiting for a reply (a 120 before the greeting, the reply
    // after the transfer, or one line more than the input gave): it gets the next one now rather
    // than after its own time limit, which keeps the runs fast.
    pollfd p{c, POLLIN, 0};
    timespec tick{0, 200'000};  // 0.2 ms
    int ready = ::ppoll(&p, 1, &tick, nullptr);
    if (ready < 0) break;
    if (ready == 0) {
      if (!waitingOn(client, qlm::fuzz::latestConnection(controlPort))) continue;
      // What the client sent before it began to wait is here by now: a command, not a wait.
      if (::poll(&p, 1, 0) != 0) continue;
      while (next < replies.size() && replies[next].empty()) ++next;
      reply();
      continue;
    }
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string command = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      reply();
      if (command.starts_with("RETR")) {
        int d = acceptWithin(data, 200ms);
        if (d >= 0) {
          sendAll(d, kBody);
          ::close(d);
        }
        reply();
      }
    }
  }
  ::close(c);
  // A data connection the client made but the conversation never used.
  for (int d; (d = acceptWithin(data, 0ms)) >= 0;) ::close(d);
}

// The listeners and the server's thread, made once: each input hands the thread its replies
// and waits for the conversation to end, rather than making a thread for every input.
class Server {
 public:
  int control = listenOn();
  int data = listenOn();
  int controlPort = portOf(control);
  int dataPort = portOf(data);

  Server() {
    qlm::fuzz::allowPort(controlPort);
    qlm::fuzz::allowPort(dataPort);
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  }
  ~Server() {
    {
      std::lock_guard lock(mu_);  // so that the thread cannot miss the stop between its checks
      thread_.request_stop();
    }
    cv_.notify_all();
  }

  void start(std::vector<std::string> replies) {
    std::lock_guard lock(mu_);
    replies_ = std::move(replies);
    client_ = ::gettid();
    job_ = true;
    cv_.notify_all();
  }

  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !job_; });
  }

 private:
  void loop(std::stop_token stop) {
    // libFuzzer's once-a-second alarm goes to the fuzzer's thread, whose reads go on after it,
    // and never cuts a wait of the server's short.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return job_ || stop.stop_requested(); });
      if (stop.stop_requested()) return;
      lock.unlock();
      serve(control, data, controlPort, client_, replies_);
      lock.lock();
      job_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool job_ = false;
  std::vector<std::string> replies_;
  pid_t client_ = 0;  // the thread that talks to the server
  std::jthread thread_;
};

std::string replaced(std::string s, const Server& l) {
  auto swap = [&](std::string_view from, const std::string& to) {
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
      s.replace(at, from.size(), to);
    }
  };
  swap("@PORT@", std::to_string(l.dataPort));
  swap("@PASV@", std::to_string(l.dataPort / 256) + "," + std::to_string(l.dataPort % 256));
  return s;
}

void checkReaders(std::string_view text) {
  int epsv = qlm::core::parseEPSV(text);
  check(epsv >= 0 && epsv <= 65535, "an EPSV port out of range", text);
  int pasv = qlm::core::parsePASV(text);
  check(pasv >= -1 && pasv <= 65535, "a PASV port out of range", text);
  std::string last = qlm::core::ftpLastLine(text);
  check(last.find('\n') == std::string::npos, "a last line with a line break", last);
  for (int code : {421, 530, 550, 227, 0}) {
    auto e = qlm::core::ftpErr(code, text);
    check(!e.msg.empty() && !e.code.empty(), "an FTP error without a message or code", text);
    check(e.status == code, "an FTP error with another status", text);
  }
  std::string date = qlm::core::ftpTimeToHTTPDate(text);
  check(date.empty() || (date.size() == 29 && date.ends_with(" GMT")), "an odd MDTM date", date);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static Server l;
  int64_t from = (data[0] & 1) ? 7 : 0;
  int64_t end = (data[0] & 2) ? 100 : 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<std::string> replies;
  while (replies.size() < 64) {
    size_t z = in.find('\0');
    std::string part = replaced(std::string(in.substr(0, z)), l);
    checkReaders(part);
    replies.push_back(std::move(part));
    if (z == std::string_view::npos) break;
    in.remove_prefix(z + 1);
  }

  qlm::fuzz::strayConnect = false;
  qlm::fuzz::strayHost = false;
  l.start(replies);
  qlm::core::FtpTimeouts t{1s, 1s, 1s};
  qlm::core::FtpSource src("127.0.0.1:" + std::to_string(l.controlPort), "127.0.0.1", "/file.bin",
                           "fuzz", "secret", t);
  qlm::util::Context ctx;
  auto started = std::chrono::steady_clock::now();
  auto opened = src.open(ctx, from, end);
  // Each of the dozen steps has a one-second limit.
  check(std::chrono::steady_clock::now() - started < 20s, "the conversation ran past its limits");
  if (!opened) {
    check(!opened.error().msg.empty(), "an FTP failure without a message");
  } else {
    const auto& meta = opened->meta;
    check(meta.status == 200 || (meta.status == 206 && from > 0), "a status the range forbids");
    check(meta.total >= -1, "a negative size");
    check(meta.rangeOK == meta.acceptRange, "a restart both accepted and refused");
    std::string got;
    char buf[512];
    for (int i = 0; i < 100; ++i) {
      auto n = opened->body->read(buf, sizeof buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    check(got.size() <= kBody.size(), "more bytes than the server sent");
    check(kBody.starts_with(got), "bytes the server did not send");
    // A refused restart sends the file from its start, which the engine takes as such.
    if (end > 0 && (from == 0 || meta.status == 206)) {
      check(static_cast<int64_t>(got.size()) <= end - (meta.status == 206 ? from : 0),
            "more bytes than asked for");
    }
    (void)opened->body->close();
  }
  opened = std::unexpected(qlm::util::plain(""));
  l.wait();
  // Only a connection elsewhere than to 127.0.0.1 counts: a literal port in a reply is refused
  // by the guard as no server would be there.
  check(!qlm::fuzz::strayHost, "the data connection went to another host");
  return 0;
}
