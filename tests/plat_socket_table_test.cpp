// The reader of Linux's socket tables behind the owner check of loopback connections (on Linux,
// and on Windows under wine, where the host's tables are read through drive Z:).
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include "plat/plat.h"
#include "plat/plat_internal.h"

namespace qlm::plat {
namespace {

// Two rows as the kernel prints them: 127.0.0.1:41000 -> 127.0.0.1:28640 of user 1000 in tcp,
// and the same ends as IPv4-mapped addresses of user 0 in tcp6.
constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:7000 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1\n"
    "   1: 0100007F:A028 0100007F:7000 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "2\n";
constexpr const char* kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue "
    "rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:A028 0000000000000000FFFF00000100007F:7000 01 "
    "00000000:00000000 00:00000000 00000000     0        0 3\n";

TEST(SocketTable, FindsTheOwnerOfTheClientEnd) {
  auto lo = *parseIPv4("127.0.0.1");
  struct Case {
    const char* name;
    const char* table;
    uint16_t clientPort, serverPort;
    std::optional<uint32_t> want;
  };
  const Case cases[] = {
      {"tcp row", kTcp, 41000, 28672, 1000u},
      {"mapped tcp6 row", kTcp6, 41000, 28672, 0u},
      {"the server's own end is not the client's", kTcp, 28672, 41000, std::nullopt},
      {"other port", kTcp, 41001, 28672, std::nullopt},
      {"listening row never matches", kTcp, 28672, 0, std::nullopt},
      {"titles only", "  sl  local_address\n", 41000, 28672, std::nullopt},
      {"empty", "", 41000, 28672, std::nullopt},
      {"garbled row", "t\n 1: 0100007F:A0ZZ 0100007F:7000 01 x y z 1000\n", 41000, 28672,
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(socketTableOwner(c.table, lo, c.clientPort, lo, c.serverPort), c.want) << c.name;
  }
  EXPECT_EQ(socketTableOwner(kTcp, *parseIPv4("127.0.0.2"), 41000, lo, 28672), std::nullopt);
}

TEST(SocketTable, AddressesAndTheStatusUser) {
  EXPECT_EQ(parseIPv4("10.1.2.255"), (IPv4{10, 1, 2, 255}));
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1..2.3", "a.b.c.d", "::1"}) {
    EXPECT_EQ(parseIPv4(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(statusUid("Name:\tx\nUid:\t1000\t1001\t1001\t1001\nGid:\t5\n"), 1001u);
  EXPECT_EQ(statusUid("Name:\tx\n"), std::nullopt);
  EXPECT_EQ(statusUid("Uid:\tx\n"), std::nullopt);
}

// The real check: a connection of this process is its own user's.
TEST(SocketTable, ALoopbackConnectionOfThisProcessIsOwn) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acc.local_endpoint());
  auto server = acc.accept();
  auto remote = server.remote_endpoint();
  auto local = server.local_endpoint();
  EXPECT_TRUE(PeerIsOwnUser(remote.address().to_string(), remote.port(),
                            local.address().to_string(), local.port()));
  EXPECT_FALSE(PeerIsOwnUser(remote.address().to_string(), remote.port() == 1 ? 2 : 1,
                             local.address().to_string(), local.port()));
}

}  // namespace
}  // namespace qlm::plat
