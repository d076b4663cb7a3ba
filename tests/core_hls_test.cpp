/*
 * Runs the playlist parser and its helpers on texts held in memory and compares the records they
 * return. Most tests pass through one of two wrappers around parseM3U8, which check that the text
 * gave the expected sort of playlist, media or master, and hand back that half. Tables then pin
 * the smaller steps on their own: byte ranges, attribute lists, reference resolution and rate
 * texts. Masters parsed from text also go on into toVariants, which sorts, labels and pairs them
 * with sound, and the last test fixes the JSON written for probe results. The tests share only
 * constants and functions, so they can run in any order.
 */
#include "core/hls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/json.h"

namespace qlm::core {
namespace {

constexpr const char* kBase = "http://127.0.0.1/v/list.m3u8";

// Parses a text that must be a media playlist. ASSERT macros can't be used in a function that
// returns a value, so a failure is recorded and an empty record returned. Callers therefore assert
// the number of pieces before they index into them.
HLSMedia mediaOf(const std::string& text) {
  auto r = parseM3U8(text, kBase);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().msg);
  if (!r || !r->media) {
    ADD_FAILURE() << "not a media playlist";
    return {};
  }
  // A parsed text is either a master or a media playlist, never both at once.
  EXPECT_FALSE(r->master.has_value());
  return *r->media;
}

// The same for a master. On failure the returned record has no variants, so callers assert the
// count first.
HLSMaster masterOf(const std::string& text) {
  auto r = parseM3U8(text, kBase);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().msg);
  if (!r || !r->master) {
    ADD_FAILURE() << "not a master playlist";
    return {};
  }
  EXPECT_FALSE(r->media.has_value());
  return *r->master;
}

TEST(ParseM3U8, RecognisesPlaylistsAndRejectsOthers) {
  struct Case {
    const char* name;
    std::string text;
    std::string err;  // empty: a playlist
    bool master = false;
  };
  // The header must be the first line that isn't blank, in upper case, after at most one
  // byte-order mark. A bare header is still a media playlist, with no pieces. A tag that belongs
  // to masters, such as session data, makes the text a master even when pieces follow, so it fails
  // for listing no streams. A stream tag counts only once an address follows it.
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF#EXTM3U\n#EXTINF:1,\na.ts\n", ""},
      {"empty line first", "\n  \n#EXTM3U\na.ts\n", ""},
      {"CRLF lines", "#EXTM3U\r\n#EXTINF:2.5,\r\na.ts\r\n#EXT-X-ENDLIST\r\n", ""},
      {"no final line feed", "#EXTM3U\na.ts", ""},
      {"header only", "#EXTM3U\n", ""},
      {"version first", "#EXT-X-VERSION:3\n#EXTM3U\na.ts\n", "not an HLS playlist"},
      {"empty text", "", "not an HLS playlist"},
      {"blank lines only", "\n\r\n \t\n", "not an HLS playlist"},
      {"mark only", "\xEF\xBB\xBF", "not an HLS playlist"},
      {"mark twice", "\xEF\xBB\xBF\xEF\xBB\xBF#EXTM3U\n", "not an HLS playlist"},
      {"lower-case header", "#extm3u\na.ts\n", "not an HLS playlist"},
      {"master without variants", "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,URI=\"a.m3u8\"\n",
       "the playlist lists no streams"},
      {"session data and pieces", "#EXTM3U\n#EXT-X-SESSION-DATA:DATA-ID=\"x\"\n#EXTINF:1,\na.ts\n",
       "the playlist lists no streams"},
      {"variant without address", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n",
       "the playlist lists no streams"},
      {"master", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseM3U8(c.text, kBase);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().msg, c.err);
      EXPECT_EQ(r.error().code, "proto");
      // None of these refusals depends on the transfer: the same text would be refused again, and
      // the error is marked fatal.
      EXPECT_TRUE(r.error().fatal);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_EQ(r->master.has_value(), c.master);
    EXPECT_EQ(r->media.has_value(), !c.master);
  }
}

TEST(ParseM3U8, ReadsPiecesWithCRLFAndSequence) {
  auto m = mediaOf(
      "#EXTM3U\r\n#EXT-X-MEDIA-SEQUENCE: 100 \r\n#EXTINF:2.5,title, with comma\r\n"
      "a.ts\r\n#EXTINF:bad\r\n/abs/b.ts\r\n# a comment\r\n#EXT-X-UNKNOWN:1\r\n"
      "https://cdn.example/c.ts\r\n#EXT-X-ENDLIST\r\n");
  // Three addresses, three pieces: the comment and the unknown tag between them neither add a
  // piece nor use up a sequence number.
  ASSERT_EQ(m.segs.size(), 3u);
  EXPECT_EQ(m.segs[0].url, "http://127.0.0.1/v/a.ts");  // no carriage return left in it
  EXPECT_EQ(m.segs[1].url, "http://127.0.0.1/abs/b.ts");
  EXPECT_EQ(m.segs[2].url, "https://cdn.example/c.ts");
  // The duration ends at the first comma, so the title and the comma inside it are ignored.
  EXPECT_DOUBLE_EQ(m.segs[0].dur, 2.5);
  // A duration that can't be read counts as 0, and the piece itself is kept.
  EXPECT_DOUBLE_EQ(m.segs[1].dur, 0);
  EXPECT_DOUBLE_EQ(m.segs[2].dur, 0);  // a duration belongs to the next piece only
  // Numbering starts at the value of the sequence tag, read without the blanks around it, and goes
  // up by one per piece.
  EXPECT_EQ(m.segs[0].seq, 100);
  EXPECT_EQ(m.segs[1].seq, 101);
  EXPECT_EQ(m.segs[2].seq, 102);
  EXPECT_DOUBLE_EQ(m.total, 2.5);
  EXPECT_TRUE(m.endList);

  auto plain = mediaOf("#EXTM3U\n#EXTINF:4,\na.ts\n#EXTINF:inf,\nb.ts\n#EXTINF:nan,\nc.ts\n");
  ASSERT_EQ(plain.segs.size(), 3u);
  // Without a sequence tag the numbering starts at 0.
  EXPECT_EQ(plain.segs[0].seq, 0);
  EXPECT_EQ(plain.segs[2].seq, 2);
  EXPECT_FALSE(plain.endList);
  // Durations that are not finite numbers would make the total unwritable.
  EXPECT_DOUBLE_EQ(plain.total, 4);
  for (const auto& s : plain.segs) {
    EXPECT_EQ(s.off, 0);
    // A length of -1 means no byte range, so the whole resource. A map index of -1 means that no
    // init section applies.
    EXPECT_EQ(s.n, -1);
    EXPECT_EQ(s.mapIdx, -1);
    EXPECT_EQ(s.key, nullptr);
  }
}

// A key tag has two separate effects: it can mark the playlist as protected, and it can put a key
// in force for the pieces after it. The table checks both for each form of the tag.
TEST(ParseM3U8, Keys) {
  struct Case {
    const char* name;
    std::string tag;
    bool drm;
    bool hasKey;
    // Empty when the tag gives no IV or one that can't be used.
    std::string iv;  // expected bytes
  };
  // A short IV is filled with zeros on the left to 16 bytes, so 0x1 becomes 15 zero bytes and a
  // one.
  const std::string one = std::string(15, '\0') + "\x01";
  // The length is given because the first byte is zero; without it the string would end there and
  // be empty.
  const std::string full("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
  // An IV that is too long, not hexadecimal or only a prefix is dropped as a whole, while the key
  // stays. Attribute names, the method and the "identity" format match in any letter case. A
  // foreign key format sets drm but still records the key, whereas SAMPLE-AES sets drm and records
  // none.
  const Case cases[] = {
      {"IV 0x1", "METHOD=AES-128,URI=\"k.bin\",IV=0x1", false, true, one},
      {"IV 0X1", "METHOD=AES-128,URI=\"k.bin\",IV=0X1", false, true, one},
      {"IV 16 bytes", "METHOD=AES-128,URI=\"k.bin\",IV=0x00112233445566778899aabbccddeeff", false,
       true, full},
      {"IV 17 bytes", "METHOD=AES-128,URI=\"k.bin\",IV=0x0100112233445566778899aabbccddeeff", false,
       true, ""},
      {"IV not hex", "METHOD=AES-128,URI=\"k.bin\",IV=0x12g4", false, true, ""},
      {"IV only prefix", "METHOD=AES-128,URI=\"k.bin\",IV=0x", false, true, ""},
      {"no IV", "method=aes-128,uri=\"k.bin\"", false, true, ""},
      {"identity", "METHOD=AES-128,URI=\"k.bin\",KEYFORMAT=\"Identity\"", false, true, ""},
      {"other format", "METHOD=AES-128,URI=\"k.bin\",KEYFORMAT=\"com.apple.streamingkeydelivery\"",
       true, true, ""},
      {"sample-aes", "METHOD=SAMPLE-AES,URI=\"k.bin\"", true, false, ""},
      {"none", "METHOD=NONE", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two pieces follow the tag, so the test can see that both point to the same key record.
    auto m = mediaOf("#EXTM3U\n#EXT-X-KEY:" + c.tag + "\na.ts\nb.ts\n");
    EXPECT_EQ(m.drm, c.drm);
    ASSERT_EQ(m.segs.size(), 2u);
    if (!c.hasKey) {
      EXPECT_EQ(m.segs[0].key, nullptr);
      continue;
    }
    ASSERT_NE(m.segs[0].key, nullptr);
    EXPECT_EQ(m.segs[0].key, m.segs[1].key);  // one record for every piece under the tag
    EXPECT_EQ(m.segs[0].key->uri, "http://127.0.0.1/v/k.bin");
    EXPECT_EQ(m.segs[0].key->iv, c.iv);
  }

  // A key in force stays through an unsupported method and ends at NONE.
  auto m = mediaOf(
      "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\na.ts\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI="
      "\"k2\"\n"
      "b.ts\n#EXT-X-KEY:METHOD=NONE\nc.ts\n#EXT-X-KEY:METHOD=AES-128,URI=\"k3\"\nd.ts\n");
  // The pieces in order: a has k1, b still has k1 because SAMPLE-AES does not replace it, c has
  // none after NONE, and d has k3.
  ASSERT_EQ(m.segs.size(), 4u);
  // Once set, the flag stays set for the whole playlist, although NONE and a plain AES-128 key
  // come later.
  EXPECT_TRUE(m.drm);
  ASSERT_NE(m.segs[1].key, nullptr);
  EXPECT_EQ(m.segs[1].key->uri, "http://127.0.0.1/v/k1");
  EXPECT_EQ(m.segs[2].key, nullptr);
  ASSERT_NE(m.segs[3].key, nullptr);
  EXPECT_EQ(m.segs[3].key->uri, "http://127.0.0.1/v/k3");
}

TEST(ParseM3U8, ByteRangesAndMaps) {
  auto m = mediaOf(
      "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@10\"\n"
      "#EXT-X-BYTERANGE:1000@0\nall.ts\n"
      "#EXT-X-BYTERANGE:300\nother.ts\n"
      "#EXT-X-BYTERANGE:500\nall.ts\n"
      "#EXT-X-MAP:URI=\"init2.mp4\"\n"
      "whole.ts\n"
      "#EXT-X-BYTERANGE:junk\nwhole.ts\n"
      "#EXT-X-BYTERANGE:700\nall.ts\n"
      "#EXT-X-BYTERANGE:50@5000\nall.ts\n"
      "#EXT-X-BYTERANGE:60\nall.ts\n");
  struct Want {
    std::string file;
    int64_t off, n;
    int mapIdx;
  };
  // A range without an offset continues where the last range of the same address ended, and other
  // addresses in between don't disturb that. For all.ts the first range ends at 1000, so the next
  // is 1000 to 1500 and the one after it starts at 1500. An explicit offset moves the position: 50
  // bytes at 5000 make the last range start at 5050. The first range of other.ts starts at 0, and
  // an unreadable range means the whole resource.
  const Want want[] = {
      {"all.ts", 0, 1000, 0},  {"other.ts", 0, 300, 0}, {"all.ts", 1000, 500, 0},
      {"whole.ts", 0, -1, 1},  {"whole.ts", 0, -1, 1},  {"all.ts", 1500, 700, 1},
      {"all.ts", 5000, 50, 1}, {"all.ts", 5050, 60, 1},
  };
  ASSERT_EQ(m.segs.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(m.segs[i].url, std::string("http://127.0.0.1/v/") + want[i].file);
    EXPECT_EQ(m.segs[i].off, want[i].off);
    EXPECT_EQ(m.segs[i].n, want[i].n);
    // The index changes from 0 to 1 at the second map tag and applies to every piece after it,
    // until another map tag comes.
    EXPECT_EQ(m.segs[i].mapIdx, want[i].mapIdx);
  }
  ASSERT_EQ(m.maps.size(), 2u);
  EXPECT_EQ(m.maps[0].url, "http://127.0.0.1/v/init.mp4");
  // The length stands before the "@" and the offset after it, so "720@10" is 720 bytes from byte
  // 10.
  EXPECT_EQ(m.maps[0].off, 10);
  EXPECT_EQ(m.maps[0].n, 720);
  EXPECT_EQ(m.maps[1].off, 0);
  EXPECT_EQ(m.maps[1].n, -1);
}

// An init section is under the key in force where it is declared, with that key's IV, or the IV
// its first piece gets from its sequence number when the tag gives none.
TEST(ParseM3U8, InitSectionsTakeTheKeyInForce) {
  // The explicit length is needed here too, as the value starts with a zero byte.
  const std::string given("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
  struct Case {
    const char* name;
    std::string before;  // the tags before the section
    std::string after;   // the tags between the section and its first piece
    bool hasKey;
    std::string iv;
  };
  // Only tags before the section count. In "key only after" the pieces are encrypted but the
  // section is not. With no IV in the tag, the first piece's sequence number 7 is written as a
  // 16-byte big-endian number: 15 zero bytes and a 7.
  const Case cases[] = {
      {"key with IV",
       "#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\",IV=0x00112233445566778899aabbccddeeff\n", "", true,
       given},
      {"key without IV", "#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n", "", true,
       std::string(15, '\0') + "\x07"},
      {"key ended before", "#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n#EXT-X-KEY:METHOD=NONE\n", "",
       false, ""},
      {"key only after", "", "#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\",IV=0x1\n", false, ""},
      {"no key", "", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting at 7 makes an IV derived from the sequence number differ from one that was merely
    // left at zero.
    auto m = mediaOf("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:7\n" + c.before +
                     "#EXT-X-MAP:URI=\"init.mp4\"\n" + c.after + "a.m4s\nb.m4s\n");
    ASSERT_EQ(m.maps.size(), 1u);
    ASSERT_EQ(m.segs.size(), 2u);
    if (!c.hasKey) {
      EXPECT_EQ(m.maps[0].key, nullptr);
      continue;
    }
    ASSERT_NE(m.maps[0].key, nullptr);
    // The section and its first piece share one key record.
    EXPECT_EQ(m.maps[0].key, m.segs[0].key);
    // The IV is read from the section, not from the key: the shared record's IV stays empty when
    // the tag gives none, and each section can need a different value.
    EXPECT_EQ(m.maps[0].iv, c.iv);
  }
  // Without an IV, a second section takes the IV of the first piece that uses it.
  auto m = mediaOf(
      "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n#EXT-X-MAP:URI=\"i1.mp4\"\na.m4s\n"
      "#EXT-X-MAP:URI=\"i2.mp4\"\nb.m4s\nc.m4s\n");
  ASSERT_EQ(m.maps.size(), 2u);
  // Numbering starts at 0 here, so the first section's piece a gives 16 zero bytes, and the second
  // section's first piece b, number 1, gives a final one.
  EXPECT_EQ(m.maps[0].iv, std::string(16, '\0'));
  EXPECT_EQ(m.maps[1].iv, std::string(15, '\0') + "\x01");
}

TEST(ParseByteRange, Forms) {
  struct Case {
    const char* in;
    int64_t length, offset;
    bool hasOffset;
  };
  // A length of -1 means unreadable: empty, negative, not a number or too large for 64 bits. An
  // unreadable offset becomes 0, but hasOffset still tells that an "@" was there. The text splits
  // at the first "@", so "5@1@2" has the offset text "1@2", which is not a number. Blanks around
  // either number and a leading plus are accepted.
  const Case cases[] = {
      {"1000", 1000, 0, false},  {" 1000 @ 20 ", 1000, 20, true},
      {"1000@x", 1000, 0, true}, {"x@20", -1, 20, true},
      {"", -1, 0, false},        {"+5", 5, 0, false},
      {"-5", -1, 0, false},      {"5@-3", 5, 0, true},
      {"5@1@2", 5, 0, true},     {"99999999999999999999", -1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto br = parseByteRange(c.in);
    EXPECT_EQ(br.length, c.length);
    EXPECT_EQ(br.offset, c.offset);
    EXPECT_EQ(br.hasOffset, c.hasOffset);
  }
}

// A playlist without an end tag whose pieces take 16 bytes each, so the reserved space holds the
// whole text and the string never has to grow.
std::string pieces(size_t count) {
  std::string text = "#EXTM3U\n";
  text.reserve(count * 16 + 16);
  for (size_t i = 0; i < count; ++i) text += "#EXTINF:1,\ns.ts\n";
  return text;
}

TEST(ParseM3U8, Limits) {
  // The limit is inclusive: exactly this many pieces are accepted, and the next one ends the
  // parse.
  auto ok = parseM3U8(pieces(kMaxPlaylistPieces), kBase);
  ASSERT_TRUE(ok.has_value()) << ok.error().msg;
  ASSERT_TRUE(ok->media);
  EXPECT_EQ(ok->media->segs.size(), kMaxPlaylistPieces);
  // One second per piece. The literal also ties the constant to 200000, so changing the limit
  // fails here.
  EXPECT_DOUBLE_EQ(ok->media->total, 200000);

  auto over = parseM3U8(pieces(kMaxPlaylistPieces + 1), kBase);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().msg, "the playlist is too long");
  EXPECT_EQ(over.error().code, "proto");
  EXPECT_TRUE(over.error().fatal);

  // A line of exactly 4 MiB is read; one byte more ends the parse, wherever it stands.
  const std::string longest(kMaxPlaylistLine, 'a');
  // "#EXT-X-X:" has nine characters, and cutting nine from the filler makes the line exactly as
  // long as the limit. The carriage return comes on top and must not be counted.
  auto edge = parseM3U8("#EXTM3U\n#EXT-X-X:" + longest.substr(9) + "\r\na.ts\n", kBase);
  ASSERT_TRUE(edge.has_value()) << edge.error().msg;
  EXPECT_EQ(edge->media->segs.size(), 1u);
  // One byte too many in the middle, in a last line with no line feed, and before the header. In
  // the last text the length error has to win over "not an HLS playlist".
  for (const std::string& text : {"#EXTM3U\n#" + longest + "\na.ts\n",
                                  "#EXTM3U\na.ts\n" + longest + "b", longest + "b\n#EXTM3U\n"}) {
    auto r = parseM3U8(text, kBase);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().msg, "a playlist line is longer than 4 MiB");
    EXPECT_EQ(r.error().code, "proto");
    EXPECT_TRUE(r.error().fatal);
  }
}

TEST(ParseAttrs, Lists) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* in;
    Map want;
  };
  // Commas inside quotes don't split. Names become upper case, and values lose their outer blanks
  // even inside quotes. A quote that never closes takes the rest of the text, the last of two
  // equal names wins, and an item without an equals sign is dropped. Only the first equals sign
  // separates, so "A==1" gives "=1". After a closing quote the next name may start without a
  // comma, and an empty name is kept.
  const Case cases[] = {
      {"", {}},
      {"BANDWIDTH=1000,RESOLUTION=1280x720", {{"BANDWIDTH", "1000"}, {"RESOLUTION", "1280x720"}}},
      {"CODECS=\"avc1.4d401f,mp4a.40.2\",AUDIO=\"aud\"",
       {{"CODECS", "avc1.4d401f,mp4a.40.2"}, {"AUDIO", "aud"}}},
      {" type = audio , Group-Id=\" g1 \"  ,name=x",
       {{"TYPE", "audio"}, {"GROUP-ID", "g1"}, {"NAME", "x"}}},
      {"URI=\"unterminated,IV=0x1", {{"URI", "unterminated,IV=0x1"}}},
      {"A=1,A=2", {{"A", "2"}}},
      {"no equals sign", {}},
      {"A=1,trailing", {{"A", "1"}}},
      {"A=\"x\"B=2", {{"A", "x"}, {"B", "2"}}},
      {"=1,B=", {{"", "1"}, {"B", ""}}},
      {"A==1", {{"A", "=1"}}},
      {"A=\"\"", {{"A", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Whole maps are compared, so an entry too many fails as well as a wrong value.
    EXPECT_EQ(parseAttrs(c.in), c.want);
  }
}

TEST(ResolveRef, RelativeReferences) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  };
  // The part of the base after its last slash is dropped first, so "../x.ts" gives /a/x.ts from
  // /a/b/ but /x.ts from /a/b. The base's query survives only an empty reference. An empty result
  // means the address can't be used: a blank is encoded as %20, but a control character or a
  // broken percent escape is refused. A complete address needs no base at all.
  const Case cases[] = {
      {"http://h/a/b/list.m3u8", "seg.ts", "http://h/a/b/seg.ts"},
      {"http://h/a/b/", "seg.ts", "http://h/a/b/seg.ts"},
      {"http://h/a/b", "seg.ts", "http://h/a/seg.ts"},
      {"http://h/a/b/", "../x.ts", "http://h/a/x.ts"},
      {"http://h/a/b", "../x.ts", "http://h/x.ts"},
      {"http://h/a/b/", "  ./c/d.ts  ", "http://h/a/b/c/d.ts"},
      {"http://h/a/b/list.m3u8?t=1", "/root.ts", "http://h/root.ts"},
      {"http://h/a/b/list.m3u8?t=1", "?t=2", "http://h/a/b/list.m3u8?t=2"},
      {"http://h/a/b/list.m3u8", "//cdn/x.ts", "http://cdn/x.ts"},
      {"http://h/a/b/list.m3u8", "https://o/p/../q.ts", "https://o/q.ts"},
      {"http://h/a/b/list.m3u8?t=1", "", "http://h/a/b/list.m3u8?t=1"},
      {"http://h/a/b/list.m3u8", "seg 1.ts", "http://h/a/b/seg%201.ts"},
      {"http://h:8080", "x.ts", "http://h:8080/x.ts"},
      {"http://h/a/", "http://[bad/x", ""},
      {"http://h/a/", "%zz.ts", ""},
      {"http://h/a/", "a\x01.ts", ""},
      {"not a base", "x.ts", ""},
      {"", "https://o/x.ts", "https://o/x.ts"},
  };
  for (const auto& c : cases) {
    // Several rows share a base or a reference, so the trace names both.
    SCOPED_TRACE(std::string(c.base) + " + " + c.ref);
    EXPECT_EQ(resolveRef(c.base, c.ref), c.want);
  }
}

TEST(ParseM3U8, ResolvesAgainstTheBase) {
  auto r = parseM3U8("#EXTM3U\nseg.ts\nhttp://[bad/x\n../up.ts\n", "http://h/a/b/");
  ASSERT_TRUE(r.has_value() && r->media);
  ASSERT_EQ(r->media->segs.size(), 2u);  // the unreadable address is skipped
  EXPECT_EQ(r->media->segs[0].url, "http://h/a/b/seg.ts");
  EXPECT_EQ(r->media->segs[0].seq, 0);
  EXPECT_EQ(r->media->segs[1].url, "http://h/a/up.ts");
  // A skipped address uses up no sequence number, so the piece after it gets 1 and not 2.
  EXPECT_EQ(r->media->segs[1].seq, 1);
}

TEST(Mbps, Texts) {
  struct Case {
    int64_t in;
    const char* want;
  };
  // Below a million the value is cut to whole kilobits, so 999999 stays "999 kbps" and 999 becomes
  // "0 kbps". From a million on it is rounded to one decimal, so 1960000 reads "2.0 Mbps".
  const Case cases[] = {{0, "0 kbps"},         {999, "0 kbps"},         {128000, "128 kbps"},
                        {999999, "999 kbps"},  {1000000, "1.0 Mbps"},   {1500000, "1.5 Mbps"},
                        {2500000, "2.5 Mbps"}, {12340000, "12.3 Mbps"}, {1960000, "2.0 Mbps"}};
  for (const auto& c : cases) EXPECT_EQ(mbps(c.in), c.want) << c.in;
}

TEST(ToVariants, OrderAndLabels) {
  // An empty audio means that the variant must come out without a sound address.
  struct Want {
    std::string file, label, audio;
  };
  struct Case {
    const char* name;
    std::string body;  // after #EXTM3U
    std::vector<Want> want;
  };
  // Order is by height and then by rate, both falling, with ties in playlist order. The rate joins
  // the label only where two kept variants share a height: duplicates go after sorting, so v.m3u8
  // keeps its 720p entry and w.m3u8 is a plain "360p". A positive average rate replaces the peak
  // rate; 0 or an unreadable one does not. "audio" needs codecs that are known and hold no
  // picture. In a sound group the default track wins, otherwise the first one with an address.
  const Case cases[] = {
      {"heights and rates",
       "#EXT-X-STREAM-INF:BANDWIDTH=1500000,RESOLUTION=1280x720\nlow.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1920x1080\nhd.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=3000000,RESOLUTION=1280X720\nmid.m3u8\n",
       {{"hd.m3u8", "1080p", ""},
        {"mid.m3u8", "720p (3.0 Mbps)", ""},
        {"low.m3u8", "720p (1.5 Mbps)", ""}}},
      {"same address kept once, best first",
       "#EXT-X-STREAM-INF:BANDWIDTH=1000000,RESOLUTION=640x360\nv.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1280x720\nv.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=900000,RESOLUTION=640x360\nw.m3u8\n",
       {{"v.m3u8", "720p", ""}, {"w.m3u8", "360p", ""}}},
      {"equal height and rate keep playlist order",
       "#EXT-X-STREAM-INF:BANDWIDTH=1000,RESOLUTION=10x20\nb.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=1000,RESOLUTION=10x20\na.m3u8\n",
       {{"b.m3u8", "20p (1 kbps)", ""}, {"a.m3u8", "20p (1 kbps)", ""}}},
      {"no resolution",
       "#EXT-X-STREAM-INF:BANDWIDTH=128000,CODECS=\"mp4a.40.2\"\naudio.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=800000,CODECS=\"avc1.42e01e,mp4a.40.2\"\navc.m3u8\n"
       "#EXT-X-STREAM-INF:CODECS=\"avc1.42e01e\"\nbare.m3u8\n"
       "#EXT-X-STREAM-INF:CODECS=\"mp4a.40.2\"\nsound.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=64000\nunknown.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"HEV1.1.6\"\nhevc.m3u8\n",
       {{"avc.m3u8", "800 kbps", ""},
        {"audio.m3u8", "audio 128 kbps", ""},
        {"unknown.m3u8", "64 kbps", ""},
        {"hevc.m3u8", "64 kbps", ""},
        {"bare.m3u8", "stream", ""},
        {"sound.m3u8", "audio", ""}}},
      {"average bandwidth",
       "#EXT-X-STREAM-INF:BANDWIDTH=3000000,AVERAGE-BANDWIDTH=0,RESOLUTION=1x720\na.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=2000000,AVERAGE-BANDWIDTH=x,RESOLUTION=1x720\nb.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=1000000,AVERAGE-BANDWIDTH=4000000,RESOLUTION=1x720\nc.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=oops,RESOLUTION=1x720\nd.m3u8\n",
       {{"c.m3u8", "720p (4.0 Mbps)", ""},
        {"a.m3u8", "720p (3.0 Mbps)", ""},
        {"b.m3u8", "720p (2.0 Mbps)", ""},
        {"d.m3u8", "720p", ""}}},
      {"unusable resolutions",
       "#EXT-X-STREAM-INF:BANDWIDTH=1000000,RESOLUTION=720\na.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=axb\nb.m3u8\n",
       {{"b.m3u8", "2.0 Mbps", ""}, {"a.m3u8", "1.0 Mbps", ""}}},
      {"sound tracks",
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"en\",URI=\"en.m3u8\"\n"
       "#EXT-X-MEDIA:TYPE=audio,GROUP-ID=\"aud\",NAME=\"de\",DEFAULT=yes,URI=\"de.m3u8\"\n"
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"first\",URI=\"\"\n"
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"first\",URI=\"f1.m3u8\"\n"
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"first\",URI=\"f2.m3u8\"\n"
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"muxed\",DEFAULT=YES\n"
       "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"aud\",DEFAULT=YES,URI=\"subs.m3u8\"\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=3,RESOLUTION=1x4,AUDIO=\"aud\"\na.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=2,RESOLUTION=1x3,AUDIO=\"first\"\nb.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=1x2,AUDIO=\"muxed\"\nc.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=1x1,AUDIO=\"none\"\nd.m3u8\n",
       {{"a.m3u8", "4p", "de.m3u8"},
        {"b.m3u8", "3p", "f1.m3u8"},
        {"c.m3u8", "2p", ""},
        {"d.m3u8", "1p", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = masterOf("#EXTM3U\n" + c.body);
    // The second case lists one address twice, so toVariants returns two entries for three.
    // Removing the duplicate from the master itself would show in this count.
    const auto before = m.variants.size();
    auto got = toVariants(m);
    EXPECT_EQ(m.variants.size(), before);  // the master itself stays as read
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].url, "http://127.0.0.1/v/" + c.want[i].file);
      EXPECT_EQ(got[i].label, c.want[i].label);
      // An expected empty address must stay empty and not turn into the bare directory.
      EXPECT_EQ(got[i].audioUrl,
                c.want[i].audio.empty() ? "" : "http://127.0.0.1/v/" + c.want[i].audio);
    }
  }
}

TEST(ParseM3U8, MasterRecords) {
  auto m = masterOf(
      "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"g\",NAME=\"English\",LANGUAGE=\"en\","
      "DEFAULT=NO,URI=\"a/en.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1\n#EXT-X-STREAM-INF:BANDWIDTH=2,RESOLUTION=640x360,"
      "CODECS=\"avc1.4d401e,mp4a.40.2\",AUDIO=\"g\"\n"
      "# a comment between tag and address\nv.m3u8\nstray.ts\n");
  // The comment line doesn't separate the second tag from its address. stray.ts has no tag waiting
  // for it, so it adds no variant.
  ASSERT_EQ(m.variants.size(), 1u);  // the later stream tag replaced the pending one
  const auto& v = m.variants[0];
  EXPECT_EQ(v.url, "http://127.0.0.1/v/v.m3u8");
  EXPECT_EQ(v.bandwidth, 2);
  EXPECT_EQ(v.width, 640);
  EXPECT_EQ(v.height, 360);
  EXPECT_EQ(v.codecs, "avc1.4d401e,mp4a.40.2");
  // This is still the group's name. Choosing a track and its address from that group is left to
  // toVariants.
  EXPECT_EQ(v.audio, "g");
  ASSERT_EQ(m.audios.size(), 1u);
  EXPECT_EQ(m.audios[0].group, "g");
  EXPECT_EQ(m.audios[0].name, "English");
  EXPECT_EQ(m.audios[0].lang, "en");
  // Addresses of sound tracks are resolved against the base during parsing, like those of the
  // variants.
  EXPECT_EQ(m.audios[0].uri, "http://127.0.0.1/v/a/en.m3u8");
  EXPECT_FALSE(m.audios[0].def);
}

TEST(ProbeJson, KeysAndOmissions) {
  MediaVariant bare;
  bare.url = "u";
  // The address and the label are written even when empty; the other fields of a variant are left
  // out while they are zero or empty. The texts are compared exactly, so the order of the keys is
  // fixed as well.
  EXPECT_EQ(util::to_compact(boost::json::value_from(bare)), R"({"url":"u","label":""})");

  // Filled by position, so this line and the one for VideoFormat below depend on the order in
  // which the fields are declared.
  MediaVariant full{"u", "720p", 1280, 720, 2500000, "a"};
  EXPECT_EQ(util::to_compact(boost::json::value_from(full)),
            R"({"url":"u","label":"720p","width":1280,"height":720,"bandwidth":2500000,)"
            R"("audioUrl":"a"})");

  ProbeResult empty;
  empty.kind = "hls";
  // Only the kind is always present: false flags, zero numbers and empty lists or texts are all
  // left out.
  EXPECT_EQ(util::to_compact(boost::json::value_from(empty)), R"({"kind":"hls"})");

  // Every key of the result is set once, which pins its name and its place.
  ProbeResult all;
  all.kind = "ytdlp";
  all.title = "t";
  all.duration = 1.5;
  all.thumbnail = "p";
  all.variants = {bare};
  // Height, size and the sound flag are left at zero and false here, so they must not appear in
  // the text.
  all.formats = {VideoFormat{"best", "Best", "mp4", 0, 0, false}};
  all.live = true;
  all.needFfmpeg = true;
  all.bestHeight = 1080;
  all.listCount = 3;
  all.fileName = "f.mp4";
  EXPECT_EQ(util::to_compact(boost::json::value_from(all)),
            R"({"kind":"ytdlp","title":"t","duration":1.5,"thumbnail":"p",)"
            R"("variants":[{"url":"u","label":""}],)"
            R"("formats":[{"selector":"best","label":"Best","ext":"mp4"}],"live":true,)"
            R"("needFfmpeg":true,"bestHeight":1080,"listCount":3,"fileName":"f.mp4"})");

  // The counterpart of the format above: with every field set, height, size and audio are written
  // too.
  VideoFormat f{"s", "l", "webm", 480, 1234, true};
  EXPECT_EQ(util::to_compact(boost::json::value_from(f)),
            R"({"selector":"s","label":"l","ext":"webm","height":480,"size":1234,"audio":true})");
}

}  // namespace
}  // namespace qlm::core
