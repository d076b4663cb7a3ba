// The control server as the browser extension sees it: requests from extension origins (or a web
// page's, the program's own, none) with an extension token or the UI token, extension origins
// paired directly through the manager, and the route inside a window address.
#pragma once

#include <optional>
#include <string>

#include <boost/json.hpp>

#include "support/api_fixture.h"

namespace qlm::testing {

// Origins as browsers send them.
inline const std::string kChromeExt = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";
inline const std::string kOtherExt = "chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba";
inline const std::string kMozExt = "moz-extension://1b4e28ba-2fa1-11d2-883f-0016d3cca427";
inline const std::string kOwnExt = "chrome-extension://bmlhejdhagicmhmiahbabmfcdbkjkefj";
inline const std::string kWebPage = "https://example.com";

class ExtFixture : public ApiFixture {
 protected:
  // One request: an empty origin or token sends none; a body goes as JSON.
  HttpAnswer ext(const std::string& method, const std::string& path, const std::string& origin,
                 const std::string& token, const std::optional<std::string>& body);
  // A request from the origin with its own extension token (paired on first use).
  HttpAnswer as(const std::string& origin, const std::string& method, const std::string& path,
                const std::optional<std::string>& body = std::nullopt);
  std::string tokenOf(const std::string& origin);
  std::string ownOrigin() const;
  // The state poll of the pages, as JSON.
  boost::json::object state();
};

// The route of a window address ("...#c=<code>&r=<escaped route>"), unescaped; empty when the
// address has none.
std::string routeOf(const std::string& address);

}  // namespace qlm::testing
