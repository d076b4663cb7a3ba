#include "core/batch.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "util/strings.h"

namespace qlm::core {

namespace {

constexpr int64_t kDefaultLimit = 5000;

RE2::Options latin1() {
  // Byte-wise matching: the negated class then takes every byte of a multi-byte character, as
  // it takes every character of valid UTF-8, and damaged text cannot make a match fail.
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// Compiled once, shared by every thread; RE2 objects are safe for concurrent matching.
const RE2& rangeRe() {
  static const RE2 re(R"(\[([0-9]+|[a-zA-Z])-([0-9]+|[a-zA-Z])(?::([0-9]+))?\])", latin1());
  return re;
}

const RE2& urlRe() {
  static const RE2 re("(?i)\\b(?:https?|ftp)://[^\\s<>\"'`]+", latin1());
  return re;
}

// Touching both at start-up compiles them before any request needs them.
[[maybe_unused]] const bool compiled = (rangeRe(), urlRe(), true);

bool isDigits(std::string_view s) { return !s.empty() && s[0] >= '0' && s[0] <= '9'; }

// A decimal run as a number; false when it does not fit.
bool toInt(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

struct Range {
  std::string prefix;
  std::vector<std::string> values;
};

util::Error tooMany(int64_t limit) {
  return util::plain(fmt::format("the pattern produces more than {} addresses", limit));
}

}  // namespace

util::Result<std::vector<std::string>> ExpandBatch(std::string_view input, int64_t limit) {
  std::string pattern = util::trim_unicode(input);
  if (pattern.empty()) return std::unexpected(util::plain("empty pattern"));
  if (limit < 1) limit = kDefaultLimit;

  std::vector<Range> ranges;
  size_t consumed = 0;
  int64_t product = 1;
  re2::StringPiece groups[4];
  re2::StringPiece whole(pattern);
  while (consumed <= pattern.size() &&
         rangeRe().Match(whole, consumed, pattern.size(), RE2::UNANCHORED, groups, 4)) {
    size_t at = static_cast<size_t>(groups[0].data() - pattern.data());
    Range r;
    r.prefix = pattern.substr(consumed, at - consumed);
    consumed = at + groups[0].size();
    std::string_view first(groups[1].data(), groups[1].size());
    std::string_view last(groups[2].data(), groups[2].size());
    int64_t step = 1;
    if (groups[3].data() != nullptr) {
      // A step too large for a number takes only the first value, as any step past the end.
      if (!toInt(std::string_view(groups[3].data(), groups[3].size()), step)) {
        step = std::numeric_limits<int64_t>::max();
      }
      if (step < 1) step = 1;
    }
    bool firstNum = isDigits(first), lastNum = isDigits(last);
    if (firstNum != lastNum) {
      return std::unexpected(
          util::plain(fmt::format("the range [{}-{}] mixes letters and numbers", first, last)));
    }
    // At most one value more than the limit is made: enough to tell the range is too large.
    const size_t most = static_cast<size_t>(std::min<int64_t>(limit, 1 << 30)) + 1;
    if (firstNum) {
      int64_t a = 0, b = 0;
      // Bounds too large for a number stand for more addresses than any limit allows.
      if (!toInt(first, a) || !toInt(last, b)) return std::unexpected(tooMany(limit));
      int width = 0;
      if ((first.size() > 1 && first[0] == '0') || (last.size() > 1 && last[0] == '0')) {
        width = static_cast<int>(std::max(first.size(), last.size()));
      }
      int64_t v = a;
      for (;;) {
        r.values.push_back(fmt::format("{:0{}d}", v, width));
        if (r.values.size() >= most) break;
        if (a <= b) {
          if (b - v < step) break;
          v += step;
        } else {
          if (v - b < step) break;
          v -= step;
        }
      }
    } else {
      int a = static_cast<unsigned char>(first[0]), b = static_cast<unsigned char>(last[0]);
      int64_t v = a;
      for (;;) {
        r.values.emplace_back(1, static_cast<char>(v));
        if (r.values.size() >= most) break;
        if (a <= b) {
          if (b - v < step) break;
          v += step;
        } else {
          if (v - b < step) break;
          v -= step;
        }
      }
    }
    int64_t count = static_cast<int64_t>(r.values.size());
    if (count > limit || product > limit / count) return std::unexpected(tooMany(limit));
    product *= count;
    ranges.push_back(std::move(r));
  }
  if (ranges.empty()) return std::vector<std::string>{pattern};
  std::string tail = pattern.substr(consumed);

  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(product));
  std::vector<size_t> idx(ranges.size(), 0);
  for (;;) {
    std::string addr;
    for (size_t i = 0; i < ranges.size(); ++i) {
      addr += ranges[i].prefix;
      addr += ranges[i].values[idx[i]];
    }
    addr += tail;
    out.push_back(std::move(addr));
    // The last range varies fastest.
    size_t k = ranges.size();
    while (k > 0) {
      --k;
      if (++idx[k] < ranges[k].values.size()) break;
      idx[k] = 0;
      if (k == 0) return out;
    }
  }
}

std::vector<std::string> ParseURLList(std::string_view text, int64_t limit) {
  if (limit < 1) limit = kDefaultLimit;
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  size_t pos = 0;
  while (static_cast<int64_t>(out.size()) < limit && pos <= text.size() &&
         urlRe().Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    pos = static_cast<size_t>(match.data() - text.data()) + match.size();
    std::string_view found(match.data(), match.size());
    while (!found.empty() &&
           std::string_view(".,;:!?)]}>").find(found.back()) != std::string_view::npos) {
      found.remove_suffix(1);
    }
    if (found.empty()) continue;
    std::string addr(found);
    if (!seen.insert(addr).second) continue;
    out.push_back(std::move(addr));
  }
  return out;
}

std::string FirstURL(std::string_view text) {
  auto list = ParseURLList(text, 1);
  return list.empty() ? std::string() : list.front();
}

}  // namespace qlm::core
