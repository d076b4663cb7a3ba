#include "core/filename.h"

#include <gtest/gtest.h>

#include <set>

#include "util/encoding.h"

namespace qlm::core {
namespace {

TEST(SanitizeFileName, MakesSafeNames) {
  const std::string long_base(296, 'a');
  // 100 two-byte characters and then some: never cut inside a character.
  std::string vn_long;
  for (int i = 0; i < 120; ++i) vn_long += "ệ";  // 3 bytes each
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "download"},
      {"   ", "download"},
      {"...", "download"},
      {"_._", "download"},
      {"a:b?c.txt", "a_b_c.txt"},
      {"tab\there.txt", "tabhere.txt"},
      {"evil\xe2\x80\xaetxt.exe", "eviltxt.exe"},  // right-to-left override dropped
      {"a/b\\c*d\"e<f>g|h", "a_b_c_d_e_f_g_h"},
      {"con.txt", "_con.txt"},
      {"COM1.tar.gz", "_COM1.tar.gz"},
      {"COM0", "COM0"},
      {"console.txt", "console.txt"},
      {"lpt9", "_lpt9"},
      {"report. ", "report"},
      {"report...", "report"},
      {".bashrc", ".bashrc"},
      {"  spaced name.pdf  ", "spaced name.pdf"},
      {"name .pdf", "name.pdf"},
      {"caf\xe9.txt", "café.txt"},  // Latin-1 byte repaired
      {"café.txt", "café.txt"},
      {"Tiếng Việt có dấu.mp4", "Tiếng Việt có dấu.mp4"},
      {"Tie\xcc\x82\xcc\x81ng.mp4", "Tie\xcc\x82\xcc\x81ng.mp4"},  // combining marks kept
      {"..\\..\\Windows\\evil.dll", ".._.._Windows_evil.dll"},
      {"../../etc/passwd", ".._._etc_passwd"},  // "._etc_passwd" counts as the extension
      {"C:\\x.txt", "C__x.txt"},
      {std::string("nul\0byte.txt", 12), "nulbyte.txt"},
      {"\xc2\xa0 nbsp.txt\xe3\x80\x80", "nbsp.txt"},
      // a cut to 200 bytes that ends just after a dot or a space keeps neither
      {std::string(199, 'h') + ". no extension here", std::string(199, 'h')},
      {std::string(198, 'h') + " . no extension here", std::string(198, 'h')},
      {std::string(193, 'h') + ". ." + std::string(20, 'x') + ".iso",
       std::string(193, 'h') + ".iso"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeFileName(c.in), c.out) << util::quoted(c.in);

  std::string cut = SanitizeFileName(long_base + ".iso");
  EXPECT_EQ(cut.size(), 200u);
  EXPECT_TRUE(cut.ends_with(".iso"));

  std::string no_ext = SanitizeFileName("x." + std::string(20, 'b'));  // dot too far back
  EXPECT_EQ(no_ext, "x." + std::string(20, 'b'));
  EXPECT_EQ(SanitizeFileName(std::string(250, 'c') + "." + std::string(20, 'd')).size(), 200u);

  std::string vn = SanitizeFileName(vn_long + ".mp4");
  EXPECT_LE(vn.size(), 200u);
  EXPECT_GT(vn.size(), 195u);
  EXPECT_TRUE(util::valid_utf8(vn));
  EXPECT_TRUE(vn.ends_with(".mp4"));
}

TEST(VideoBaseName, TitleElseHostAndNeverATrailingDot) {
  struct Case {
    std::string title, host, out;
  };
  const Case cases[] = {
      {"My clip: part 1", "example.com", "My clip_ part 1"},
      {"  \t ", "video.example.org", "video.example.org video"},
      {"", "", "video"},
      // a long title with no extension whose cut ends just after a dot
      {std::string(199, 't') + ". and then the rest of it", "h", std::string(199, 't')},
      {"Title ending in dots...", "h", "Title ending in dots"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(videoBaseName(c.title, c.host), c.out) << util::quoted(c.title);
  }
}

TEST(ContentDisposition, ReadsTheNameTheWayServersSendIt) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"filename=plain.txt", ""},  // no ";": no parameters
      {"attachment; filename=plain.txt", "plain.txt"},
      {"attachment; filename=\"quoted name.txt\"", "quoted name.txt"},
      {"attachment; filename*=UTF-8''na%C3%AFve%20file.txt; filename=fallback.txt",
       "naïve file.txt"},
      {"attachment; filename*=UTF-8''bad%zz; filename=fallback.txt", "fallback.txt"},
      {"attachment; filename*=iso-8859-1'en'caf%E9.txt", "café.txt"},
      {"attachment; filename*=''%E9t%E9.txt", "été.txt"},  // not UTF-8: read as Latin-1
      {"attachment; filename=\"say \\\"hi\\\".txt\"", "say \"hi\".txt"},
      {"attachment; filename=\"back\\slash.txt\"", "back\\slash.txt"},
      {"attachment; filename=caf\xe9.txt", "café.txt"},
      {"attachment; filename=100%25%20sure.txt", "100% sure.txt"},
      {"attachment; filename=50%off.txt", "50%off.txt"},  // undecodable: kept
      {"attachment; filename=\"=?UTF-8?B?VGnhur9uZyBWaeG7h3QucGRm?=\"", "Tiếng Việt.pdf"},
      {"attachment; filename=\"=?ISO-8859-1?Q?caf=E9_au_lait.txt?=\"", "café au lait.txt"},
      {"attachment; filename=\"=?KOI8-R?B?AAAA?=\"", "=?KOI8-R?B?AAAA?="},
      {"attachment; FILENAME=upper.txt; filename=second.txt", "upper.txt"},
      {"attachment; filename", ""},
      {"attachment; filename=\"unterminated.txt", "unterminated.txt"},
      {"   ", ""},
      {"inline; filename= spaced.txt ;", "spaced.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseContentDisposition(c.in), c.out) << c.in;
}

TEST(NameFromURL, TakesTheLastPathElementThenTheQueryThenTheHost) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"https://example.test/files/report.pdf", "report.pdf"},
      {"https://example.test/files/folder/", "folder"},
      {"https://example.test/", "example.test"},
      {"https://example.test:8443", "example.test"},
      {"https://example.test/?name=a.zip&file=b.zip", "b.zip"},
      {"https://example.test/?title=My%20Song", "My Song"},
      // An empty query before a fragment: a name from the host, not a read past the address.
      {"https://example.test/?#top", "example.test"},
      {"https://example.test/?", "example.test"},
      {"https://example.test/T%E1%BA%A3i%20v%E1%BB%81.zip", "Tải về.zip"},
      {"https://example.test/a%2Fb.zip", "b.zip"},
      {"https://example.test/..%2F..%2Fetc%2Fpasswd", "passwd"},
      {"https://example.test/con", "_con"},
      {"http://[::1]:8080/", "__1"},
      {"http://exa mple.test/\x01", "download"},
      {"::not a url", "download"},
  };
  for (const auto& c : cases) EXPECT_EQ(NameFromURL(c.in), c.out) << c.in;
}

TEST(PickFileName, NamesFromTheFirstAnswer) {
  struct Case {
    std::string disposition, url, type, out;
  };
  const Case cases[] = {
      {"", "https://h.test/get", "application/zip", "get.zip"},
      {"", "https://h.test/download.php?file=report.pdf", "application/pdf", "report.pdf"},
      {"", "https://h.test/get?#part2", "application/pdf", "get.pdf"},
      {"", "https://h.test/download.php", "application/pdf", "download.pdf"},
      {"", "https://h.test/page.php", "text/html", "page.php"},
      {"", "https://h.test/", "text/html; charset=utf-8", "h.test.html"},
      {"", "https://cdn.h.test", "text/html", "cdn.h.test.html"},
      {"", "https://h.test/", "application/x-unknown", "h.test"},
      {"attachment; filename=report", "https://h.test/x", "application/pdf", "report.pdf"},
      {"attachment; filename=data.php", "https://h.test/x", "application/pdf", "data.php"},
      {"", "https://h.test/archive.tar.gz", "application/gzip", "archive.tar.gz"},
      {"", "https://h.test/movie.mp4", "application/octet-stream", "movie.mp4"},
      {"attachment; filename=\"..\\..\\evil.exe\"", "https://h.test/", "", "evil.exe"},
      {"attachment; filename=\"/etc/passwd\"", "https://h.test/", "", "passwd"},
      {"", "not a url at all\x01", "application/zip", "download.zip"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PickFileName(c.disposition, c.url, c.type), c.out) << c.url << " " << c.type;
  }
}

TEST(UniqueName, NumbersTakenNamesAndKeepsDoubleExtensions) {
  struct Case {
    std::string name;
    std::set<std::string> taken;
    std::string out;
  };
  const Case cases[] = {
      {"movie.mp4", {}, "movie.mp4"},
      {"movie.mp4", {"movie.mp4"}, "movie (1).mp4"},
      {"backup.tar.gz", {"backup.tar.gz", "backup (1).tar.gz"}, "backup (2).tar.gz"},
      {"Backup.TAR.gz", {"Backup.TAR.gz"}, "Backup (1).TAR.gz"},
      {"README", {"README"}, "README (1)"},
      {".bashrc", {".bashrc"}, " (1).bashrc"},
      {"x." + std::string(20, 'e'),
       {"x." + std::string(20, 'e')},
       "x." + std::string(20, 'e') + " (1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uniqueName(c.name, [&](const std::string& n) { return c.taken.count(n) > 0; }), c.out)
        << c.name;
  }
  // When every number is taken, a random part stands in without another question.
  std::string r = uniqueName("f.bin", [](const std::string& n) {
    return n.find(" (") == std::string::npos || n.size() < 20;
  });
  EXPECT_EQ(r.size(), std::string("f (12345678).bin").size());
}

TEST(LooksGeneric, KnowsTheTwelveWords) {
  for (const char* n : {"dl", "GET.php", "file", "index.m3u8", "media.ts", "Video.mp4",
                        "master.m3u8", "stream", "download.bin", "playlist.m3u8", "attachment",
                        "videoplayback", "a/b/video.mp4", "c:\\x\\index.html"}) {
    EXPECT_TRUE(looksGeneric(n)) << n;
  }
  for (const char* n : {"clip.mp4", "videos.mp4", "video.x/clip", "my video.mp4", ""}) {
    EXPECT_FALSE(looksGeneric(n)) << n;
  }
}

TEST(CleanMime, KeepsTheBareType) {
  EXPECT_EQ(cleanMime(" Text/HTML ; charset=UTF-8"), "text/html");
  EXPECT_EQ(cleanMime(""), "");
}

}  // namespace
}  // namespace qlm::core
