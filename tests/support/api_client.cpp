// The test clients of the control server: libcurl requests and raw loopback connections.
#include "support/api_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace qlm::testing {

// The lookup is exact, so the name must be given in lower case, the form on_header stores. An
// absent header and one with an empty value both give an empty string.
std::string HttpAnswer::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

namespace {

// libcurl hands over the body in pieces of its own choosing, so each is appended. Returning
// anything other than size * n would make it abort the transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Runs once per header line, including the status line and the blank line that ends the block; the
// data has no terminating NUL, hence the sized string.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ans = static_cast<HttpAnswer*>(user);
  std::string line(data, size * n);
  if (line.starts_with("HTTP/")) {
    ans->headers.clear();  // a 100 Continue comes before the real answer
    return size * n;
  }
  // Only the first colon splits, so "Host: a:80" keeps "a:80" as its value. The blank closing line
  // has no colon and is passed over.
  auto colon = line.find(':');
  if (colon == std::string::npos) return size * n;
  std::string name = line.substr(0, colon);
  for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
  ans->headers[name] = value;
  return size * n;
}

}  // namespace

HttpAnswer http_request(const std::string& method, const std::string& url,
                        const std::vector<std::string>& headers,
                        const std::optional<std::string>& body, std::chrono::milliseconds timeout) {
  HttpAnswer ans;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  bool hasExpect = false;
  for (const auto& h : headers) {
    list = curl_slist_append(list, h.c_str());
    if (h.starts_with("Expect")) hasExpect = true;
  }
  // curl adds these by itself unless told otherwise; the tests set them on purpose.
  list = curl_slist_append(list, "Accept:");
  // For larger uploads libcurl may announce "Expect: 100-continue" and wait for the go-ahead. The
  // empty line stops that unless the test gave an Expect line itself.
  if (!hasExpect) list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps proxy settings in the environment from diverting requests meant for the local server.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ans.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ans);
  // A mere change of the method name would leave libcurl waiting for the body that Content-Length
  // announces; NOBODY tells it that none follows.
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (body) {
    // libcurl keeps this pointer instead of copying, so the body must outlive the transfer. The
    // explicit size lets it hold NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) ans.error = curl_easy_strerror(rc);
  // Read after failures too: a transfer cut in mid-body leaves both a status and an error.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ans.status);
  // The handle refers to the list during the transfer, so it is freed only afterwards.
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return ans;
}

// A failed socket or connect leaves fd_ at -1, which connected() reports; nothing is thrown.
RawConn::RawConn(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConn::send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // One call may take only part of the bytes, so the loop goes on from off. MSG_NOSIGNAL turns a
    // write to a closed peer into an error instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Returns everything received since the connection was made, not just what this call read. Nothing
// is taken out of the buffer, so a second call with a marker already seen returns at once. An
// empty marker never counts as found.
std::string RawConn::read_until(const std::string& marker, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!closed_ && (marker.empty() || buffered_.find(marker) == std::string::npos)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // A timeout or an interrupted poll goes back to the deadline check, which ends the loop.
    if (r <= 0) continue;
    char buf[8192];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is an orderly close and a negative value a reset or other error; both count as closed.
    if (n <= 0) {
      closed_ = true;
      break;
    }
    buffered_.append(buf, static_cast<size_t>(n));
  }
  return buffered_;
}

std::string RawConn::read_until_close(std::chrono::milliseconds limit) {
  return read_until(std::string(), limit);
}

}  // namespace qlm::testing
