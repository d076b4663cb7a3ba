// Linux implementation of the owner check of a loopback connection: the kernel's socket tables
// /proc/net/tcp and /proc/net/tcp6 list every TCP socket with its two ends and the user that owns
// it, so the connecting side's socket is found by its ends and its owner compared with ours.
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "plat/plat.h"
#include "plat/plat_internal.h"

namespace qlm::plat {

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
  auto owner = socketTableOwner(slurp("/proc/net/tcp"), *client, clientPort, *server, serverPort);
  if (!owner) {
    owner = socketTableOwner(slurp("/proc/net/tcp6"), *client, clientPort, *server, serverPort);
  }
  return owner && *owner == geteuid();
}

}  // namespace qlm::plat
