// The check of the fuzz targets: a broken rule aborts with the reason, which the fuzzer keeps as
// a crash; unlike assert it stays in optimised builds.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace qlm::fuzz {

[[noreturn]] inline void fail(std::string_view why, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %.*s %.*s\n", static_cast<int>(why.size()), why.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool ok, std::string_view why, std::string_view detail = {}) {
  if (!ok) fail(why, detail);
}

// The input split at the first `parts - 1` newlines; missing parts are empty.
template <size_t N>
inline std::array<std::string_view, N> split_lines(std::string_view in) {
  std::array<std::string_view, N> out{};
  for (size_t i = 0; i + 1 < N; ++i) {
    size_t nl = in.find('\n');
    if (nl == std::string_view::npos) {
      out[i] = in;
      return out;
    }
    out[i] = in.substr(0, nl);
    in.remove_prefix(nl + 1);
  }
  out[N - 1] = in;
  return out;
}

}  // namespace qlm::fuzz
