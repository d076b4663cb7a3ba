// Raw requests to the control server, as any local process may send them: the input goes over a
// fresh loopback connection to a server over a manager in a private data folder ("@PORT@" in
// the input becomes the server's port, so that inputs can carry a proper Host). The manager
// starts no transfers, every window, quit and shutdown hook is a no-op, PATH is empty, and no
// connection leaves the server's own port.
// Checks: the server answers or closes within its limits, and still answers a ping afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "api/server.h"
#include "core/manager.h"
#include "fuzz/check.h"
#include "fuzz/http_client.h"
#include "fuzz/netguard.h"
#include "fuzz/sandbox.h"
#include "fuzz/served.h"

using qlm::fuzz::check;
using namespace std::chrono_literals;

namespace {

qlm::fuzz::Served* openServed() {
  static qlm::fuzz::Served served(38640, [](qlm::api::Options& so) {
    so.limits.headerRead = 500ms;
    so.limits.idle = 500ms;
  });
  return &served;
}

// Sends the bytes (then ends the sending side) and reads the answer until the server closes or
// `limit` passes; the answer's bytes, and whether the server closed in time.
std::pair<std::string, bool> exchange(int port, const std::string& bytes,
                                      std::chrono::milliseconds limit) {
  int fd = qlm::fuzz::connectLoopback(port);
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may close on a bad request before reading it all
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  bool closed = false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[16384];
  while (!closed) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed = true;
    } else {
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return {answer, closed};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qlm::fuzz::Served& served = *openServed();
  int port = served.srv->Port();
  std::string in(reinterpret_cast<const char*>(data), size);
  for (size_t at; (at = in.find("@PORT@")) != std::string::npos;) {
    in.replace(at, 6, std::to_string(port));
  }
  auto [answer, closed] = exchange(port, in, 5s);
  check(closed, "the server kept a finished connection open", answer.substr(0, 200));
  // The ping goes over a kept connection: its own thread at the server is already there.
  static qlm::fuzz::KeptConnection pinger(port);
  std::string ping =
      "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::string pong = pinger.ask(ping, 5s);
  check(pong.starts_with("HTTP/1.1 200"), "the server no longer answers a ping",
        pong.substr(0, 200));
  return 0;
}
