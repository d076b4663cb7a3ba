// The owner of a loopback connection, found through the TCP owner table: a connection of this
// very process is its own user's, and a connection that is not in the table is nobody's.
#include "contract.h"

namespace qlm::contract {
namespace {

using namespace plat::win;

Library ws2_32{L"ws2_32.dll", true};

struct SockAddrIn {
  int16_t family;
  uint16_t port;  // network order
  uint32_t addr;  // network order
  char zero[8];
};

using Socket = std::uintptr_t;
constexpr Socket kInvalidSocket = ~Socket{0};

const Proc<int(WORD, void*)> WSAStartup{ws2_32, "WSAStartup", -1};
const Proc<Socket(int, int, int)> socket_{ws2_32, "socket", kInvalidSocket};
const Proc<int(Socket, const SockAddrIn*, int)> bind_{ws2_32, "bind", -1};
const Proc<int(Socket, int)> listen_{ws2_32, "listen", -1};
const Proc<int(Socket, SockAddrIn*, int*)> getsockname_{ws2_32, "getsockname", -1};
const Proc<int(Socket, const SockAddrIn*, int)> connect_{ws2_32, "connect", -1};
const Proc<Socket(Socket, SockAddrIn*, int*)> accept_{ws2_32, "accept", kInvalidSocket};
const Proc<int(Socket)> closesocket_{ws2_32, "closesocket", -1};

uint16_t swap(uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); }

TEST(WinPeer, LoopbackConnectionOfThisProcessIsItsOwnUsers) {
  alignas(8) char wsa[512];
  ASSERT_EQ(WSAStartup(0x0202, wsa), 0);
  Socket server = socket_(2, 1, 6);
  ASSERT_NE(server, kInvalidSocket);
  SockAddrIn addr{2, 0, 0x0100007F, {}};  // 127.0.0.1, any port
  ASSERT_EQ(bind_(server, &addr, sizeof addr), 0);
  ASSERT_EQ(listen_(server, 4), 0);
  int len = sizeof addr;
  ASSERT_EQ(getsockname_(server, &addr, &len), 0);
  Socket client = socket_(2, 1, 6);
  ASSERT_EQ(connect_(client, &addr, sizeof addr), 0);
  SockAddrIn peer{};
  len = sizeof peer;
  Socket accepted = accept_(server, &peer, &len);
  ASSERT_NE(accepted, kInvalidSocket);
  uint16_t serverPort = swap(addr.port), clientPort = swap(peer.port);

  // The accepting side finds the connection in the owner table. Wine lists no owners (every
  // row says process 0): there the host's socket table names the connecting socket's user.
  auto owner = tcp_owner("127.0.0.1", clientPort, "127.0.0.1", serverPort);
  ASSERT_TRUE(owner) << "the connection is not in the owner table";
  if (plat::win::under_wine()) {
    EXPECT_EQ(*owner, 0u);
    EXPECT_TRUE(plat::PeerIsOwnUser("127.0.0.1", clientPort, "127.0.0.1", serverPort));
    // A connection the tables do not hold belongs to nobody known.
    EXPECT_FALSE(
        plat::PeerIsOwnUser("127.0.0.1", clientPort == 1 ? 2 : 1, "127.0.0.1", serverPort));
  } else {
    EXPECT_EQ(*owner, static_cast<DWORD>(plat::ProcessID()));
    EXPECT_TRUE(plat::PeerIsOwnUser("127.0.0.1", clientPort, "127.0.0.1", serverPort));
  }
  // Addresses that are none: no owner is looked for.
  for (const char* bad : {"", "127.0.0", "127.0.0.1.5", "256.0.0.1", "::1", "localhost"}) {
    EXPECT_FALSE(plat::PeerIsOwnUser(bad, clientPort, "127.0.0.1", serverPort)) << bad;
  }
  closesocket_(accepted);
  closesocket_(client);
  closesocket_(server);
}

}  // namespace
}  // namespace qlm::contract
