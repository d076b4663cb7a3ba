/*
 * Pins both directions of the JSON helpers: the exact text written in pretty and compact form, and
 * how strictly a record is read back. The reading tests go through Rec and its read function,
 * comparing the fields with their defaults to tell an untouched field from an overwritten one.
 */
#include "util/json.h"

#include <gtest/gtest.h>

namespace qlm::util {
namespace {

TEST(JsonWriter, PrettyUsesTwoSpacesAndKeepsKeyOrder) {
  bj::object o;
  o["z"] = 1;
  o["a"] = bj::array{1, "x", nullptr};
  o["empty"] = bj::object{};
  o["none"] = bj::array{};
  o["nested"] = bj::object{{"k", true}};
  EXPECT_EQ(to_pretty(o),
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": [\n"
            "    1,\n"
            "    \"x\",\n"
            "    null\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": [],\n"
            "  \"nested\": {\n"
            "    \"k\": true\n"
            "  }\n"
            "}");
  // Same object as above: "z" still comes before "a", since keys keep insertion order.
  EXPECT_EQ(to_compact(o), R"({"z":1,"a":[1,"x",null],"empty":{},"none":[],"nested":{"k":true}})");
}

TEST(JsonWriter, EscapesAndRepairsTexts) {
  EXPECT_EQ(to_compact(bj::value("a\"b\\c\n\x01")), R"("a\"b\\c\n\u0001")");
  // Invalid UTF-8 from outside must still give valid JSON that reads back.
  std::string out = to_compact(bj::value("x\xffy"));
  EXPECT_EQ(out, "\"x\xef\xbf\xbdy\"");
  EXPECT_TRUE(parse_json(out));
}

TEST(JsonWriter, NumbersStayReadable) {
  EXPECT_EQ(to_compact(bj::value(-1)), "-1");
  EXPECT_EQ(to_compact(bj::value(1.5)), "1.5");
  // This is 2^53 + 1, which a double cannot hold; passing through one would print
  // 9007199254740992.
  EXPECT_EQ(to_compact(bj::value(9007199254740993LL)), "9007199254740993");
}

// The defaults are deliberately not empty or zero, so a field that was reset shows up against one
// that was left alone.
struct Rec {
  std::string name = "default";
  int64_t n = 7;
  bool flag = true;
  std::vector<std::string> list{"keep"};
  std::optional<int64_t> opt;
};

// Gives no result of its own: a value that is not an object leaves r untouched, and the tests see
// the refusal through decode_json.
void read(const bj::value& v, Rec& r) {
  const bj::object* o = record_of(v);
  if (!o) return;
  field(*o, "name", r.name);
  field(*o, "n", r.n);
  field(*o, "flag", r.flag);
  field(*o, "list", r.list);
  field(*o, "opt", r.opt);
}

TEST(JsonReader, MissingKeysAndNullKeepDefaults) {
  Rec r;
  ASSERT_TRUE(decode_json(R"({"n": 3, "name": null})", r));
  EXPECT_EQ(r.name, "default");
  EXPECT_EQ(r.n, 3);
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.list, std::vector<std::string>{"keep"});

  // A new Rec starts with "keep" in its list, so an empty list proves that null cleared it, unlike
  // the null name above, which kept its default.
  Rec nulls;
  ASSERT_TRUE(decode_json(R"({"list": null, "opt": null})", nulls));
  EXPECT_TRUE(nulls.list.empty());  // a null list reads as an absent list
  EXPECT_FALSE(nulls.opt);
}

TEST(JsonReader, RefusesWrongTypesAndBrokenText) {
  // Nothing is converted to fit: 1.5 is not cut to 1, and 1 is not taken as true. The twenty-digit
  // number exceeds the int64_t maximum of about 9.2e18. Text after a complete object also fails
  // the whole decode.
  const char* bad[] = {
      R"({"n": "3"})",
      R"({"n": 1.5})",
      R"({"flag": 1})",
      R"({"list": "a"})",
      R"({"list": [1]})",
      R"([1,2])",
      // A top level that is not an object is no record, not an empty one.
      "null",
      " null ",
      "3",
      R"("text")",
      "true",
      R"({"n": 99999999999999999999})",
      "{",
      "",
      R"({"n": 1,})",
      "{} x",
  };
  for (const char* text : bad) {
    Rec r;
    // Only the refusal is checked; what a failed decode leaves in r is not pinned.
    EXPECT_FALSE(decode_json(text, r)) << text;
  }
}

}  // namespace
}  // namespace qlm::util
