// Keeps a fuzz target's connections on this machine: a target whose inputs name hosts or ports
// (an FTP server's passive answer, an address in a request body) may reach only the loopback
// listeners it opened itself, and no name is looked up but "localhost" and numeric addresses.
// Any other connection is refused as if nothing listened there. Include it in one file of a
// target only: it replaces the C library's connect and getaddrinfo for the whole program.
#pragma once

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace qlm::fuzz {

inline std::array<std::atomic<int>, 8> allowedPorts{};
// One more than the socket of the latest connection to each allowed port, beside it.
inline std::array<std::atomic<int>, 8> latestSocket{};
// Set when a connection was refused, and when one was meant for another host than 127.0.0.1:
// the targets look at them after each input.
inline std::atomic<bool> strayConnect{false};
inline std::atomic<bool> strayHost{false};

inline void allowPort(int port) {
  for (auto& p : allowedPorts) {
    int free = 0;
    if (p.compare_exchange_strong(free, port)) return;
  }
}

// The socket that made the latest connection to `port`, an allowed one; -1 when none did.
inline int latestConnection(int port) {
  for (size_t i = 0; i < allowedPorts.size(); ++i) {
    if (allowedPorts[i].load() == port) return latestSocket[i].load() - 1;
  }
  return -1;
}

inline int portOf(const sockaddr* a) {
  return ntohs(a->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(a)->sin_port
                                       : reinterpret_cast<const sockaddr_in6*>(a)->sin6_port);
}

inline bool allowed(const sockaddr* a) {
  int port = 0;
  if (a->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(a);
    if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) return false;
    port = ntohs(in->sin_port);
  } else {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
    if (!IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return false;
    port = ntohs(in6->sin6_port);
  }
  for (auto& p : allowedPorts) {
    if (p.load() == port) return port != 0;
  }
  return false;
}

}  // namespace qlm::fuzz

extern "C" int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  if (addr && (addr->sa_family == AF_INET || addr->sa_family == AF_INET6) &&
      !qlm::fuzz::allowed(addr)) {
    qlm::fuzz::strayConnect = true;
    if (addr->sa_family != AF_INET ||
        ntohl(reinterpret_cast<const sockaddr_in*>(addr)->sin_addr.s_addr) != INADDR_LOOPBACK) {
      qlm::fuzz::strayHost = true;
    }
    errno = ECONNREFUSED;
    return -1;
  }
  if (addr && (addr->sa_family == AF_INET || addr->sa_family == AF_INET6)) {
    int port = qlm::fuzz::portOf(addr);
    for (size_t i = 0; i < qlm::fuzz::allowedPorts.size(); ++i) {
      if (port != 0 && qlm::fuzz::allowedPorts[i].load() == port) {
        qlm::fuzz::latestSocket[i] = fd + 1;
      }
    }
  }
  return static_cast<int>(::syscall(SYS_connect, fd, addr, len));
}

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  struct addrinfo h {};
  if (hints) h = *hints;
  if (node && ::strcasecmp(node, "localhost") == 0) node = "127.0.0.1";
  h.ai_flags |= AI_NUMERICHOST;
  return real(node, service, &h, res);
}
