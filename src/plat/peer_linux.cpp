// Linux implementation of the owner check of a loopback connection: the kernel's socket tables
// /proc/net/tcp and /proc/net/tcp6 list every TCP socket with its two ends and the user that owns
// it, so the connecting side's socket is found by its ends and its owner compared with ours.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "plat/plat.h"

namespace qlm::plat {

namespace {

// An address as the socket tables print it: the 32-bit words of the address as they lie in
// memory, each written as one hexadecimal number, so comparing the words read back is enough.
struct TableEnd {
  uint32_t words[4] = {0, 0, 0, 0};
  int count = 0;  // 1 for tcp, 4 for tcp6
  uint16_t port = 0;
};

std::optional<TableEnd> parseEnd(const std::string& text) {
  auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string addr = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  if ((addr.size() != 8 && addr.size() != 32) || port.empty() || port.size() > 4) {
    return std::nullopt;
  }
  TableEnd end;
  end.count = static_cast<int>(addr.size() / 8);
  try {
    for (int i = 0; i < end.count; i++) {
      size_t used = 0;
      end.words[i] = static_cast<uint32_t>(std::stoul(addr.substr(i * 8, 8), &used, 16));
      if (used != 8) return std::nullopt;
    }
    size_t used = 0;
    end.port = static_cast<uint16_t>(std::stoul(port, &used, 16));
    if (used != port.size()) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  return end;
}

// The words of an IPv4 address in the form of each table: tcp holds it as it is, tcp6 as an
// IPv4-mapped IPv6 address (a dual-stack client socket).
bool sameAddress(const TableEnd& end, const in_addr& v4) {
  if (end.count == 1) return end.words[0] == v4.s_addr;
  in6_addr mapped{};
  mapped.s6_addr[10] = 0xff;
  mapped.s6_addr[11] = 0xff;
  std::memcpy(&mapped.s6_addr[12], &v4.s_addr, 4);
  uint32_t words[4];
  std::memcpy(words, mapped.s6_addr, 16);
  for (int i = 0; i < 4; i++) {
    if (end.words[i] != words[i]) return false;
  }
  return true;
}

// The owner of the socket whose local end is the client's and whose remote end is the server's.
std::optional<uid_t> ownerIn(const char* table, const in_addr& client, uint16_t clientPort,
                             const in_addr& server, uint16_t serverPort) {
  std::ifstream in(table);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
      continue;
    }
    auto l = parseEnd(local);
    auto r = parseEnd(remote);
    if (!l || !r) continue;
    if (l->port != clientPort || r->port != serverPort) continue;
    if (!sameAddress(*l, client) || !sameAddress(*r, server)) continue;
    try {
      return static_cast<uid_t>(std::stoul(uid));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

bool PeerIsOwnUser(const std::string& clientAddr, uint16_t clientPort,
                   const std::string& serverAddr, uint16_t serverPort) {
  in_addr client{}, server{};
  if (inet_pton(AF_INET, clientAddr.c_str(), &client) != 1) return false;
  if (inet_pton(AF_INET, serverAddr.c_str(), &server) != 1) return false;
  auto owner = ownerIn("/proc/net/tcp", client, clientPort, server, serverPort);
  if (!owner) owner = ownerIn("/proc/net/tcp6", client, clientPort, server, serverPort);
  return owner && *owner == geteuid();
}

}  // namespace qlm::plat
