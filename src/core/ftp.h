// The FTP source: downloads of kind ftp read their bytes through it, exactly as HTTP downloads
// read through the HTTP source. Each open is one complete passive-mode conversation on a control
// connection of its own (greeting, login, binary type, size, modification time, restart support,
// EPSV or PASV always towards the control connection's host, REST, RETR), and the body is the
// data connection. It owns the FTP client itself: TCP connections with deadlines, the reply
// reader, the parsers of the passive answers, and the transfer errors of unwanted replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/httpsrc.h"
#include "util/context.h"
#include "util/error.h"

namespace qlm::core {

class Manager;
struct Item;

// How long each step of a conversation may take.
struct FtpTimeouts {
  std::chrono::milliseconds connect{25000};  // per connection
  std::chrono::milliseconds write{30000};    // per command
  std::chrono::milliseconds reply{45000};    // per reply
};

// One FTP file with its login. The fields never change after construction, so that every
// worker of a download may open it at once.
class FtpSource final : public Source {
 public:
  // addr: host and port joined by ":" (the host in brackets when it contains ":"); host: the host
  // of every connection; path: the file's path as sent in commands.
  FtpSource(std::string addr, std::string host, std::string path, std::string user,
            std::string pass, FtpTimeouts timeouts = {});

  util::Result<Opened> open(const util::Context& ctx, int64_t from, int64_t end) override;

  const std::string& addr() const { return addr_; }
  const std::string& host() const { return host_; }
  const std::string& path() const { return path_; }
  const std::string& user() const { return user_; }
  const std::string& pass() const { return pass_; }

 private:
  std::string addr_;
  std::string host_;
  std::string path_;
  std::string user_;
  std::string pass_;
  FtpTimeouts timeouts_;
};

// The FTP source of an ftp download, or the fatal `url` error of an address that names no file
// or carries characters that would break a command. The login: the download's own, the
// address's, the site logins of the settings, else the anonymous login. Called with the
// Manager lock held; it does not block.
util::Result<std::shared_ptr<Source>> ftpSourceForLocked(Manager& m,
                                                         const std::shared_ptr<Item>& it);

// The last line of a reply without its code, trimmed.
std::string ftpLastLine(std::string_view text);

// The transfer error of an unwanted reply; its status is the reply's code.
util::Error ftpErr(int code, std::string_view text);

// The port of a 229 answer ("(|||port|)"); 0 when it names none.
int parseEPSV(std::string_view text);

// The port of a 227 answer ("(h1,h2,h3,h4,p1,p2)"); the four address numbers are not used.
// -1 when the answer cannot be read so.
int parsePASV(std::string_view text);

// An MDTM time (YYYYMMDDhhmmss, fractions of a second ignored) as an HTTP date; empty when it
// does not read.
std::string ftpTimeToHTTPDate(std::string_view text);

}  // namespace qlm::core
