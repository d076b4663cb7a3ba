// Addresses as users and servers write them: a lenient parse that percent-encodes the
// characters browsers would encode (blanks, non-ASCII bytes and the like) before a strict
// RFC 3986 parse, and the pieces the program reads from an address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

namespace qlm::util {

// An absolute or relative reference, or nothing when the text cannot be an address (control
// characters, a malformed authority or port).
std::optional<boost::urls::url> parse_url(std::string_view text);

// The host name without port and without IPv6 brackets, as written (percent-decoded).
std::string url_hostname(const boost::urls::url_view_base& u);

// The first decoded value of a query key, or nothing.
std::optional<std::string> url_query_value(const boost::urls::url_view_base& u,
                                           std::string_view key);

// The last element of the decoded path, trailing slashes ignored; empty when the path is
// empty or only slashes.
std::string url_last_path_element(const boost::urls::url_view_base& u);

}  // namespace qlm::util
