/*
 * Pins the text encoders and decoders with tables of input and expected output. Base64 is run in
 * both directions through the same form, so each accepted text must also decode to the bytes it
 * came from. The refusal cases fix how strict decoding is, and the last tests cover hex, message
 * quoting and UTF-8 repair. The tests share no state.
 */
#include "util/encoding.h"

#include <gtest/gtest.h>

namespace qlm::util {
namespace {

TEST(Base64, EncodesEachForm) {
  struct Case {
    std::string in;
    B64 form;
    std::string out;
  };
  // "f" is 0x66, so its bits split into 011001 and 100000, values 25 and 32, giving "Zg" plus two
  // pads. The bytes fb ff bf give 62, 63, 62, 63, the two values on which the alphabets differ.
  const Case cases[] = {
      {"", B64::Std, ""},
      {"f", B64::Std, "Zg=="},
      {"fo", B64::Std, "Zm8="},
      {"foo", B64::Std, "Zm9v"},
      {"f", B64::RawStd, "Zg"},
      {"fo", B64::RawUrl, "Zm8"},
      {"\xfb\xff\xbf", B64::Std, "+/+/"},
      {"\xfb\xff\xbf", B64::Url, "-_-_"},
      {"\xfb\xff", B64::Url, "-_8="},
      {"\xfb\xff", B64::RawUrl, "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.in, c.form), c.out) << c.out;
    auto back = base64_decode(c.out, c.form);
    ASSERT_TRUE(back) << c.out;
    EXPECT_EQ(*back, c.in);
  }
}

TEST(Base64, RefusesTextOutsideItsForm) {
  struct Case {
    std::string in;
    B64 form;
  };
  // In "Zh==" the h is 33, or 100001, and its low four bits belong to no byte. A lone "Z" carries
  // six bits, too few for a byte.
  const Case cases[] = {
      {"Zg", B64::Std},       // padding missing
      {"Zg=", B64::Std},      // padding short
      {"Zg==", B64::RawStd},  // padding where none belongs
      {"-_8=", B64::Std},     // URL alphabet in the standard form
      {"+/8=", B64::Url},     // standard alphabet in the URL form
      {"Zh==", B64::Std},     // unused bits set
      {"Z===", B64::Std},    {"Zm9v!", B64::RawStd}, {"Z", B64::RawUrl}, {"Zg==Zg==", B64::Std},
  };
  for (const auto& c : cases) EXPECT_FALSE(base64_decode(c.in, c.form)) << c.in;
}

TEST(Base64, SkipsLineBreaks) {
  auto v = base64_decode("Zm9v\r\nYmFy", B64::Std);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "foobar");
}

TEST(Hex, RoundTripAndRefusals) {
  // The explicit length matters: the literal starts with a zero byte and would otherwise give an
  // empty string.
  EXPECT_EQ(hex_encode(std::string("\x00\x7f\xff", 3)), "007fff");
  EXPECT_EQ(hex_decode("007FfF"), std::string("\x00\x7f\xff", 3));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Quoted, EscapesLikeMessagesExpect) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("\x01", 1), "\"\\x01\""},
      {"\x7f", "\"\\x7f\""},
      {"Tải về.mp4", "\"Tải về.mp4\""},
      {"\xff", "\"\\xff\""},
      {"\xe2\x80\x8b", "\"\\u200b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::quoted(c.in), c.out);
}

TEST(Utf8, ValidityAndRepair) {
  EXPECT_TRUE(valid_utf8("Tiếng Việt"));
  EXPECT_FALSE(valid_utf8("\xc0\xaf"));          // overlong slash
  EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_EQ(to_valid_utf8("a\xffz"), "a\xef\xbf\xbdz");
}

}  // namespace
}  // namespace qlm::util
