// Requests of the browser extension against the control-server fixture.
#include "support/ext_fixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace qlm::testing {

// Leaving a header out differs from sending it empty, so empty arguments add no line at all. This
// lets a test send a token without an origin, or the reverse.
HttpAnswer ExtFixture::ext(const std::string& method, const std::string& path,
                           const std::string& origin, const std::string& token,
                           const std::optional<std::string>& body) {
  std::vector<std::string> hs;
  if (!origin.empty()) hs.push_back("Origin: " + origin);
  if (!token.empty()) hs.push_back("X-QLM-Token: " + token);
  if (body) hs.push_back("Content-Type: application/json");
  return http_request(method, url(path), hs, body);
}

// Looks the token up anew for each request. To pair one origin with another's token, call ext()
// directly.
HttpAnswer ExtFixture::as(const std::string& origin, const std::string& method,
                          const std::string& path, const std::optional<std::string>& body) {
  return ext(method, path, origin, tokenOf(origin), body);
}

std::string ExtFixture::tokenOf(const std::string& origin) {
  return m->ExtTokenFor(origin, "Test extension Chromium");
}

std::string ExtFixture::ownOrigin() const { return srv->BaseURL(); }

boost::json::object ExtFixture::state() {
  auto a = ui("GET", "/api/state", std::nullopt);
  EXPECT_EQ(a.status, 200) << a.body;
  // The EXPECT above does not stop the test, so an empty object stands in for a refused answer.
  if (a.status != 200) return {};
  return boost::json::parse(a.body).as_object();
}

// Undoes form-style escaping: "...&r=%2Fa+b" gives "/a b". Everything after the first "&r="
// belongs to the route, so a later parameter would be included.
std::string routeOf(const std::string& address) {
  auto at = address.find("&r=");
  if (at == std::string::npos) return {};
  std::string escaped = address.substr(at + 3), out;
  for (size_t i = 0; i < escaped.size(); i++) {
    // Both hex digits must be present; a "%" too near the end is copied as it is. The extra step
    // of two, added to the loop's own, passes over the digits.
    if (escaped[i] == '%' && i + 2 < escaped.size()) {
      out += static_cast<char>(std::stoi(escaped.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (escaped[i] == '+') {
      out += ' ';
    } else {
      out += escaped[i];
    }
  }
  return out;
}

}  // namespace qlm::testing
