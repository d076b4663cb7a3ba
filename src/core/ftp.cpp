/*
 * Opens a file on an FTP server and delivers it as a stream of bytes. ftpSourceForLocked turns an
 * item's address and login into an FtpSource, whose open() runs the whole dialogue on the control
 * connection, connects a passive data connection and starts the transfer. Both connections live in
 * one Session, which then passes to an FtpBody that reads the data and, at its end, the server's
 * final reply. Commands and replies go strictly in turn, since a reply left unread would be taken
 * for the answer to the next command. Calls block the calling thread until a deadline, while a
 * cancelled context shuts both connections from outside.
 */
#include "core/ftp.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "core/manager.h"
#include "core/net.h"
#include "core/types.h"
#include "util/encoding.h"
#include "util/strings.h"
#include "util/url.h"

namespace qlm::core {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using util::errf;
using util::Error;
using util::Result;

namespace {

// These four bound what a server can make the client hold or wait through: the read buffer, the
// bytes kept of a line, the reply size at which no more lines are added, and the lines of a reply.
// The text can pass 4000 by one line, so it stays within 3999 + 601 = 4600 bytes.
constexpr size_t kReaderSize = 4096;
constexpr size_t kLineKept = 600;
constexpr size_t kTextKept = 4000;
constexpr int kReplyLines = 200;

// The error of an operation whose context ended: a passed deadline is a time-out, anything
// else a cancellation.
Error contextError(const util::Context& ctx) {
  if (ctx.deadline_exceeded()) {
    return errf(code::timeout, false, "the server did not answer in time");
  }
  return util::canceled();
}

// For an operation that passed its own limit while the context is still running; it reads the same
// as a context deadline.
Error timedOut() { return errf(code::timeout, false, "the server did not answer in time"); }

Error closedByServer() { return util::plain("the FTP server closed the connection"); }

Error endedEarly() { return errf(code::network, false, "the connection ended early"); }

// A failure of the network layer as an error that classifyNetErr understands: the system's
// error number travels as a system error code beside the system's text.
Error netFailure(std::string_view what, const boost::system::error_code& ec) {
  Error e = util::plain(fmt::format("{}: {}", what, ec.message()));
  // Asio has categories of its own, for instance for the end of a stream, whose numbers are not
  // system errors. Those failures keep the text alone.
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    e.sys = std::error_code(ec.value(), std::system_category());
  }
  return e;
}

// An empty value means no limit, so it loses against a real time point; two empty values leave the
// operation unlimited.
std::optional<Clock::time_point> earlier(std::optional<Clock::time_point> a,
                                         std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

std::optional<int64_t> parseDecimal(std::string_view s) {
  // Eighteen digits fit into int64_t, whose maximum has nineteen, so from_chars cannot overflow
  // and its result needs no check. Signs, blanks and empty text are refused.
  if (s.empty() || s.size() > 18) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

bool hasLineBreakOrNul(std::string_view s) {
  // The length is given explicitly because the set contains a NUL, at which a plain literal would
  // be cut off.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// One TCP connection whose every operation ends by a deadline, and that another thread may shut
// at any moment, which fails the operation in progress and every later one. Each connection
// has its own event loop, driven only by the thread that uses the connection; the shutting from
// elsewhere is posted into that loop.
class Conn {
 public:
  Conn() : sock_(ioc_) {}

  // Any thread.
  void abort() {
    // The flag is set before the close is posted. An operation in progress is ended by the close,
    // and one that starts later sees the flag. The close is posted because a socket must not be
    // used from two threads at once.
    aborted_ = true;
    asio::post(ioc_, [this] {
      boost::system::error_code ignored;
      sock_.close(ignored);
    });
  }

  void close() {
    boost::system::error_code ignored;
    sock_.close(ignored);
  }

  Result<> connect(const std::string& host, uint16_t port, Clock::time_point until,
                   const util::Context& ctx) {
    // One limit covers both the name lookup and the connecting, so a slow lookup leaves less time
    // for the rest.
    auto limit = earlier(until, ctx.deadline());
    if (aborted_ || ctx.stopped()) return std::unexpected(contextError(ctx));
    tcp::resolver resolver(ioc_);
    boost::system::error_code rec;
    tcp::resolver::results_type found;
    bool resolved = false;
    resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                           [&](const boost::system::error_code& ec, tcp::resolver::results_type r) {
                             rec = ec;
                             found = std::move(r);
                             resolved = true;
                           });
    bool late = !runUntil(resolved, limit, [&] { resolver.cancel(); });
    // Asked before the lookup's own result, so that a cancelled lookup is not reported as an
    // unknown server.
    if (ctx.stopped()) return std::unexpected(contextError(ctx));
    if (late) return std::unexpected(timedOut());
    if (rec) {
      return std::unexpected(errf(code::dns, false,
                                  "cannot find the server {} (check the internet connection)",
                                  util::quoted(host)));
    }
    boost::system::error_code cec;
    bool connected = false;
    asio::async_connect(sock_, found,
                        [&](const boost::system::error_code& ec, const tcp::endpoint&) {
                          cec = ec;
                          connected = true;
                        });
    late = !runUntil(connected, limit, [&] { close(); });
    if (ctx.stopped() || aborted_) return std::unexpected(contextError(ctx));
    if (late) return std::unexpected(timedOut());
    if (cec) return std::unexpected(netFailure(fmt::format("connect {}:{}", host, port), cec));
    // Sends short commands at once instead of gathering them. A failure here costs speed only, so
    // it is ignored.
    boost::system::error_code ignored;
    sock_.set_option(tcp::no_delay(true), ignored);
    return {};
  }

  // Up to n bytes; 0 at the end of the stream. A stream that has ended is not read again.
  Result<size_t> readSome(char* buf, size_t n, std::optional<Clock::time_point> until,
                          const util::Context& ctx) {
    if (eof_) return 0;
    auto limit = earlier(until, ctx.deadline());
    if (aborted_ || ctx.stopped()) return std::unexpected(contextError(ctx));
    boost::system::error_code rec;
    size_t got = 0;
    bool done = false;
    sock_.async_read_some(asio::buffer(buf, n), [&](const boost::system::error_code& ec, size_t k) {
      rec = ec;
      got = k;
      done = true;
    });
    bool late = !runUntil(done, limit, [&] { close(); });
    // Bytes that arrived are handed over even if the context ended or the deadline passed
    // meanwhile; dropping them would leave a gap in the stream. The next call reports the
    // cancellation.
    if (got > 0) return got;
    if (ctx.stopped() || aborted_) return std::unexpected(contextError(ctx));
    if (late) return std::unexpected(timedOut());
    if (rec == asio::error::eof) {
      eof_ = true;
      return 0;
    }
    if (rec) return std::unexpected(netFailure("read", rec));
    return 0;
  }

  Result<> writeAll(std::string_view data, Clock::time_point until, const util::Context& ctx) {
    auto limit = earlier(until, ctx.deadline());
    if (aborted_ || ctx.stopped()) return std::unexpected(contextError(ctx));
    boost::system::error_code wec;
    bool done = false;
    // The buffer refers to the caller's bytes without copying them. That works because this method
    // does not return before the write has finished or been ended.
    asio::async_write(sock_, asio::buffer(data.data(), data.size()),
                      [&](const boost::system::error_code& ec, size_t) {
                        wec = ec;
                        done = true;
                      });
    bool late = !runUntil(done, limit, [&] { close(); });
    if (ctx.stopped() || aborted_) return std::unexpected(contextError(ctx));
    if (late) return std::unexpected(timedOut());
    if (wec) return std::unexpected(netFailure("write", wec));
    return {};
  }

 private:
  // Drives the loop until the started operation has finished or the deadline passed; at the
  // deadline `stop` ends the operation and its handler is let run. False when it came late.
  bool runUntil(bool& done, std::optional<Clock::time_point> limit,
                const std::function<void()>& stop) {
    // A loop that ran out of work stays stopped, and run_one would return at once without this
    // restart.
    ioc_.restart();
    if (limit) {
      while (!done && Clock::now() < *limit) {
        // Zero can mean that the time is up or that no work is left; stopped() tells the two
        // apart, and the second ends the wait early.
        if (ioc_.run_one_until(*limit) == 0 && ioc_.stopped()) break;
      }
    } else {
      while (!done) {
        if (ioc_.run_one() == 0) break;
      }
    }
    if (done) return true;
    stop();
    ioc_.restart();
    // The handler writes to local variables of the calling method through references. Returning
    // before it has run would let it write to variables that no longer exist.
    while (!done) {
      if (ioc_.run_one() == 0) break;
    }
    return false;
  }

  // Must stay declared before sock_, which is built on it and has to be destroyed first. The 1
  // tells Asio that a single thread runs the loop; posting from others remains allowed.
  asio::io_context ioc_{1};
  tcp::socket sock_;
  std::atomic<bool> aborted_{false};
  bool eof_ = false;
};

struct Reply {
  int code = 0;
  std::string text;
};

// The control connection: the connection and a buffered reader over it.
struct FtpConn {
  Conn conn;
  std::array<char, kReaderSize> buf{};
  size_t off = 0;
  size_t len = 0;

  // One line without its trailing CR and LF, its first 600 bytes only.
  Result<std::string> line(Clock::time_point until, const util::Context& ctx) {
    std::string out;
    for (;;) {
      // The bytes from off to len are received but not yet used. One read can bring several lines,
      // and the surplus stays here for the next call, so the network is asked only when the buffer
      // is used up.
      if (off == len) {
        auto got = conn.readSome(buf.data(), buf.size(), until, ctx);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return std::unexpected(closedByServer());
        off = 0;
        len = *got;
      }
      const char* start = buf.data() + off;
      const char* stop = buf.data() + len;
      const char* nl = std::find(start, stop, '\n');
      size_t take = static_cast<size_t>((nl == stop ? stop : nl) - start);
      // Two bytes beyond the kept part, for the CR LF that is stripped.
      if (out.size() < kLineKept + 2) out.append(start, std::min(take, kLineKept + 2 - out.size()));
      // Advances over the full piece, not just the part that was kept, so the excess of an
      // overlong line is thrown away up to its line feed.
      off += take;
      if (nl != stop) {
        ++off;
        while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
        if (out.size() > kLineKept) out.resize(kLineKept);
        return out;
      }
    }
  }

  static bool isCode(std::string_view s) {
    return s.size() >= 3 && std::isdigit(static_cast<unsigned char>(s[0])) &&
           std::isdigit(static_cast<unsigned char>(s[1])) &&
           std::isdigit(static_cast<unsigned char>(s[2]));
  }

  // A reply runs until a line with three digits followed by a space or nothing: "211-Features"
  // goes on, "211 End" finishes it with code 2 * 100 + 1 * 10 + 1 = 211. One deadline covers all
  // its lines, so a server that sends them slowly cannot extend the wait.
  Result<Reply> reply(const FtpTimeouts& t, const util::Context& ctx) {
    auto until = Clock::now() + t.reply;
    std::string text;
    for (int n = 0; n < kReplyLines; ++n) {
      auto l = line(until, ctx);
      if (!l) return std::unexpected(l.error());
      if (text.size() < kTextKept) {
        text += *l;
        text += '\n';
      }
      if (isCode(*l) && (l->size() == 3 || (*l)[3] == ' ')) {
        return Reply{((*l)[0] - '0') * 100 + ((*l)[1] - '0') * 10 + ((*l)[2] - '0'),
                     util::trim(text)};
      }
    }
    return std::unexpected(util::plain("the FTP server sent an endless reply"));
  }

  // Writing and answering have separate time limits. The command must hold no line break of its
  // own, because the server would read the rest as a second command; ftpSourceForLocked checks the
  // texts for that.
  Result<Reply> cmd(const std::string& command, const FtpTimeouts& t, const util::Context& ctx) {
    auto sent = conn.writeAll(command + "\r\n", Clock::now() + t.write, ctx);
    if (!sent) return std::unexpected(sent.error());
    return reply(t, ctx);
  }
};

// Both connections of one conversation, and the hook that shuts them when the context ends.
// Destroying it removes the hook first, so that the hook never runs on closed connections.
struct Session {
  FtpConn ctl;
  Conn data;
  util::Context::Hook hook;

  explicit Session(const util::Context& ctx) {
    hook = ctx.on_cancel([this] {
      ctl.conn.abort();
      data.abort();
    });
  }
  ~Session() {
    hook.reset();
    data.close();
    ctl.conn.close();
  }
  // The hook holds the address of this object, so it must not be copied or moved. It lives behind
  // a unique_ptr, which can change owner without moving it.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

// The body of one transfer: the data connection, limited to the requested length where one
// applies. When the data connection ends by itself, the transfer's final reply tells whether
// the file was complete: a server that broke off answers otherwise, or not at all.
class FtpBody final : public BodyStream {
 public:
  FtpBody(std::unique_ptr<Session> s, util::Context ctx, int64_t limit, FtpTimeouts t)
      : s_(std::move(s)), ctx_(std::move(ctx)), left_(limit), t_(t) {}
  ~FtpBody() override { (void)close(); }

  Result<size_t> read(char* buf, size_t n) override {
    if (!s_) return std::unexpected(util::plain("read on a closed body"));
    // Once the end is known, later reads repeat it without touching the connections: an empty
    // inner value gives 0 again, an error gives the same error again.
    if (end_) {
      if (*end_) return std::unexpected(**end_);
      return 0;
    }
    if (n == 0) return 0;
    // The requested part is complete. The server may still be sending the rest of the file, so its
    // final reply is not waited for.
    if (left_ == 0) return 0;
    if (left_ > 0) n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    // There is no time limit for a single read here; only the context's deadline or cancellation
    // ends a silent transfer.
    auto got = s_->data.readSome(buf, n, std::nullopt, ctx_);
    if (!got) {
      if (ctx_.stopped()) return std::unexpected(contextError(ctx_));
      return std::unexpected(classifyNetErr(got.error()));
    }
    if (*got > 0) {
      if (left_ > 0) left_ -= static_cast<int64_t>(*got);
      return *got;
    }
    // A closed data connection looks the same after a complete file and after a broken one, so the
    // control connection has to decide. 226 and 250 mean complete; another code or a missing reply
    // becomes an error. A cancellation is returned without being recorded as the end.
    auto fin = s_->ctl.reply(t_, ctx_);
    if (!fin && ctx_.stopped()) return std::unexpected(contextError(ctx_));
    if (fin && (fin->code == 226 || fin->code == 250)) {
      end_.emplace(std::nullopt);
      return 0;
    }
    end_.emplace(endedEarly());
    return std::unexpected(**end_);
  }

  // May be called again, as the destructor does, since s_ is empty after the first time. The hook
  // goes first, then the data connection, then a QUIT whose answer is not awaited. QUIT gets one
  // second and a fresh context, because ctx_ may already have ended and would refuse the write.
  Result<> close() override {
    if (!s_) return {};
    s_->hook.reset();
    s_->data.close();
    util::Context quiet;
    (void)s_->ctl.conn.writeAll("QUIT\r\n", Clock::now() + std::chrono::seconds(1), quiet);
    s_->ctl.conn.close();
    s_.reset();
    return {};
  }

 private:
  std::unique_ptr<Session> s_;
  util::Context ctx_;
  int64_t left_;  // bytes still to give; -1 without a limit
  FtpTimeouts t_;
  std::optional<std::optional<Error>> end_;  // how the transfer ended, once it has
};

// A colon in the host marks an IPv6 address. The brackets keep its colons apart from the one
// before the port, which open() finds as the last colon.
std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

// ---- Replies -----------------------------------------------------------------------------------

std::string ftpLastLine(std::string_view text) {
  size_t nl = text.rfind('\n');
  std::string_view last = nl == std::string_view::npos ? text : text.substr(nl + 1);
  // Removes the code and the space after it: "213 1048576" gives 1048576, which open() can parse
  // as the size.
  if (last.size() > 4 && last[3] == ' ') last.remove_prefix(4);
  return util::trim(last);
}

// The order of the tests decides. 421 would also match the 4xx group, and a 530 that speaks of a
// limit would pass for a refused login, so both are caught first. Likewise a 550 with "denied" is
// a matter of access, while another 550 means the file is gone. The whole text is searched, but
// the message shows its last line.
Error ftpErr(int code, std::string_view text) {
  std::string lower = util::to_lower(text);
  std::string last = ftpLastLine(text);
  auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  Error e;
  if (code == 421 ||
      (code == 530 && (has("too many") || has("maximum") || has("limit") || has("busy")))) {
    e = errf(code::overlimit, false, "the FTP server refuses more connections: {}", last);
    e.over = true;
  } else if (code == 530 || code == 331 || code == 332 || code == 532) {
    e = errf(code::auth, true, "the FTP server refused the login: {}", last);
  } else if (code >= 400 && code <= 499) {
    e = errf(code::network, false, "the FTP server is having trouble: {}", last);
  } else if ((code == 550 || code == 553) && (has("permission") || has("denied"))) {
    e = errf(code::auth, true, "the FTP server denies access to this file: {}", last);
  } else if (code == 550 || code == 553) {
    e = errf(code::gone, true, "the file is not on the FTP server: {}", last);
  } else {
    e = errf(code::proto, true, "unexpected answer of the FTP server ({}): {}", code, last);
  }
  e.status = code;
  return e;
}

// In "(|||6446|)" the digits start four characters after the bracket and end at the last "|)",
// which gives 6446. For "(|||)" that end lies before the digits, so the result is 0, as for a port
// out of range, and open() turns to PASV.
int parseEPSV(std::string_view text) {
  size_t open = text.find("(|||");
  if (open == std::string_view::npos) return 0;
  size_t close = text.rfind("|)");
  if (close == std::string_view::npos || close < open + 4) return 0;
  auto port = parseDecimal(text.substr(open + 4, close - open - 4));
  if (!port || *port < 1 || *port > 65535) return 0;
  return static_cast<int>(*port);
}

// The last two of the six numbers are the high and low byte of the port: 19 and 137 give 19 * 256
// + 137 = 5001. The first four are counted but not examined. A malformed list gives -1, and two
// zeros give 0, which the caller refuses as well.
int parsePASV(std::string_view text) {
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return -1;
  }
  std::string_view inner = text.substr(open + 1, close - open - 1);
  std::vector<std::string_view> fields;
  for (;;) {
    size_t comma = inner.find(',');
    fields.push_back(inner.substr(0, comma));
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  if (fields.size() != 6) return -1;
  auto hi = parseDecimal(util::trim_view(fields[4]));
  auto lo = parseDecimal(util::trim_view(fields[5]));
  if (!hi || !lo || *hi > 255 || *lo > 255) return -1;
  return static_cast<int>(*hi * 256 + *lo);
}

// Takes fourteen digits, from the year down to the seconds, and cuts off a fraction after a dot. A
// day that the calendar lacks or an hour of 24 gives an empty string. The English names are
// spelled out here so that the result does not depend on the locale.
std::string ftpTimeToHTTPDate(std::string_view text) {
  text = text.substr(0, text.find('.'));
  if (text.size() != 14 || !parseDecimal(text)) return "";
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  using namespace std::chrono;
  year_month_day day{year{num(0, 4)}, month{static_cast<unsigned>(num(4, 2))},
                     std::chrono::day{static_cast<unsigned>(num(6, 2))}};
  int hh = num(8, 2), mm = num(10, 2), ss = num(12, 2);
  if (!day.ok() || hh > 23 || mm > 59 || ss > 59) return "";
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  weekday wd{sys_days{day}};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[wd.c_encoding()],
                     static_cast<unsigned>(day.day()),
                     kMonths[static_cast<unsigned>(day.month()) - 1], static_cast<int>(day.year()),
                     hh, mm, ss);
}

// ---- The source --------------------------------------------------------------------------------

FtpSource::FtpSource(std::string addr, std::string host, std::string path, std::string user,
                     std::string pass, FtpTimeouts timeouts)
    : addr_(std::move(addr)),
      host_(std::move(host)),
      path_(std::move(path)),
      user_(std::move(user)),
      pass_(std::move(pass)),
      timeouts_(timeouts) {}

// Any return before the end destroys the Session and with it both connections. The Session comes
// first so that its hook already covers the connecting.
Result<Opened> FtpSource::open(const util::Context& ctx, int64_t from, int64_t end) {
  auto s = std::make_unique<Session>(ctx);
  const FtpTimeouts& t = timeouts_;
  auto failed = [&](const Error& e) -> Result<Opened> {
    // Shutting the connections makes the running operation fail, so the context is asked first;
    // otherwise a cancellation would appear as a network error.
    if (ctx.stopped()) return std::unexpected(contextError(ctx));
    return std::unexpected(classifyNetErr(e));
  };

  // Without a colon, colon + 1 wraps to 0 and substr stays valid; the test below then refuses the
  // address. Only the port is read from addr_, the connection goes to host_.
  size_t colon = addr_.rfind(':');
  auto ctlPort = parseDecimal(std::string_view(addr_).substr(colon + 1));
  if (colon == std::string::npos || !ctlPort || *ctlPort < 1 || *ctlPort > 65535) {
    return std::unexpected(errf(code::url, true, "the address is not valid"));
  }
  if (auto c = s->ctl.conn.connect(host_, static_cast<uint16_t>(*ctlPort), Clock::now() + t.connect,
                                   ctx);
      !c) {
    return failed(c.error());
  }

  // 120 announces that the server will be ready later, so the real greeting is still to come and
  // is read in its place.
  Result<Reply> r = s->ctl.reply(t, ctx);
  while (r && r->code == 120) r = s->ctl.reply(t, ctx);
  if (!r) return failed(r.error());
  if (r->code != 220) return std::unexpected(ftpErr(r->code, r->text));

  r = s->ctl.cmd("USER " + user_, t, ctx);
  if (!r) return failed(r.error());
  // A server that answers USER with 230 wants no password, and PASS is then left out.
  if (r->code == 331) {
    r = s->ctl.cmd("PASS " + pass_, t, ctx);
    if (!r) return failed(r.error());
  }
  if (r->code != 230 && r->code != 202) return std::unexpected(ftpErr(r->code, r->text));

  // Selects binary transfer. In text mode a server may convert line ends, and byte counts and
  // restart positions would no longer match the file.
  r = s->ctl.cmd("TYPE I", t, ctx);
  if (!r) return failed(r.error());
  if (r->code != 200) return std::unexpected(ftpErr(r->code, r->text));

  OpenMeta meta;
  meta.status = 200;
  meta.total = -1;

  // SIZE and MDTM are optional: a refusal leaves the size at -1 or the time empty and the download
  // goes on, while a failed connection still ends it.
  r = s->ctl.cmd("SIZE " + path_, t, ctx);
  if (!r) return failed(r.error());
  if (r->code == 213) {
    if (auto size = parseDecimal(ftpLastLine(r->text))) meta.total = *size;
  }

  r = s->ctl.cmd("MDTM " + path_, t, ctx);
  if (!r) return failed(r.error());
  if (r->code == 213) meta.lastMod = ftpTimeToHTTPDate(ftpLastLine(r->text));

  // Whether the server can start in the middle is learned in two ways: from its feature list when
  // reading from the beginning, otherwise from its answer to REST.
  bool restart = false;
  if (from == 0) {
    r = s->ctl.cmd("FEAT", t, ctx);
    if (!r) return failed(r.error());
    restart = r->code == 211 && util::to_lower(r->text).find("rest stream") != std::string::npos;
  }

  int dataPort = 0;
  r = s->ctl.cmd("EPSV", t, ctx);
  if (!r) return failed(r.error());
  if (r->code == 229) dataPort = parseEPSV(r->text);
  if (dataPort == 0) {
    r = s->ctl.cmd("PASV", t, ctx);
    if (!r) return failed(r.error());
    if (r->code != 227) return std::unexpected(ftpErr(r->code, r->text));
    dataPort = parsePASV(r->text);
    // The address numbers of the answer are never used: a server, or whoever answers in its
    // name, must not be able to send the data connection to another host.
    if (dataPort < 1) {
      return std::unexpected(errf(code::proto, true, "the FTP server sent an unreadable address"));
    }
  }
  // The server now waits on this port, so the connection is made before RETR asks it to send.
  if (auto c =
          s->data.connect(host_, static_cast<uint16_t>(dataPort), Clock::now() + t.connect, ctx);
      !c) {
    return failed(c.error());
  }

  // REST has to come directly before RETR, hence after the data connection is set up. If it is
  // refused, the status stays 200 and the body starts at byte 0, so the caller must look at the
  // status before appending.
  if (from > 0) {
    r = s->ctl.cmd(fmt::format("REST {}", from), t, ctx);
    if (!r) return failed(r.error());
    restart = r->code == 350;
    if (restart) meta.status = 206;
  }
  meta.rangeOK = restart;
  meta.acceptRange = restart;

  r = s->ctl.cmd("RETR " + path_, t, ctx);
  if (!r) return failed(r.error());
  // 150 means that the transfer is about to start, 125 that it starts on the connection already
  // open. The final reply is left for FtpBody to read.
  if (r->code != 150 && r->code != 125) return std::unexpected(ftpErr(r->code, r->text));

  // RETR cannot name an end, so FtpBody stops by count, and end is exclusive: 0 to 1000 gives 1000
  // bytes, 200 to 1000 gives 800. If REST was refused, the data starts at 0 and the difference
  // would be wrong, so no limit is set.
  int64_t limit = -1;
  if (end > 0) {
    if (from == 0) {
      limit = end;
    } else if (restart && from < end) {
      limit = end - from;
    }
  }
  Opened out;
  // From here on the body owns both connections, and they stay open until it is closed or
  // destroyed.
  out.body = std::make_unique<FtpBody>(std::move(s), ctx, limit, t);
  out.meta = std::move(meta);
  return out;
}

Result<std::shared_ptr<Source>> ftpSourceForLocked(Manager& m, const std::shared_ptr<Item>& it) {
  auto u = util::parse_url(it->d.url);
  if (!u || u->host().empty()) {
    return std::unexpected(errf(code::url, true, "the address is not valid"));
  }
  std::string host = util::url_hostname(*u);
  if (host.empty()) return std::unexpected(errf(code::url, true, "the address is not valid"));

  std::string path = u->path();
  // An FTP address may end in a transfer type that is not part of the file name: /pub/a.iso;type=i
  // becomes /pub/a.iso.
  size_t type = util::to_lower(path).find(";type=");
  if (type != std::string::npos) path.resize(type);
  if (path.empty() || path.back() == '/') {
    return std::unexpected(errf(code::url, true, "the address points to a folder, not to a file"));
  }

  // The login comes from the first source that has one: the item, the address, the settings for
  // this host, and at last the anonymous account. User and password are taken from the same
  // source, never mixed.
  std::string user, pass;
  if (!it->d.user.empty()) {
    user = it->d.user;
    pass = it->pass;
  } else if (u->has_userinfo() && !u->user().empty()) {
    user = u->user();
    pass = u->password();
  } else if (auto login = loginFor(*m.settings(), host)) {
    user = login->user;
    pass = login->pass;
  } else {
    user = "anonymous";
    pass = "visitorxy@";
  }
  // These texts go into command lines as they are, and a line break in one would end the command
  // early and start another.
  if (hasLineBreakOrNul(path) || hasLineBreakOrNul(user) || hasLineBreakOrNul(pass)) {
    return std::unexpected(
        errf(code::url, true, "the address contains characters that are not allowed"));
  }

  // 21 is the standard port of the FTP control connection.
  std::string port = u->has_port() ? std::string(u->port()) : "21";
  auto portNum = parseDecimal(port);
  if (!portNum || *portNum < 1 || *portNum > 65535) {
    return std::unexpected(errf(code::url, true, "the address is not valid"));
  }
  std::string addr = bracketed(host) + ":" + port;
  return std::shared_ptr<Source>(std::make_shared<FtpSource>(
      std::move(addr), std::move(host), std::move(path), std::move(user), std::move(pass)));
}

}  // namespace qlm::core
