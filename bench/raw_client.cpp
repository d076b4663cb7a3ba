// The floor of the download benchmark: what one large ranged download costs this machine with
// nothing between the sockets and the file. One thread waits on all connections with epoll,
// reads up to 1 MiB at a time (over TLS, every record the socket holds) and writes each full
// buffer with one pwrite. It keeps no journal, makes no
// checks beyond the status line, retries nothing and knows no limits: a figure to compare the
// program and the other tools with, measured in the same run, never a way to download.
//
//   bench_raw_client --url http[s]://127.0.0.1:PORT/PATH --size BYTES --conns N --out FILE
//                    [--cacert FILE]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kBuf = 1 << 20;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_raw_client: %s\n", why.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  int64_t pos = 0, end = 0;  // the file's bytes still to come: [pos, end)
  std::unique_ptr<char[]> buf{new char[kBuf]};
  size_t fill = 0;
  bool head = true;
};

struct Url {
  bool tls = false;
  std::string host, path;
  int port = 0;
};

Url parseUrl(std::string_view u) {
  Url out;
  if (u.starts_with("https://")) {
    out.tls = true;
    u.remove_prefix(8);
  } else if (u.starts_with("http://")) {
    u.remove_prefix(7);
  } else {
    die("the address must start with http:// or https://");
  }
  auto slash = u.find('/');
  std::string_view hostPort = u.substr(0, slash);
  out.path = slash == std::string_view::npos ? "/" : std::string(u.substr(slash));
  auto colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) die("the address must name a port");
  out.host = std::string(hostPort.substr(0, colon));
  out.port = std::atoi(std::string(hostPort.substr(colon + 1)).c_str());
  return out;
}

void sendAll(Conn& c, const std::string& req) {
  size_t done = 0;
  while (done < req.size()) {
    int n = c.ssl ? SSL_write(c.ssl, req.data() + done, static_cast<int>(req.size() - done))
                  : static_cast<int>(::send(c.fd, req.data() + done, req.size() - done, 0));
    if (n <= 0) die("cannot send the request");
    done += static_cast<size_t>(n);
  }
}

// Takes what arrived: the answer's head first, then body bytes; returns false once the
// connection's range is complete.
bool take(Conn& c, size_t n, int out) {
  c.fill += n;
  if (c.head) {
    std::string_view have(c.buf.get(), c.fill);
    auto e = have.find("\r\n\r\n");
    if (e == std::string_view::npos) {
      if (c.fill == kBuf) die("the answer's head is too long");
      return true;
    }
    if (!have.starts_with("HTTP/1.1 206")) die("the server did not answer with a range");
    size_t h = e + 4;
    std::memmove(c.buf.get(), c.buf.get() + h, c.fill - h);
    c.fill -= h;
    c.head = false;
  }
  int64_t left = c.end - c.pos;
  if (static_cast<int64_t>(c.fill) > left) die("the server sent more than the range");
  if (c.fill == kBuf || static_cast<int64_t>(c.fill) == left) {
    size_t off = 0;
    while (off < c.fill) {
      ssize_t w = ::pwrite(out, c.buf.get() + off, c.fill - off, c.pos + static_cast<off_t>(off));
      if (w <= 0) die("cannot write the file");
      off += static_cast<size_t>(w);
    }
    c.pos += static_cast<int64_t>(c.fill);
    c.fill = 0;
  }
  return c.pos < c.end;
}

std::string arg(int argc, char** argv, const std::string& name, const std::string& def) {
  for (int i = 1; i + 1 < argc; i++) {
    if (argv[i] == "--" + name) return argv[i + 1];
  }
  return def;
}

}  // namespace

int main(int argc, char** argv) {
  Url url = parseUrl(arg(argc, argv, "url", ""));
  int64_t size = std::atoll(arg(argc, argv, "size", "0").c_str());
  int conns = std::atoi(arg(argc, argv, "conns", "16").c_str());
  std::string outPath = arg(argc, argv, "out", "");
  std::string caCert = arg(argc, argv, "cacert", "");
  if (size <= 0 || conns < 1 || outPath.empty()) die("--size, --conns and --out are needed");

  SSL_CTX* ctx = nullptr;
  if (url.tls) {
    ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) die("cannot make a TLS context");
    if (caCert.empty() ? SSL_CTX_set_default_verify_paths(ctx) != 1
                       : SSL_CTX_load_verify_locations(ctx, caCert.c_str(), nullptr) != 1) {
      die("cannot load the trusted roots");
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // No read-ahead: OpenSSL moves what a large read-ahead buffer holds after every record,
    // which costs more than the second receive per record that it saves.
  }

  int out = ::open(outPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (out < 0) die("cannot create " + outPath);
  int ep = ::epoll_create1(0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(url.port));
  if (::inet_pton(AF_INET, url.host.c_str(), &addr.sin_addr) != 1) {
    die("the host must be an IPv4 address");
  }

  std::vector<Conn> cs(static_cast<size_t>(conns));
  int64_t per = size / conns;
  int live = 0;
  for (int i = 0; i < conns; i++) {
    Conn& c = cs[static_cast<size_t>(i)];
    c.pos = per * i;
    c.end = i == conns - 1 ? size : per * (i + 1);
    c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      die("cannot connect");
    }
    if (ctx) {
      c.ssl = SSL_new(ctx);
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c.ssl), url.host.c_str());
      SSL_set_fd(c.ssl, c.fd);
      if (SSL_connect(c.ssl) != 1) die("the TLS handshake failed");
    }
    sendAll(c, "GET " + url.path + " HTTP/1.1\r\nHost: " + url.host +
                   "\r\nRange: bytes=" + std::to_string(c.pos) + "-" + std::to_string(c.end - 1) +
                   "\r\nConnection: close\r\n\r\n");
    ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &c;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    live++;
  }

  epoll_event evs[64];
  while (live > 0) {
    int n = ::epoll_wait(ep, evs, 64, 30000);
    if (n == 0) die("no data for 30 s");
    for (int k = 0; k < n; k++) {
      Conn& c = *static_cast<Conn*>(evs[k].data.ptr);
      bool more = true;
      if (c.ssl) {
        // Record after record, until the socket has nothing more.
        while (more) {
          int r = SSL_read(c.ssl, c.buf.get() + c.fill, static_cast<int>(kBuf - c.fill));
          if (r <= 0) {
            if (SSL_get_error(c.ssl, r) == SSL_ERROR_WANT_READ) break;
            die("the connection ended early");
          }
          more = take(c, static_cast<size_t>(r), out);
        }
      } else {
        ssize_t r = ::recv(c.fd, c.buf.get() + c.fill, kBuf - c.fill, 0);
        if (r < 0 && errno == EAGAIN) continue;
        if (r <= 0) die("the connection ended early");
        more = take(c, static_cast<size_t>(r), out);
      }
      if (!more) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        if (c.ssl) SSL_free(c.ssl);
        ::close(c.fd);
        live--;
      }
    }
  }
  if (::close(out) != 0) die("cannot close the file");
  if (ctx) SSL_CTX_free(ctx);
  return 0;
}
