// The head of an HTTP answer: the input's lines are "Name: value" fields; each value also goes
// through the Content-Range, Retry-After and date readers. Checks: a read Content-Range is a
// proper range of a proper total, an announced digest is lower-case hex of its
// algorithm's length, a Retry-After wait is between 0 and 300 s, and a canonical
// header name keeps its length and letters.
#include <cctype>
#include <chrono>
#include <cstdint>
#include <string>

#include "core/httpsrc.h"
#include "fuzz/check.h"

using qlm::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  qlm::core::HeaderList headers;
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers.emplace_back(std::string(name), std::string(value));

    if (auto cr = qlm::core::parseContentRange(value)) {
      check(cr->first >= 0 && cr->first <= cr->last, "a backwards range", value);
      check(cr->total == -1 || cr->last < cr->total, "a range past the total", value);
    }
    auto wait = qlm::core::parseRetryAfter(value);
    check(wait >= std::chrono::milliseconds(0) && wait <= std::chrono::seconds(300),
          "a Retry-After wait out of bounds", value);
    qlm::core::parseHTTPDate(value);
    std::string canon = qlm::core::canonicalHeaderName(name);
    check(canon.size() == name.size(), "a canonical name of another length", name);
    for (size_t i = 0; i < canon.size(); ++i) {
      check(std::tolower(static_cast<unsigned char>(canon[i])) ==
                std::tolower(static_cast<unsigned char>(name[i])),
            "a canonical name with other letters", name);
    }
  }
  for (int status : {200, 206}) {
    if (auto d = qlm::core::digestFromHeaders(headers, status)) {
      size_t want = d->algo == "md5"      ? 32
                    : d->algo == "sha1"   ? 40
                    : d->algo == "sha256" ? 64
                    : d->algo == "sha512" ? 128
                                          : 0;
      check(want != 0, "an unknown digest", d->algo);
      check(d->expected.size() == want, "a digest of the wrong length", d->expected);
      for (char c : d->expected) {
        check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), "a digest not in lower-case hex",
              d->expected);
      }
    }
  }
  return 0;
}
