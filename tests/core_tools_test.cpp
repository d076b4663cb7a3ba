// The outside tools: the download table and the mirror, the checksum lists, archives made at
// test time, version reads of real programs and small scripts, the finder's search order, the
// version cache, and installations from a fake release folder on the fault-injecting server
// with dropped, refused, stale and stalled downloads.
#include "core/tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/manager.h"
#include "plat/plat.h"
#include "support/fault_server.h"
#include "support/manager_fixture.h"
#include "support/peers.h"
#include "support/temp_dir.h"
#include "support/tool_mirror.h"
#include "util/random.h"
#include "util/strings.h"

namespace qlm::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Body;
using testing::Faults;
using testing::FaultServer;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::ToolMirror;
using testing::write_file;

// The three digests have the shape the parser accepts, 64 hexadecimal characters. kD1 and kD2 must
// differ, because several cases depend on a list holding two distinct digests.
const std::string kD1(64, 'a');
const std::string kD2 = std::string(63, 'b') + "c";
// Upper- and lower-case digits are mixed on purpose: the cases that use this digest expect it back
// in lower case, so an answer copied straight from the list would fail.
const std::string kD3 = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";

// Builds a little-endian UTF-16 text with its byte order mark. Each character gets a zero high
// byte, which is right for ASCII input alone; other characters would come out wrong.
std::string utf16le(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    // The zero is appended as a char. Appended as a string literal it would end at its own zero
    // and add nothing.
    out += '\0';
  }
  return out;
}

// Pins how a digest is picked from a list. A line naming the asset wins, compared by the last part
// of its path and with case respected. Without such a line, a list that holds a single distinct
// digest still answers, even if it names another file, and two distinct digests give an empty
// string.
TEST(SumFor, ListForms) {
  struct Case {
    const char* name;
    std::string list;
    std::string asset;
    std::string want;
  };
  // Two cases differ by little: kD1 for "ffmpeg-other.zip" is accepted for "ffmpeg.zip" because no
  // other digest competes, while "YT-DLP.EXE" is not accepted for "yt-dlp.exe" because kD2 stands
  // beside it and the choice is no longer clear.
  const Case cases[] = {
      {"digest and name", kD2 + "  other.zip\n" + kD1 + "  yt-dlp.exe\n", "yt-dlp.exe", kD1},
      {"binary mark", kD2 + " *other\n" + kD1 + " *yt-dlp.exe\n", "yt-dlp.exe", kD1},
      {"UTF-16 with mark, backslash path, second line",
       utf16le(kD2 + "  x.zip\r\n" + kD1 + "  dist\\sub\\deno.zip\r\n"), "deno.zip", kD1},
      {"algorithm form, upper-case digest",
       "SHA256 (deno-x86_64-pc-windows-msvc.zip) = " + kD3 + "\n" + "SHA256 (other) = " + kD1,
       "deno-x86_64-pc-windows-msvc.zip", util::to_lower(kD3)},
      {"lone bare digest", kD3 + "\n", "deno.zip", util::to_lower(kD3)},
      {"only another file's line", kD1 + "  ffmpeg-other.zip\n", "ffmpeg.zip", kD1},
      {"the same digest twice", kD1 + "\n" + kD1 + "  other\n", "a.zip", kD1},
      {"two different bare digests", kD1 + "\n" + kD2 + "\n", "a.zip", ""},
      {"name case differs", kD1 + "  YT-DLP.EXE\n" + kD2 + "  other\n", "yt-dlp.exe", ""},
      {"longer name is another file", kD1 + "  yt-dlp.exe.sig\n" + kD2 + "  yt-dlp.exe\n",
       "yt-dlp.exe", kD2},
      {"63 digits are no digest", std::string(63, 'a') + "  a.zip\n", "a.zip", ""},
      {"empty list", "", "a.zip", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sumFor(c.list, c.asset), c.want);
  }
}

// Checks which release file belongs to a tool, system and processor. Windows on arm64 gets the
// same yt-dlp.exe as amd64, and an unsupported combination or an unknown tool gives false.
TEST(ToolSpecs, DownloadTable) {
  struct Case {
    const char* name;
    const char* system;
    const char* processor;
    bool can;
    std::string base, asset, sums, zipFile;
    int mb;
  };
  const std::string y(kYtdlpReleases), f(kFfmpegReleases), d(kDenoReleases);
  const Case cases[] = {
      {"yt-dlp", "windows", "386", true, y, "yt-dlp_x86.exe", "SHA2-256SUMS", "", 24},
      {"yt-dlp", "windows", "amd64", true, y, "yt-dlp.exe", "SHA2-256SUMS", "", 24},
      {"yt-dlp", "windows", "arm64", true, y, "yt-dlp.exe", "SHA2-256SUMS", "", 24},
      {"yt-dlp", "linux", "amd64", true, y, "yt-dlp_linux", "SHA2-256SUMS", "", 35},
      {"yt-dlp", "linux", "arm64", true, y, "yt-dlp_linux_aarch64", "SHA2-256SUMS", "", 35},
      {"yt-dlp", "linux", "386", false, "", "", "", "", 0},
      {"yt-dlp", "darwin", "arm64", true, y, "yt-dlp_macos", "SHA2-256SUMS", "", 35},
      {"ffmpeg", "windows", "amd64", true, f, "ffmpeg-master-latest-win64-gpl.zip",
       "checksums.sha256", "ffmpeg.exe", 190},
      {"ffmpeg", "windows", "arm64", true, f, "ffmpeg-master-latest-winarm64-gpl.zip",
       "checksums.sha256", "ffmpeg.exe", 190},
      {"ffmpeg", "windows", "386", false, "", "", "", "", 0},
      {"ffmpeg", "linux", "amd64", false, "", "", "", "", 0},
      {"deno", "windows", "amd64", true, d, "deno-x86_64-pc-windows-msvc.zip",
       "deno-x86_64-pc-windows-msvc.zip.sha256sum", "deno.exe", 50},
      {"deno", "linux", "arm64", true, d, "deno-aarch64-unknown-linux-gnu.zip",
       "deno-aarch64-unknown-linux-gnu.zip.sha256sum", "deno", 50},
      {"deno", "darwin", "amd64", true, d, "deno-x86_64-apple-darwin.zip",
       "deno-x86_64-apple-darwin.zip.sha256sum", "deno", 50},
      {"deno", "windows", "386", false, "", "", "", "", 0},
      {"deno", "freebsd", "amd64", false, "", "", "", "", 0},
      {"aria", "windows", "amd64", false, "", "", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.system + "/" + c.processor);
    auto [spec, can] = officialToolSpec(c.name, c.system, c.processor);
    // The fields are compared for refused combinations too, so a refusal has to come with an empty
    // specification and a size of 0, not with half-filled values.
    EXPECT_EQ(can, c.can);
    EXPECT_EQ(spec.base, c.base);
    EXPECT_EQ(spec.asset, c.asset);
    EXPECT_EQ(spec.sums, c.sums);
    EXPECT_EQ(spec.zipFile, c.zipFile);
    EXPECT_EQ(spec.mb, c.mb);
  }
  // Callers join base and file name without a separator, as the mirror test below does with base +
  // sums, so a base without its final slash would give a wrong address.
  for (auto base : {kYtdlpReleases, kFfmpegReleases, kDenoReleases}) {
    EXPECT_TRUE(base.starts_with("https://")) << base;
    EXPECT_TRUE(base.ends_with("/")) << base;
  }
}

// Covers the two environment variables together, because the platform variable takes effect once a
// mirror is set. The expected fallback of linux/amd64 ties this test to a build for that platform.
TEST(ToolSpecs, MirrorAndPlatform) {
  ScopedEnv env;
  env.unset("QLM_TOOLS_MIRROR");
  env.set("QLM_TOOLS_PLATFORM", "windows/amd64");
  // Without a mirror the platform is this build's own, whatever QLM_TOOLS_PLATFORM says.
  EXPECT_EQ(toolPlatform(), (std::pair<std::string, std::string>{"linux", "amd64"}));
  EXPECT_EQ(toolSpecFor("yt-dlp", "linux", "amd64").first.base, kYtdlpReleases);

  // Blanks, tab and newline around the value are removed, and so are both trailing slashes, so
  // that the tool's folder can be appended with exactly one slash.
  env.set("QLM_TOOLS_MIRROR", " \thttp://127.0.0.1:9/m// \n");
  EXPECT_EQ(toolMirror(), "http://127.0.0.1:9/m");
  auto platform = toolPlatform();
  EXPECT_EQ(platform, (std::pair<std::string, std::string>{"windows", "amd64"}));
  auto [ff, can] = toolSpecFor("ffmpeg", platform.first, platform.second);
  ASSERT_TRUE(can);
  EXPECT_EQ(ff.base + ff.sums, "http://127.0.0.1:9/m/ffmpeg/checksums.sha256");
  EXPECT_EQ(ff.base + ff.asset, "http://127.0.0.1:9/m/ffmpeg/ffmpeg-master-latest-win64-gpl.zip");
  // A mirror changes where files come from, not which combinations exist: ffmpeg for Linux stays
  // refused.
  EXPECT_FALSE(toolSpecFor("ffmpeg", "linux", "amd64").second);

  struct Case {
    const char* value;
    std::pair<std::string, std::string> want;
  };
  // Both halves around the slash must be present. "windows/", "/amd64" and "windowsamd64" are each
  // dropped as a whole and the build's own platform is used; the good half is not kept.
  const Case cases[] = {
      {" darwin/arm64 ", {"darwin", "arm64"}},
      {"windows/", {"linux", "amd64"}},
      {"/amd64", {"linux", "amd64"}},
      {"windowsamd64", {"linux", "amd64"}},
      {"", {"linux", "amd64"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    env.set("QLM_TOOLS_PLATFORM", c.value);
    EXPECT_EQ(toolPlatform(), c.want);
  }
  // Once blanks and slashes are gone nothing is left, so this value gives the same empty result as
  // no address at all.
  env.set("QLM_TOOLS_MIRROR", "  /// ");
  EXPECT_EQ(toolMirror(), "");
}

// The version comes from the first line, trimmed. For ffmpeg it is the word after "ffmpeg
// version", for deno the second word; a line that does not fit the pattern is kept whole. The
// result holds at most 40 bytes and does not end inside a UTF-8 character.
TEST(ToolVersion, FirstLineRules) {
  struct Case {
    const char* tool;
    std::string output;
    std::string want;
  };
  // Worked cuts: 39 x's and a two-byte character make 41 bytes, so the character is dropped and 39
  // remain; 38 x's and a four-byte character make 42, so 38 remain. Sixty stray continuation bytes
  // have no character start to step back to, and the plain cut at 40 applies.
  const Case cases[] = {
      {"yt-dlp", "2023.03.04\n", "2023.03.04"},
      {"yt-dlp", "  2023.03.04 \r\nmore\n", "2023.03.04"},
      {"yt-dlp", "yt-dlp version 1", "yt-dlp version 1"},
      {"ffmpeg", "ffmpeg version 5.1.9-0+deb12u1 Copyright (c) 2000-2026\nbuilt with gcc\n",
       "5.1.9-0+deb12u1"},
      {"ffmpeg", "ffmpeg version\n", "ffmpeg version"},
      {"ffmpeg", "avconv version 9 x\n", "avconv version 9 x"},
      {"deno", "deno 1.2.3 (release, x86_64-unknown-linux-gnu)\nv8 12\n", "1.2.3"},
      {"deno", "deno\n", "deno"},
      {"yt-dlp", std::string(100, 'x') + "\n", std::string(40, 'x')},
      // Cut before a character that would not fit whole.
      {"yt-dlp", std::string(39, 'x') + "\xC3\xA9" + "tail", std::string(39, 'x')},
      {"yt-dlp", "", ""},
      {"yt-dlp", std::string(38, 'x') + "\xF0\x9F\x98\x80", std::string(38, 'x')},
      {"yt-dlp", std::string(60, '\x80'), std::string(40, '\x80')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(versionFromLine(c.tool, c.output), c.want);
  }
}

class ToolScripts : public testing::DataDirTest {
 protected:
  // Writes a shell script that can be run directly and returns its path. The name is the file name
  // in the test's folder, so a second script of the same name replaces the first.
  std::string script(const std::string& name, const std::string& body) {
    std::string p = tmp_.file(name);
    write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
  }
};

// Runs real processes to check what counts as an answer: standard output of a program that exits
// with 0. A failed start, a failing exit code, a timeout and a cancelled context all give an empty
// string.
TEST_F(ToolScripts, VersionReads) {
  util::Context ctx;
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // The "long" script prints 99 zeros and a 7; the cut at 40 bytes leaves 40 zeros. The "args"
  // script answers if its first argument is --version, and prints the argument count, so "ok-1"
  // proves that nothing else was passed.
  const Case cases[] = {
      {"long", "printf '%0100d\\n' 7\n", std::string(39, '0') + "0"},
      {"exit1", "echo 1.0\nexit 1\n", ""},
      {"stderr", "echo 1.0 >&2\n", ""},
      {"args", "[ \"$1\" = --version ] && echo ok-$#\n", "ok-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toolVersion(ctx, "yt-dlp", script(c.name, c.body)), c.want);
  }
  // The script prints its argument after the version word. The result is therefore 9 whatever
  // argument ffmpeg is started with.
  EXPECT_EQ(toolVersion(ctx, "ffmpeg", script("ff", "echo \"ffmpeg version 9 $1\"\n")), "9");
  EXPECT_EQ(toolVersion(ctx, "yt-dlp", tmp_.file("missing")), "");

  // A program that never answers is given up at the limit, and its process ends with it.
  auto start = std::chrono::steady_clock::now();
  // exec replaces the shell with sleep, so the process that was started is the one that hangs.
  // Without it the shell would wait for a child, and ending the shell could leave that child
  // running.
  EXPECT_EQ(toolVersion(ctx, "yt-dlp", script("hang", "exec sleep 30\n"), 300ms), "");
  // The bound lies far above the 300 ms limit, to allow for a slow machine, and far below the 30 s
  // sleep, so waiting for the program to finish would fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A caller that ends stops the read as well.
  util::Context gone;
  gone.cancel();
  // The script itself would answer 1 at once, so the empty result can come only from the context
  // being cancelled before the call.
  EXPECT_EQ(toolVersion(gone, "yt-dlp", script("v", "echo 1\n")), "");
}

// Reads versions from the installed distribution packages, which ties the test to Debian 12. The
// yt-dlp version is fixed exactly; the ffmpeg pattern leaves the last upstream number and the
// Debian update number open, so that package updates do not break it.
TEST(ToolVersion, DebianPrograms) {
  util::Context ctx;
  std::string ytdlp = testing::require_program("yt-dlp", "yt-dlp");
  std::string ffmpeg = testing::require_program("ffmpeg", "ffmpeg");
  EXPECT_EQ(toolVersion(ctx, "yt-dlp", ytdlp), "2023.03.04");
  std::string v = toolVersion(ctx, "ffmpeg", ffmpeg);
  EXPECT_THAT(v, ::testing::MatchesRegex("5\\.1\\.[0-9]+-0\\+deb12u[0-9]+")) << v;
}

TEST(Sha256File, Digests) {
  TempDir tmp;
  write_file(tmp.file("abc"), "abc");
  write_file(tmp.file("empty"), "");
  // These two values are the well-known SHA-256 results for "abc" and for empty input. The empty
  // file matters because it must give a digest and not count as a failed read.
  EXPECT_EQ(sha256File(tmp.file("abc")).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256File(tmp.file("empty")).value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A file of 3,145,728 bytes checks reading over a longer stretch. Its expected digest is
  // computed in memory by the test helper, not by the function under test.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(testing::generated_byte(3, i));
  write_file(tmp.file("big"), big);
  EXPECT_EQ(sha256File(tmp.file("big")).value(), testing::sha256_hex(big));
  EXPECT_FALSE(sha256File(tmp.file("missing")).has_value());
}

// Bytes that do not compress, so that a damaged byte lands inside the member's data.
std::string noise(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  // The large-member case below calls this twice with the same length and seed and compares the
  // results, so a byte must depend on seed and position alone.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(testing::generated_byte(seed, i));
  return s;
}

// The member is found by the last part of its path, with either slash as separator and without
// regard to case. The first matching file in archive order is taken, and folder entries do not
// count.
TEST(UnzipOne, FindsTheMember) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> members;
    std::string want;  // the content unpacked; empty: not in the archive
  };
  const Case cases[] = {
      {"upper case in a sub-folder",
       {{"README.txt", "r"}, {"build/bin/FFMPEG.EXE", "prog"}},
       "prog"},
      {"backslash path", {{"build\\bin\\ffmpeg.exe", "bs"}}, "bs"},
      {"first match wins", {{"a/ffmpeg.exe", "first"}, {"b/ffmpeg.exe", "second"}}, "first"},
      {"a folder of that name is passed over",
       {{"ffmpeg.exe/", ""}, {"x/ffmpeg.exe", "file"}},
       "file"},
      {"other names only", {{"bin/ffmpeg.exe.sig", "s"}, {"bin/ffprobe.exe", "p"}}, ""},
      {"large member", {{"ffmpeg.exe", noise(3 << 20, 9)}}, noise(3 << 20, 9)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string zip = tmp.file("a" + std::to_string(n) + ".zip");
    // The counter moves on here, after the archive name was built from the same value, so each
    // case gets its own pair of files and nothing carries over from the one before.
    std::string dest = tmp.file("out" + std::to_string(n++));
    write_file(dest, std::string(5000, 'z'));  // an older, longer file is replaced whole
    testing::make_zip(zip, c.members);
    auto r = unzipOne(zip, "ffmpeg.exe", dest);
    // An empty expected content stands for "not found", so a member that really is empty cannot be
    // tested with this table.
    if (c.want.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().msg, "ffmpeg.exe is not in the archive");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_EQ(read_file(dest), c.want);
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    // The target existed before the call, and a mode given when opening a file counts only if the
    // file is created. The check therefore also covers setting the mode on a replaced file.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
}

TEST(UnzipOne, DamagedAndOversizedArchives) {
  TempDir tmp;
  std::string dest = tmp.file("out");

  write_file(tmp.file("junk.zip"), "this is no archive at all");
  auto junk = unzipOne(tmp.file("junk.zip"), "ffmpeg.exe", dest);
  ASSERT_FALSE(junk.has_value());
  // The message has to name the archive that could not be opened; the rest comes from the cause
  // and is left open here.
  EXPECT_THAT(junk.error().msg, ::testing::StartsWith("open " + tmp.file("junk.zip") + ": "));
  EXPECT_FALSE(unzipOne(tmp.file("missing.zip"), "ffmpeg.exe", dest).has_value());

  // Damaged data inside the member: the copy fails.
  testing::make_zip(tmp.file("bad.zip"), {{"ffmpeg.exe", noise(8000, 4)}});
  std::string bytes = read_file(tmp.file("bad.zip"));
  // The single member's header takes about 40 bytes and its data about 8000, so byte 4000 lies
  // inside the data. Flipping bits with a non-zero value guarantees that the byte really changes.
  bytes[4000] = static_cast<char>(bytes[4000] ^ 0x5A);
  write_file(tmp.file("bad.zip"), bytes);
  EXPECT_FALSE(unzipOne(tmp.file("bad.zip"), "ffmpeg.exe", dest).has_value());

  // An archive cut short loses its directory.
  testing::make_zip(tmp.file("cut.zip"), {{"ffmpeg.exe", noise(8000, 5)}});
  std::string cut = read_file(tmp.file("cut.zip"));
  // A ZIP file keeps its central directory at the end, so the first half still begins like an
  // archive but has no list of members.
  write_file(tmp.file("cut.zip"), cut.substr(0, cut.size() / 2));
  EXPECT_FALSE(unzipOne(tmp.file("cut.zip"), "ffmpeg.exe", dest).has_value());

  // A member whose size fields claim more than 1 GiB is refused before anything is unpacked.
  testing::make_zip(tmp.file("huge.zip"), {{"bin/ffmpeg.exe", "small"}});
  // The uncompressed size stands at offset 22 of the local header, which is at the start of the
  // file as there is one member, and at offset 24 of the central entry, found by its signature.
  // Both get 0x40000001, which is 1 GiB plus one byte, so that they agree whichever a reader
  // trusts.
  auto edit = testing::run_program("python3",
                                   {"-c",
                                    "import struct, sys\n"
                                    "p = sys.argv[1]\n"
                                    "b = bytearray(open(p, 'rb').read())\n"
                                    "struct.pack_into('<I', b, 22, 0x40000001)\n"
                                    "c = b.find(b'PK\\x01\\x02')\n"
                                    "struct.pack_into('<I', b, c + 24, 0x40000001)\n"
                                    "open(p, 'wb').write(b)\n",
                                    tmp.file("huge.zip")},
                                   30s);
  // If the edit failed, the archive would still be a good one with a small member, and the checks
  // below would fail for a misleading reason.
  ASSERT_EQ(edit.exit_code, 0) << edit.output;
  // Earlier steps may have left something at the target. It is removed so that the check for its
  // absence shows that the refused archive wrote nothing.
  fs::remove(dest);
  auto huge = unzipOne(tmp.file("huge.zip"), "ffmpeg.exe", dest);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().msg, "unexpected size inside the archive");
  EXPECT_FALSE(fs::exists(dest));
}

// ---- The finder and the version cache ----------------------------------------------------------

class ToolManager : public testing::ManagerFixture {
 protected:
  // Opens a manager with short waits so that retries and stalls take milliseconds. The values are
  // set after opening and before any tool work; a test that needs others must change them before
  // it starts an installation.
  std::shared_ptr<Manager> openFast() {
    auto m = open();
    m->toolTimes.retryStep = 20ms;
    m->toolTimes.idle = 400ms;
    m->toolTimes.smallFetch = 5s;
    m->toolTimes.version = 5s;
    return m;
  }
  // Starts from a copy of the current settings, so the other fields stay as they are. A failed
  // ASSERT here leaves this helper and not the test that called it.
  void setPaths(Manager& m, const std::string& ytdlp, const std::string& ffmpeg) {
    Settings s = *m.settings();
    s.ytdlpPath = ytdlp;
    s.ffmpegPath = ffmpeg;
    ASSERT_TRUE(m.SetSettings(s).has_value());
  }
  std::string toolsDir() const { return path("tools"); }
  // Puts a ready program into the data folder's tools folder, replacing one of the same name. The
  // mode is set separately so that the file can be run.
  void installed(const std::string& name, const std::string& bytes) {
    fs::create_directories(toolsDir());
    write_file(toolsDir() + "/" + name, bytes);
    ::chmod((toolsDir() + "/" + name).c_str(), 0755);
  }
  // The result points into the list that was passed in. With a temporary list, such as a direct
  // call of Tools(), it may be used within the same statement or copied, but not kept as a
  // reference.
  static const ToolInfo& info(const std::vector<ToolInfo>& list, const std::string& name) {
    for (const auto& t : list) {
      if (t.name == name) return t;
    }
    throw std::runtime_error("no tool " + name);
  }
  // Polls Tools() until the condition holds for the tool (at most 10 s); the last answer.
  ToolInfo waitTool(Manager& m, const std::string& name,
                    const std::function<bool(const ToolInfo&)>& cond) {
    // The steady clock does not jump when the system time is set, so the wait can be neither cut
    // short nor stretched by that.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    ToolInfo t;
    while (std::chrono::steady_clock::now() < deadline) {
      t = info(m.Tools(), name);
      if (cond(t)) return t;
      std::this_thread::sleep_for(20ms);
    }
    // This marks the test as failed without stopping it, so the caller continues with the last
    // state and its own checks show what was wrong.
    ADD_FAILURE() << "the state of " << name << " did not come";
    return t;
  }
};

// Walks through the places a program may be found, from last to first: the search path, the data
// folder's tools folder, then the path in the settings. It needs a machine with ffmpeg and without
// deno on the search path.
TEST_F(ToolManager, SearchOrder) {
  std::string ffmpeg = testing::require_program("ffmpeg", "ffmpeg");
  auto m = openFast();
  // A folder, a missing file or blanks in the setting: the search goes on.
  for (const std::string& set : {tmp_.path(), tmp_.file("missing/ffmpeg"), std::string("  ")}) {
    SCOPED_TRACE(set);
    setPaths(*m, set, set);
    EXPECT_EQ(m->toolPath("ffmpeg"), plat::LookPath("ffmpeg"));
    EXPECT_EQ(m->toolPath("yt-dlp"), plat::LookPath("yt-dlp"));
  }
  EXPECT_EQ(m->toolPath("deno"), "");
  EXPECT_EQ(plat::LookPath("ffmpeg"), ffmpeg);

  // The data folder's tools folder comes before the search path, the setting before both.
  installed("ffmpeg", "#!/bin/sh\n");
  EXPECT_EQ(m->toolPath("ffmpeg"), toolsDir() + "/ffmpeg");
  write_file(tmp_.file("my-ffmpeg"), "#!/bin/sh\n");
  // The blanks around the path are part of the test: the answer is the trimmed path. The empty
  // yt-dlp setting means no choice was made, so that tool still comes from the search path.
  setPaths(*m, "", "  " + tmp_.file("my-ffmpeg") + " ");
  EXPECT_EQ(m->toolPath("ffmpeg"), tmp_.file("my-ffmpeg"));
  EXPECT_EQ(m->toolPath("yt-dlp"), plat::LookPath("yt-dlp"));

  // The tools folder beside the program comes after the data folder's.
  std::string name = "qlm-test-tool-" + util::randomToken(6);
  fs::path beside = fs::path(plat::ExecutablePath()).parent_path() / "tools";
  fs::create_directories(beside);
  write_file((beside / name).string(), "x");
  EXPECT_EQ(m->toolPath(name), (beside / name).string());
  // Now both folders hold a file of this name, so the next check decides between them and does not
  // merely find the one that exists.
  installed(name, "y");
  EXPECT_EQ(m->toolPath(name), toolsDir() + "/" + name);
  fs::remove(beside / name);
  // The folder may hold files of another run. With an error code the failed removal of a non-empty
  // folder is ignored, where the other overload would throw.
  std::error_code ec;
  fs::remove(beside, ec);  // only when empty
}

// The Windows rule is a parameter, so it can be tested on another system. With it, the final
// extension must be .exe in any case, which rules out "ffmpeg.exe.cmd"; without it, an existing
// file of any extension passes. A folder is refused both ways.
TEST(ToolFinder, WindowsTakesOnlyExeFiles) {
  TempDir tmp;
  for (const char* name : {"yt-dlp.exe", "FFMPEG.EXE", "deno.Exe", "yt-dlp.cmd", "yt-dlp.bat",
                           "yt-dlp", "ffmpeg.exe.cmd"}) {
    write_file(tmp.file(name), "x");
  }
  fs::create_directories(tmp.file("dir.exe"));
  struct Case {
    const char* name;
    bool exeOnly, want;
  };
  const Case cases[] = {
      {"yt-dlp.exe", true, true},      {"FFMPEG.EXE", true, true},  {"deno.Exe", true, true},
      {"yt-dlp.cmd", true, false},     {"yt-dlp.bat", true, false}, {"yt-dlp", true, false},
      {"ffmpeg.exe.cmd", true, false}, {"dir.exe", true, false},    {"missing.exe", true, false},
      {"yt-dlp.cmd", false, true},     {"yt-dlp", false, true},     {"dir.exe", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.exeOnly ? " exe only" : ""));
    EXPECT_EQ(isToolProgram(tmp.file(c.name), c.exeOnly), c.want);
  }
}

TEST_F(ToolManager, ToolsAnswerInOrderAndCacheVersions) {
  auto m = openFast();
  // The script adds a line to this file each time it runs, so the file's content tells how many
  // processes the manager really started.
  std::string counter = tmp_.file("runs");
  std::string prog = tmp_.file("fake-ytdlp");
  write_file(prog, "#!/bin/sh\necho run >> '" + counter + "'\necho 2024.01.02\n");
  ::chmod(prog.c_str(), 0755);
  setPaths(*m, prog, "");

  auto first = m->Tools();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].name, "yt-dlp");
  EXPECT_EQ(first[1].name, "ffmpeg");
  EXPECT_EQ(first[2].name, "deno");
  EXPECT_EQ(first[0].path, prog);
  EXPECT_TRUE(first[0].installed);
  EXPECT_EQ(first[0].version, "");  // read in the background; a later call shows it
  // These answers follow the download table for linux/amd64: 35 for yt-dlp, 50 for deno, and 0
  // with no installation offered for ffmpeg.
  EXPECT_TRUE(first[0].canInstall);
  EXPECT_EQ(first[0].approxMB, 35);
  EXPECT_FALSE(first[1].canInstall);  // no ffmpeg download for this system
  EXPECT_EQ(first[1].approxMB, 0);
  EXPECT_TRUE(first[2].canInstall);
  EXPECT_EQ(first[2].approxMB, 50);
  EXPECT_EQ(first[2].path, "");
  EXPECT_FALSE(first[2].installed);

  waitTool(*m, "yt-dlp", [](const ToolInfo& t) { return t.version == "2024.01.02"; });
  for (int i = 0; i < 20; ++i) (void)m->Tools();
  EXPECT_EQ(read_file(counter), "run\n");  // one read per file state, however often asked

  // A changed file is read again.
  write_file(prog, "#!/bin/sh\necho run >> '" + counter + "'\necho 2025.05.05\n");
  // Both scripts have the same length, so the size cannot reveal the change, and two quick writes
  // could get the same time stamp. Moving the time forward by 10 s makes the file state differ for
  // certain.
  fs::last_write_time(prog, fs::last_write_time(prog) + 10s);
  waitTool(*m, "yt-dlp", [](const ToolInfo& t) { return t.version == "2025.05.05"; });
  EXPECT_EQ(read_file(counter), "run\nrun\n");
}

// ---- Installing --------------------------------------------------------------------------------

class Installer : public ToolManager {
 protected:
  void SetUp() override {
    // Must happen before spec() is called or an installation starts, since the address is taken
    // from the environment at that point. Clearing the platform variable keeps the build's own
    // platform in force.
    env_.set("QLM_TOOLS_MIRROR", mirror_.url());
    env_.unset("QLM_TOOLS_PLATFORM");
  }
  ToolSpec spec(const std::string& tool) {
    auto [s, can] = toolSpecFor(tool, "linux", "amd64");
    EXPECT_TRUE(can);
    return s;
  }
  // The name under which unfinished data is kept: the asset's name, not the tool's, with
  // ".download" after it. The resume cases place their old data here, so it must match what the
  // installer looks for.
  std::string download(const std::string& asset) const {
    return toolsDir() + "/" + asset + ".download";
  }
  // A partial download of that age in the tools folder.
  void partial(const std::string& asset, const std::string& bytes, std::chrono::hours age) {
    fs::create_directories(toolsDir());
    write_file(download(asset), bytes);
    // The age is set by moving the file's time stamp back, so the age limit can be tested without
    // waiting.
    fs::last_write_time(download(asset), fs::file_time_type::clock::now() - age);
  }

  FaultServer srv_;
  // The mirror is built from the server, so it has to be declared after it: members are created in
  // the order of declaration and destroyed in reverse.
  ToolMirror mirror_{srv_};
  util::Context ctx_;
};

// The straight path without an archive: the file is fetched once, checked against the list and put
// in place under the tool's name with mode 0755. The finder then returns it, and the partial
// download is gone.
TEST_F(Installer, PlainProgram) {
  auto m = openFast();
  std::string bytes = noise(300000, 1);
  mirror_.publish("yt-dlp", "yt-dlp_linux", "SHA2-256SUMS", bytes);
  ASSERT_TRUE(m->installTool(ctx_, "yt-dlp", toolsDir(), spec("yt-dlp")).has_value());
  EXPECT_EQ(read_file(toolsDir() + "/yt-dlp"), bytes);
  struct stat st {};
  ASSERT_EQ(::stat((toolsDir() + "/yt-dlp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(download("yt-dlp_linux")));
  EXPECT_EQ(m->toolPath("yt-dlp"), toolsDir() + "/yt-dlp");
  EXPECT_EQ(info(m->Tools(), "yt-dlp").progress, 1.0);
  auto reqs = srv_.requests(mirror_.path("yt-dlp", "yt-dlp_linux"));
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("User-Agent"), "Quillmere/1.0.3");
  // With no partial download on disk the first request must ask for the whole file.
  EXPECT_FALSE(reqs[0].has("Range"));
  EXPECT_EQ(srv_.requests(mirror_.path("yt-dlp", "SHA2-256SUMS"))[0].header("User-Agent"),
            "Quillmere/1.0.3");
}

TEST_F(Installer, ZippedProgram) {
  auto m = openFast();
  TempDir tmp;
  std::string member = "#!/bin/sh\necho 'deno 1.2.3 (release)'\n";
  testing::make_zip(tmp.file("d.zip"), {{"LICENSE", "l"}, {"deno", member}});
  mirror_.publish("deno", "deno-x86_64-unknown-linux-gnu.zip",
                  "deno-x86_64-unknown-linux-gnu.zip.sha256sum", read_file(tmp.file("d.zip")));
  ASSERT_TRUE(m->installTool(ctx_, "deno", toolsDir(), spec("deno")).has_value());
  EXPECT_EQ(read_file(toolsDir() + "/deno"), member);
  EXPECT_FALSE(fs::exists(download("deno-x86_64-unknown-linux-gnu.zip")));
  EXPECT_FALSE(fs::exists(toolsDir() + "/deno.new"));
  // Running the unpacked script through the finder's path shows that it is executable as well as
  // correct in content.
  EXPECT_EQ(toolVersion(ctx_, "deno", m->toolPath("deno")), "1.2.3");
}

// yt-dlp finds deno by its bare name on the search path, so an installed tool must carry the
// name this system runs programs by; the finder looks for the same name.
TEST_F(Installer, InstalledProgramsCarryTheSystemsOwnName) {
  auto m = openFast();
  TempDir tmp;
  std::string deno = "#!/bin/sh\necho 'deno 2.0.1 (release)'\n";
  testing::make_zip(tmp.file("d.zip"), {{"deno", deno}});
  struct Case {
    std::string tool;
    std::function<void()> serve;
    std::string program;
  };
  const std::string ytdlp = "#!/bin/sh\necho 2025.01.01\n";
  const Case cases[] = {
      {"yt-dlp", [&] { mirror_.publish("yt-dlp", "yt-dlp_linux", "SHA2-256SUMS", ytdlp); }, ytdlp},
      {"deno",
       [&] {
         mirror_.publish("deno", "deno-x86_64-unknown-linux-gnu.zip",
                         "deno-x86_64-unknown-linux-gnu.zip.sha256sum",
                         read_file(tmp.file("d.zip")));
       },
       deno},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    c.serve();
    ASSERT_TRUE(m->installTool(ctx_, c.tool, toolsDir(), spec(c.tool)).has_value());
    EXPECT_EQ(read_file(toolsDir() + "/" + c.tool), c.program);
    EXPECT_FALSE(fs::exists(toolsDir() + "/" + c.tool + ".exe"));
    EXPECT_EQ(m->toolPath(c.tool), toolsDir() + "/" + c.tool);
  }
  // The folder that yt-dlp's search path starts with holds deno under its bare name.
  auto env = m->toolEnv();
  ASSERT_TRUE(env);
  std::string first;
  for (const auto& e : *env) {
    if (!e.starts_with("PATH=")) continue;
    // Skips the five characters of "PATH=". If the list has a single folder there is no colon, and
    // substr then takes the whole text.
    std::string list = e.substr(5);
    first = list.substr(0, list.find(':'));
  }
  EXPECT_EQ(first, toolsDir());
  EXPECT_TRUE(isToolProgram(first + "/deno"));
}

// Each case serves a different broken release and expects the exact message. The number of asset
// requests shows where the installation stopped: 0 means that the list was settled before any
// download, 5 that a failed download was retried, 1 that a bad digest or archive was not.
TEST_F(Installer, Failures) {
  auto m = openFast();
  TempDir tmp;
  // "denox" begins with the wanted name, so a search by prefix would wrongly accept it.
  testing::make_zip(tmp.file("nodeno.zip"), {{"README", "r"}, {"bin/denox", "x"}});
  const std::string zipBytes = read_file(tmp.file("nodeno.zip"));
  const std::string bytes = "new program";
  const std::string got = testing::sha256_hex(bytes);

  struct Case {
    const char* name;
    std::string tool;
    std::function<void()> serve;
    std::string want;
    size_t assetRequests;
  };
  const Case cases[] = {
      {"no checksum list", "yt-dlp", [] {}, "cannot get the checksum list: SHA2-256SUMS: HTTP 404",
       0},
      {"no entry for the asset", "yt-dlp",
       [&] {
         mirror_.publishSums("yt-dlp", "SHA2-256SUMS",
                             kD1 + "  yt-dlp.exe\n" + kD2 + "  yt-dlp_macos\n");
       },
       "the checksum list has no entry for yt-dlp_linux", 0},
      {"asset missing, tried five times", "yt-dlp",
       [&] { mirror_.publishSums("yt-dlp", "SHA2-256SUMS", kD1 + "  yt-dlp_linux\n"); },
       "download failed: yt-dlp_linux: HTTP 404", 5},
      {"digest differs", "yt-dlp",
       [&] {
         mirror_.publish("yt-dlp", "yt-dlp_linux", "SHA2-256SUMS", bytes);
         // Publishing the asset also served a matching list. This replaces it with a well-formed
         // digest that is wrong for the bytes.
         mirror_.publishSums("yt-dlp", "SHA2-256SUMS", kD1 + "  yt-dlp_linux\n");
       },
       "the downloaded file is damaged (SHA-256 " + got + ", expected " + kD1 + ")", 1},
      {"archive without the program", "deno",
       [&] {
         mirror_.publish("deno", "deno-x86_64-unknown-linux-gnu.zip",
                         "deno-x86_64-unknown-linux-gnu.zip.sha256sum", zipBytes);
       },
       "deno is not in the archive", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server keeps its files from case to case, so the yt-dlp files are withdrawn and the
    // counters cleared first. The deno files need no such step, as one case alone uses them.
    srv_.remove(mirror_.path("yt-dlp", "SHA2-256SUMS"));
    srv_.remove(mirror_.path("yt-dlp", "yt-dlp_linux"));
    srv_.reset_counters();
    c.serve();
    installed(c.tool, "previous");
    const ToolSpec s = spec(c.tool);
    auto r = m->installTool(ctx_, c.tool, toolsDir(), s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().msg, c.want);
    EXPECT_EQ(r.error().code, "");
    EXPECT_EQ(srv_.requests(mirror_.path(c.tool, s.asset)).size(), c.assetRequests);
    // The previous program stays in place and is still the one found; nothing half-done stays.
    EXPECT_EQ(read_file(toolsDir() + "/" + c.tool), "previous");
    EXPECT_EQ(m->toolPath(c.tool), toolsDir() + "/" + c.tool);
    EXPECT_FALSE(fs::exists(toolsDir() + "/" + c.tool + ".new"));
    EXPECT_FALSE(fs::exists(download(s.asset)));
  }
}

TEST_F(Installer, ChecksumListIsCutAt1MiB) {
  auto m = openFast();
  std::string bytes = "prog";
  std::string filler;
  while (filler.size() < kMaxSumsBytes) filler += "# " + std::string(100, '-') + "\n";
  // The filler has reached the limit before the real entry is added, so that entry lies entirely
  // in the part that is cut off.
  std::string text = filler + testing::sha256_hex(bytes) + "  yt-dlp_linux\n";
  testing::Resource big;
  big.body = Body::bytes(text);
  srv_.add("/big.txt", big);
  auto small = m->fetchSmall(ctx_, srv_.url("/big.txt"), kMaxSumsBytes);
  ASSERT_TRUE(small.has_value()) << small.error().msg;
  // An answer that is too long is no error for this call: it succeeds with exactly the first
  // kMaxSumsBytes bytes. The installation below therefore fails later, on the missing entry.
  EXPECT_EQ(*small, text.substr(0, kMaxSumsBytes));

  mirror_.publish("yt-dlp", "yt-dlp_linux", "SHA2-256SUMS", bytes);
  mirror_.publishSums("yt-dlp", "SHA2-256SUMS", text);
  auto r = m->installTool(ctx_, "yt-dlp", toolsDir(), spec("yt-dlp"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg, "the checksum list has no entry for yt-dlp_linux");
}

// Checks by the Range headers whether old data is used again or dropped. Whatever the path, the
// installed file must equal the published bytes, so a wrongly joined download would show.
TEST_F(Installer, ResumesAndStartsOver) {
  const std::string bytes = noise(200000, 2);
  const std::string asset = "yt-dlp_linux";
  const std::string where = mirror_.path("yt-dlp", asset);
  struct Case {
    const char* name;
    Faults faults;
    std::string partial;  // a download left from before, of `age`
    std::chrono::hours age{0};
    std::vector<std::string> ranges;  // the Range header of each request of the asset
  };
  Faults drop;
  drop.drop_after = 70000;
  drop.drop_times = 1;
  Faults stall;
  stall.stall_after = 120000;  // the rest after the resume is shorter and comes whole
  // An empty range means a request for the whole file. The old data of 50000 bytes is used after 1
  // hour and dropped after 7. The last case holds 200000 + 4 bytes, asks for data from 200004 on,
  // which lies past the end, and begins again from zero after the refusal.
  const Case cases[] = {
      {"dropped connection resumes", drop, "", {}, {"", "bytes=70000-"}},
      {"stalled answer resumes after the idle time", stall, "", {}, {"", "bytes=120000-"}},
      {"1 hour old partial is resumed", {}, bytes.substr(0, 50000), 1h, {"bytes=50000-"}},
      {"7 hours old partial is discarded", {}, bytes.substr(0, 50000), 7h, {""}},
      {"416 starts over", {}, bytes + "more", 1h, {"bytes=200004-", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = openFast();
    srv_.reset_counters();
    mirror_.publish("yt-dlp", asset, "SHA2-256SUMS", bytes, c.faults);
    // Clears the program and any partial data of the previous case. It has to come before the old
    // data of this case is written.
    fs::remove_all(toolsDir());
    if (!c.partial.empty()) partial(asset, c.partial, c.age);
    auto r = m->installTool(ctx_, "yt-dlp", toolsDir(), spec("yt-dlp"));
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_EQ(read_file(toolsDir() + "/yt-dlp"), bytes);
    auto reqs = srv_.requests(where);
    ASSERT_EQ(reqs.size(), c.ranges.size());
    for (size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].header("Range"), c.ranges[i]);
    close(m);
  }
}

TEST_F(Installer, StalledDownloadGivesUp) {
  auto m = openFast();
  // Five attempts each wait out this time, about 0.75 s together, plus the pauses between them.
  // The 0.15 s in the expected message comes from this value and must change with it.
  m->toolTimes.idle = 150ms;
  m->toolTimes.retryStep = 10ms;
  Faults stall;
  stall.stall_after = 0;
  mirror_.publish("yt-dlp", "yt-dlp_linux", "SHA2-256SUMS", "program bytes", stall);
  auto r = m->installTool(ctx_, "yt-dlp", toolsDir(), spec("yt-dlp"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg, "download failed: the server sent nothing for 0.15 s");
  EXPECT_EQ(srv_.requests(mirror_.path("yt-dlp", "yt-dlp_linux")).size(), 5u);
}

// Follows the background form of the installation through its public state: a second call while it
// runs, success, failure, and refusal at the call itself.
TEST_F(Installer, InstallToolRunsOnceAndReports) {
  auto m = openFast();
  Faults slow;
  slow.throttle = 400000;  // about a second for the whole program
  std::string bytes = noise(400000, 3);
  mirror_.publish("yt-dlp", "yt-dlp_linux", "SHA2-256SUMS", bytes, slow);
  ASSERT_TRUE(m->InstallTool("yt-dlp").has_value());
  ASSERT_TRUE(m->InstallTool("yt-dlp").has_value());  // already running: nothing more
  // Relies on the throttled transfer still running; with a fast server the installation could be
  // over by now. The request counts below confirm that the second call started no second download.
  EXPECT_TRUE(info(m->Tools(), "yt-dlp").installing);
  auto done = waitTool(*m, "yt-dlp", [](const ToolInfo& t) { return !t.installing; });
  EXPECT_EQ(done.progress, 1.0);
  EXPECT_EQ(done.error, "");
  EXPECT_EQ(done.path, toolsDir() + "/yt-dlp");
  EXPECT_EQ(srv_.requests(mirror_.path("yt-dlp", "yt-dlp_linux")).size(), 1u);
  EXPECT_EQ(srv_.requests(mirror_.path("yt-dlp", "SHA2-256SUMS")).size(), 1u);

  // A failed installation keeps its message in the state and in the log.
  mirror_.publishSums("yt-dlp", "SHA2-256SUMS", "nothing here\n");
  ASSERT_TRUE(m->InstallTool("yt-dlp").has_value());
  // The previous installation has already finished, so this wait works only if InstallTool marks
  // the new one as running before it returns. Otherwise the first poll would see the old state
  // with its empty error.
  auto failed = waitTool(*m, "yt-dlp", [](const ToolInfo& t) { return !t.installing; });
  EXPECT_EQ(failed.error, "the checksum list has no entry for yt-dlp_linux");
  EXPECT_THAT(logged(), ::testing::Contains(
                            "install yt-dlp: the checksum list has no entry for yt-dlp_linux"));

  // One is a known tool without a download for this system, the other an unknown name. Both are
  // refused directly by the call with the same message.
  for (const char* name : {"ffmpeg", "curl"}) {
    auto r = m->InstallTool(name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().msg,
              "QLM cannot install this program on this system; install it yourself and QLM will "
              "find it");
  }
}

TEST_F(Installer, CloseEndsARunningInstallation) {
  auto m = openFast();
  // With so long an idle time the stalled download cannot give up by itself during the test, so a
  // quick end can only come from closing the manager.
  m->toolTimes.idle = 60s;
  Faults stall;
  stall.stall_after = 10;
  mirror_.publish("yt-dlp", "yt-dlp_linux", "SHA2-256SUMS", noise(1000, 5), stall);
  ASSERT_TRUE(m->InstallTool("yt-dlp").has_value());
  // The two requests are the checksum list and the program, so the download has reached the server
  // before the manager is closed.
  ASSERT_TRUE(srv_.wait_for_requests(2, 5s));
  auto start = std::chrono::steady_clock::now();
  close(m);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The state can still be read after closing, and it must show an installation that ended with a
  // cancellation, not one that seems to run on.
  EXPECT_TRUE(info(m->Tools(), "yt-dlp").error.ends_with("canceled"))
      << info(m->Tools(), "yt-dlp").error;
  EXPECT_FALSE(info(m->Tools(), "yt-dlp").installing);
  // A closed manager starts nothing more.
  EXPECT_FALSE(m->InstallTool("yt-dlp").has_value());
}

}  // namespace
}  // namespace qlm::core
