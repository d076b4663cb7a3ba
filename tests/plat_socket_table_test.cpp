// The reader of Linux's socket tables behind the owner check of loopback connections (on Linux,
// and on Windows under wine, where the host's tables are read through drive Z:), and on Linux
// the kernel's answer for one socket that the check asks first.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

// The kernel's answer for one socket: the client's end of an IPv4 connection and of a dual-stack
// one (an IPv6 socket to the mapped address), nothing for ends no socket has, and the owner of a
// socket that another user's process holds.
TEST(SocketTable, TheKernelNamesTheOwnerOfOneSocket) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto lo = *parseIPv4("127.0.0.1");
  uint16_t port = acc.local_endpoint().port();

  asio::ip::tcp::socket v4(io);
  v4.connect(acc.local_endpoint());
  auto s4 = acc.accept();
  uint16_t p4 = s4.remote_endpoint().port();
  EXPECT_EQ(socketDiagOwner(AF_INET, lo, p4, lo, port), geteuid());
  EXPECT_EQ(socketDiagOwner(AF_INET, lo, p4 == 1 ? 2 : 1, lo, port), std::nullopt);
  EXPECT_EQ(socketDiagOwner(AF_INET, lo, p4, *parseIPv4("127.0.0.2"), port), std::nullopt);

  asio::ip::tcp::socket v6(io);
  v6.connect({asio::ip::make_address("::ffff:127.0.0.1"), port});
  auto s6 = acc.accept();
  uint16_t p6 = s6.remote_endpoint().port();
  EXPECT_EQ(socketDiagOwner(AF_INET6, lo, p6, lo, port), geteuid());
  EXPECT_TRUE(PeerIsOwnUser("127.0.0.1", p6, "127.0.0.1", port));

  if (geteuid() != 0) GTEST_SKIP() << "a socket of another user needs root to make";
  // A child that becomes another user connects and waits; its socket is not ours.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(1);
    char c = 'x';
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    ::sleep(10);  // ended by the test at once
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  bool connected = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (connected) {
    auto other = acc.accept();
    uint16_t po = other.remote_endpoint().port();
    EXPECT_EQ(socketDiagOwner(AF_INET, lo, po, lo, port), 65534u);
    EXPECT_FALSE(PeerIsOwnUser("127.0.0.1", po, "127.0.0.1", port));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(connected) << "the child could not connect as another user";
}

}  // namespace
}  // namespace qlm::plat
