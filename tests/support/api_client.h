// Clients for tests of the control server: HTTP requests through libcurl with full control of
// the headers, and raw TCP connections for malformed or slow requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qlm::testing {

struct HttpAnswer {
  long status = 0;                             // 0 when no answer came
  std::map<std::string, std::string> headers;  // names lower-cased; the last value of each
  std::string body;
  std::string error;  // the transfer's failure, when it failed
  std::string header(const std::string& lowerName) const;
};

// One request; headers are "Name: value" lines (a "Name:" line removes one curl would send).
HttpAnswer http_request(const std::string& method, const std::string& url,
                        const std::vector<std::string>& headers = {},
                        const std::optional<std::string>& body = std::nullopt,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A raw TCP connection to 127.0.0.1.
class RawConn {
 public:
  explicit RawConn(uint16_t port);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  bool connected() const { return fd_ >= 0; }
  // Sends everything; false when the peer has closed.
  bool send(const std::string& bytes);
  // Reads until the peer closes or the time is up; closed() tells which.
  std::string read_until_close(std::chrono::milliseconds limit);
  // Reads until the text holds `marker` or the time is up.
  std::string read_until(const std::string& marker, std::chrono::milliseconds limit);
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string buffered_;
};

}  // namespace qlm::testing
