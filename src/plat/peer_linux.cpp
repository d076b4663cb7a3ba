// Linux implementation of the owner check of a loopback connection: the connecting side's socket
// is found by its two ends and its owner compared with ours. The kernel is asked for that one
// socket (sock_diag); where it cannot answer, the socket tables /proc/net/tcp and tcp6, which list
// every TCP socket of the machine with its ends and owner, are read instead.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "plat/plat.h"
#include "plat/plat_internal.h"

namespace qlm::plat {

std::optional<uint32_t> socketDiagOwner(int family, const IPv4& client, uint16_t clientPort,
                                        const IPv4& server, uint16_t serverPort) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // A reply that does not come at once is not waited for: the tables answer then.
  timeval wait{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.head.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(clientPort);
  msg.req.id.idiag_dport = htons(serverPort);
  // Addresses as they sit in memory: an IPv4 one in the first word, a mapped one in the last.
  auto put = [family](uint32_t(&words)[4], const IPv4& a) {
    if (family == AF_INET) {
      std::memcpy(&words[0], a.data(), 4);
      return;
    }
    uint8_t bytes[16] = {};
    bytes[10] = 0xff;
    bytes[11] = 0xff;
    std::memcpy(bytes + 12, a.data(), 4);
    std::memcpy(words, bytes, sizeof bytes);
  };
  put(msg.req.id.idiag_src, client);
  put(msg.req.id.idiag_dst, server);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof msg)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  if (!NLMSG_OK(h, static_cast<unsigned>(n)) || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;  // an error answer (no such socket) or one of another kind
  }
  auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  // The kernel found the socket by its ends; they are checked again all the same.
  if (m->idiag_family != family || m->id.idiag_sport != msg.req.id.idiag_sport ||
      m->id.idiag_dport != msg.req.id.idiag_dport ||
      std::memcmp(m->id.idiag_src, msg.req.id.idiag_src, sizeof m->id.idiag_src) != 0 ||
      std::memcmp(m->id.idiag_dst, msg.req.id.idiag_dst, sizeof m->id.idiag_dst) != 0) {
    return std::nullopt;
  }
  return m->idiag_uid;
}

namespace {

std::string slurp(const char* path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

bool PeerIsOwnUser(const std::string& clientAddr, uint16_t clientPort,
                   const std::string& serverAddr, uint16_t serverPort) {
  auto client = parseIPv4(clientAddr);
  auto server = parseIPv4(serverAddr);
  if (!client || !server) return false;
  auto owner = socketDiagOwner(AF_INET, *client, clientPort, *server, serverPort);
  if (!owner) owner = socketDiagOwner(AF_INET6, *client, clientPort, *server, serverPort);
  if (!owner) {
    owner = socketTableOwner(slurp("/proc/net/tcp"), *client, clientPort, *server, serverPort);
  }
  if (!owner) {
    owner = socketTableOwner(slurp("/proc/net/tcp6"), *client, clientPort, *server, serverPort);
  }
  return owner && *owner == geteuid();
}

}  // namespace qlm::plat
