// A kept-alive HTTP/1.1 connection to the control server for the fuzz targets: the server gives
// every connection a thread of its own, so a connection per request would cost more than the
// request. One request at a time; the answer ends at its Content-Length, or where the server
// closes. A connection the server closed in the meantime (its idle limit) is made anew once.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/check.h"

namespace qlm::fuzz {

// A socket connected to the loopback `port`. libFuzzer's once-a-second alarm may interrupt the
// connecting (EINTR), which goes on by itself then: it is waited for, not taken as a failure.
inline int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "no socket", std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    check(errno == EINTR, "cannot connect", std::strerror(errno));
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, 5000) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t n = sizeof err;
    check(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) == 0 && err == 0, "cannot connect",
          std::strerror(err));
  }
  return fd;
}

class KeptConnection {
 public:
  explicit KeptConnection(int port) : port_(port) {}
  ~KeptConnection() { drop(); }
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  // The whole answer to `request`, or what came of it within `limit` (empty when nothing).
  std::string ask(std::string_view request, std::chrono::milliseconds limit) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) open();
      if (!sendAll(request)) {
        drop();
        continue;
      }
      std::string answer = readAnswer(limit);
      if (answer.empty() && attempt == 0) {
        drop();  // closed before this request was read: once more on a new connection
        continue;
      }
      return answer;
    }
    return {};
  }

  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }

 private:
  void open() { fd_ = connectLoopback(port_); }

  bool sendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until the answer is whole; a connection that cannot carry another answer is dropped.
  std::string readAnswer(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    size_t want = std::string::npos;
    for (;;) {
      size_t head = buf_.find("\r\n\r\n");
      if (head != std::string::npos && want == std::string::npos) {
        want = head + 4 + contentLength(std::string_view(buf_).substr(0, head));
      }
      if (want != std::string::npos && buf_.size() >= want) {
        std::string answer = buf_.substr(0, want);
        buf_.erase(0, want);
        return answer;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      char chunk[16384];
      pollfd p{fd_, POLLIN, 0};
      ssize_t n = -1;
      int ready = 0;
      if (left > std::chrono::milliseconds(0)) {
        ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;  // the alarm: the wait goes on
      }
      if (ready > 0) n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::string answer = std::move(buf_);
        drop();
        return answer;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The Content-Length of an answer's head; 0 when it has none.
  static size_t contentLength(std::string_view head) {
    for (size_t at = 0; (at = head.find("\r\n", at)) != std::string_view::npos;) {
      at += 2;
      std::string_view line = head.substr(at, head.find("\r\n", at) - at);
      if (line.size() > 15 && ::strncasecmp(line.data(), "content-length:", 15) == 0) {
        return static_cast<size_t>(
            std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10));
      }
    }
    return 0;
  }

  int port_;
  int fd_ = -1;
  std::string buf_;  // bytes read past the last answer
};

}  // namespace qlm::fuzz
