// Batch patterns and the addresses found in free text.
#include <gtest/gtest.h>

#include "core/batch.h"

namespace qlm::core {
namespace {

using V = std::vector<std::string>;

// Both ends are included, in the order of the character codes. The counter is an int, so it can
// pass the largest char without overflow.
V letters(char from, char to) {
  V out;
  for (int c = from; c <= to; ++c) out.emplace_back(1, static_cast<char>(c));
  return out;
}

TEST(ExpandBatch, Ranges) {
  struct Case {
    std::string pattern;
    V want;
  };
  V az = letters('A', 'c');
  // Either end sets the width by its leading zeros: [1-010] gives three digits, [0-10] none. A
  // range may run down, a step of 0 counts as 1, and 10-1:3 gives 10, 7, 4, 1. With several ranges
  // the last one changes fastest. Brackets that hold no range stay as text, and blanks around the
  // pattern are cut.
  const Case cases[] = {
      {"[1-3]", {"1", "2", "3"}},
      {"[01-10]", {"01", "02", "03", "04", "05", "06", "07", "08", "09", "10"}},
      {"[1-010]", {"001", "002", "003", "004", "005", "006", "007", "008", "009", "010"}},
      {"[0-10]", {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
      {"[10-1:3]", {"10", "7", "4", "1"}},
      {"[5-5]", {"5"}},
      {"[1-3:0]", {"1", "2", "3"}},
      {"[1-9:100]", {"1"}},
      {"[a-e:2]", {"a", "c", "e"}},
      {"[z-x]", {"z", "y", "x"}},
      {"[A-c]", az},
      {"http://h/f[1-3]-[a-b].jpg",
       {"http://h/f1-a.jpg", "http://h/f1-b.jpg", "http://h/f2-a.jpg", "http://h/f2-b.jpg",
        "http://h/f3-a.jpg", "http://h/f3-b.jpg"}},
      {"  http://h/plain  ", {"http://h/plain"}},
      {"http://h/[abc]/[1-2", {"http://h/[abc]/[1-2"}},
      {"x[1-2]y[3-3]z", {"x1y3z", "x2y3z"}},
      // A step too large for a number takes only the first value.
      {"[1-5:99999999999999999999999]", {"1"}},
  };
  for (const auto& c : cases) {
    auto r = ExpandBatch(c.pattern, 5000);
    // Stops before the result is read, since an error holds no list.
    ASSERT_TRUE(r) << c.pattern << ": " << r.error().msg;
    EXPECT_EQ(*r, c.want) << c.pattern;
  }
  // The codes from 'A' to 'c' run through the six signs between 'Z' and 'a', so the list has 35
  // entries and the one after 'Z' is "[".
  ASSERT_EQ(az.size(), 26u + 6u + 3u);
  EXPECT_EQ(az[26], "[");
}

TEST(ExpandBatch, ErrorsAndLimits) {
  struct Case {
    std::string pattern;
    int64_t limit;
    // An empty text means that the pattern must succeed, and count is then compared.
    std::string error;
    size_t count = 0;
  };
  const std::string over = "the pattern produces more than 5000 addresses";
  // The limit itself is still allowed: 100 times 50 gives 5000 and passes, 100 times 100 gives
  // 10000 and fails. Limits of 0 and below mean 5000, as the message for -7 shows. No-break and
  // ideographic spaces count as blanks.
  const Case cases[] = {
      {"", 5000, "empty pattern"},
      {" \t\n\u00a0\u3000 ", 5000, "empty pattern"},
      {"[a-5]", 5000, "the range [a-5] mixes letters and numbers"},
      {"[1-z]", 5000, "the range [1-z] mixes letters and numbers"},
      {"[1-5000]", 5000, "", 5000},
      {"[1-5001]", 5000, over},
      {"[5001-1]", 5000, over},
      {"[1-100][1-100]", 5000, over},
      {"[1-100][1-50]", 5000, "", 5000},
      {"[1-3]", 0, "", 3},
      {"[1-5001]", -7, over},
      // The first range alone exceeds the limit before the second is looked at.
      {"[1-9000][a-5]", 5000, over},
      {"[1-2][a-5]", 5000, "the range [a-5] mixes letters and numbers"},
      // Huge ranges are refused at once, never generated.
      {"[0-9223372036854775807]", 5000, over},
      {"[1-99999999999999999999999]", 5000, over},
      {"[1-1000][1-1000][1-1000][1-1000][1-1000]", 5000, over},
      {"[a-z][a-z][a-z]", 5000, over},
      {"[1-3]", 2, "the pattern produces more than 2 addresses"},
  };
  for (const auto& c : cases) {
    auto r = ExpandBatch(c.pattern, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.pattern << ": " << r.error().msg;
      EXPECT_EQ(r->size(), c.count) << c.pattern;
    } else {
      ASSERT_FALSE(r) << c.pattern;
      EXPECT_EQ(r.error().msg, c.error) << c.pattern;
    }
  }
}

TEST(ParseURLList, FindsDistinctAddresses) {
  struct Case {
    std::string text;
    int64_t limit;
    V want;
  };
  // Schemes match in any case but keep their spelling, and must not follow a letter or underscore.
  // Quotes, blanks and angle brackets end an address, and closing punctuation is cut. Duplicates
  // are compared exactly, so /x and /X are two.
  const Case cases[] = {
      {"see http://a.test/x (mirror: https://b.test/y).",
       0,
       {"http://a.test/x", "https://b.test/y"}},
      {"http://a.test/x http://a.test/x\nhttp://a.test/X",
       0,
       {"http://a.test/x", "http://a.test/X"}},
      {"HTTPS://A.test/Up FTP://f.test/z", 0, {"HTTPS://A.test/Up", "FTP://f.test/z"}},
      {"<a href=\"http://h.test/p?q=1\">link</a>", 0, {"http://h.test/p?q=1"}},
      {"http://one.test/1 http://two.test/2", 1, {"http://one.test/1"}},
      {"end!?;:,.)]}> http://e.test/a!?;:,.)]}", 0, {"http://e.test/a"}},
      {"no addresses here, file://x mailto:y", 0, {}},
      {"xhttp://glued.test/a", 0, {}},
      {"_http://glued.test/a", 0, {}},
      {"(http://p.test/a)", 0, {"http://p.test/a"}},
      {"http://t.test/a\tb'c`d", 0, {"http://t.test/a"}},
      {"http://u.test/\xc3\xa9t\xc3\xa9 next", 0, {"http://u.test/\xc3\xa9t\xc3\xa9"}},
      {"http://", 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseURLList(c.text, c.limit), c.want) << c.text;
  // Takes the first address by the same rules, without the comma; text without one gives an empty
  // string.
  EXPECT_EQ(FirstURL("go to https://f.test/a, then http://g.test"), "https://f.test/a");
  EXPECT_EQ(FirstURL("nothing"), "");
}

TEST(ParseURLList, StopsAtTheLimit) {
  std::string text;
  // The number makes each address distinct; repeated ones would count once and never reach the
  // limit.
  for (int i = 0; i < 6000; ++i) text += "http://h.test/" + std::to_string(i) + " ";
  // A limit of 0 does not mean unlimited: 5000 of the 6000 addresses are taken.
  EXPECT_EQ(ParseURLList(text, 0).size(), 5000u);
  EXPECT_EQ(ParseURLList(text, 10).size(), 10u);
}

}  // namespace
}  // namespace qlm::core
