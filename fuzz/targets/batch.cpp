// Batch patterns and free-text address lists. The first byte picks the limit. Checks: never more
// addresses than the limit, lists without repeats, and the first address of a text is the first
// of its list.
#include <cstdint>
#include <set>
#include <string>

#include "core/batch.h"
#include "fuzz/check.h"

using qlm::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int64_t limit = static_cast<int64_t>(data[0] % 64) - 8;  // some below 1: the default
  int64_t cap = limit < 1 ? 5000 : limit;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (auto urls = qlm::core::ExpandBatch(text, limit)) {
    check(static_cast<int64_t>(urls->size()) <= cap, "more addresses than the limit");
  }
  auto list = qlm::core::ParseURLList(text, limit);
  check(static_cast<int64_t>(list.size()) <= cap, "more list addresses than the limit");
  std::set<std::string> seen(list.begin(), list.end());
  check(seen.size() == list.size(), "an address listed twice");
  std::string first = qlm::core::FirstURL(text);
  if (!list.empty()) check(first == list.front(), "the first address differs", first);
  return 0;
}
