#include "util/url.h"

#include <boost/url/parse.hpp>

namespace qlm::util {

namespace {

// Characters that may stand in an address only percent-encoded, but that people paste and
// browsers accept and encode on the way out.
bool needs_escape(unsigned char c) {
  return c >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
         c == '`' || c == '{' || c == '|' || c == '}';
}

}  // namespace

std::optional<boost::urls::url> parse_url(std::string_view text) {
  std::string fixed;
  fixed.reserve(text.size());
  bool in_fragment = false;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    if (c == '#') {
      // A second '#' is not allowed by the grammar; encode it like other stray characters.
      if (in_fragment) {
        fixed += "%23";
        continue;
      }
      in_fragment = true;
    }
    if (needs_escape(c)) {
      static const char hex[] = "0123456789ABCDEF";
      fixed.push_back('%');
      fixed.push_back(hex[c >> 4]);
      fixed.push_back(hex[c & 15]);
    } else {
      fixed.push_back(ch);
    }
  }
  auto r = boost::urls::parse_uri_reference(fixed);
  if (!r) return std::nullopt;
  return boost::urls::url(*r);
}

std::string url_hostname(const boost::urls::url_view_base& u) {
  switch (u.host_type()) {
    case boost::urls::host_type::ipv6:
      return std::string(u.host_ipv6_address().to_string());
    case boost::urls::host_type::ipvfuture:
      return std::string(u.encoded_host_address());
    default:
      return std::string(u.host_address());
  }
}

std::optional<std::string> url_query_value(const boost::urls::url_view_base& u,
                                           std::string_view key) {
  // An empty query holds one empty key and no value. Boost.URL 1.81 reads past the address
  // when it walks an empty query that a fragment follows ("/?#top"), so it is not walked.
  if (u.encoded_query().empty()) {
    if (u.has_query() && key.empty()) return std::string();
    return std::nullopt;
  }
  for (auto p : u.params()) {
    if (p.key == key) return std::string(p.value);
  }
  return std::nullopt;
}

std::string url_last_path_element(const boost::urls::url_view_base& u) {
  std::string path = u.path();  // decoded, so an encoded slash separates as well
  while (!path.empty() && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace qlm::util
