// FTP peers for the tests. ScriptedFtpPeer is a small passive-mode FTP server on 127.0.0.1 that
// serves one file under every path and can be told to misbehave the ways real servers and what
// stands between them do: replies in pieces, replies of its own choosing (multi-line, endless,
// unterminated), EPSV refused, a PASV answer naming another host, a data connection dropped
// mid-file, a final reply other than 226 or none at all, a limit of sessions. start_pyftpdlib
// runs Debian's pyftpdlib on a folder with the anonymous login or one user.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/peers.h"

namespace qlm::testing {

struct FtpPeerOptions {
  std::string content;  // the file, served under every path
  std::string user;     // empty: every login is accepted
  std::string pass;
  std::string greeting = "220 scripted peer ready\r\n";
  // By command verb (upper case): the raw bytes sent instead of the normal answer; the session
  // then goes on reading commands.
  std::map<std::string, std::string> replies;
  bool refuseEpsv = false;             // EPSV answered 500, so that PASV is used
  std::string pasvHost = "127,0,0,1";  // the four address numbers of a 227 answer
  bool split = false;                  // every reply goes out a few bytes per packet
  int64_t dropAfter = -1;              // the data connection is closed after this many bytes
  std::string finalReply = "226 Transfer complete.\r\n";  // after the data; empty: none
  bool closeAfterData = false;  // the control connection is closed right after the final reply
  int maxSessions = 0;          // sessions beyond this many at once are greeted with 421
};

class ScriptedFtpPeer {
 public:
  explicit ScriptedFtpPeer(FtpPeerOptions opts);
  ~ScriptedFtpPeer();
  ScriptedFtpPeer(const ScriptedFtpPeer&) = delete;
  ScriptedFtpPeer& operator=(const ScriptedFtpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/file.bin") const;
  // Every command received so far, of all sessions, in arrival order.
  std::vector<std::string> commands() const;
  // Data connections accepted so far.
  int dataConnections() const { return data_conns_; }
  // Sessions greeted with 421 because of maxSessions.
  int refusedSessions() const { return refused_; }

 private:
  void acceptLoop();
  void session(int fd);
  void send(int fd, const std::string& bytes);

  FtpPeerOptions opts_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> active_{0};
  std::atomic<int> data_conns_{0};
  std::atomic<int> refused_{0};
  mutable std::mutex mu_;  // guards log_, fds_, threads_
  std::vector<std::string> log_;
  std::vector<int> fds_;  // open session and data sockets, shut when the peer stops
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

struct PyftpdlibLogin {
  std::string user;  // empty: anonymous login only
  std::string pass;
};

// pyftpdlib (Debian python3-pyftpdlib, run by /usr/bin/python3) serving the folder read-only on
// 127.0.0.1. Throws std::runtime_error naming the package when it is missing.
std::unique_ptr<Peer> start_pyftpdlib(const std::string& root, PyftpdlibLogin login = {});

}  // namespace qlm::testing
