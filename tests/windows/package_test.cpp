// The Windows package as its users get it (scripts/package-windows): the zip's content, what
// the release qlm.exe asks of Windows (system libraries only) and carries (icon 1 with its
// eight sizes, the manifest, the version), and the program from the unpacked zip under wine:
// a start on a data folder of its own, a download, the tray's icon file and the way out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/fault_server.h"
#include "support/peers.h"
#include "support/plat_helpers.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/tool_mirror.h"

namespace qlm::testing {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSource = QLM_SOURCE_DIR;
const std::string kDebugBuild = QLM_WINDOWS_BUILD_DIR;
const std::string kZip = kSource + "/build/windows-release/Quillmere-1.0.3-windows-x64.zip";
const std::string kTop = "Quillmere-1.0.3";

std::vector<std::string> launcher() {
  return {kSource + "/tests/windows/wine-run", "--root", kDebugBuild + "/wine"};
}

std::string windowsPath(const std::string& hostPath) {
  std::string p = "Z:" + hostPath;
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

uint16_t le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(le16(b, at)) | static_cast<uint32_t>(le16(b, at + 2)) << 16;
}

// The images an icon directory lists: an ICO file's (offsets into the file) or a group icon
// resource's (resource numbers instead of offsets, 14 bytes an entry instead of 16).
struct IconImage {
  int size = 0;  // pixels square; 0 in the directory means 256
  int bits = 0;
  uint32_t bytes = 0;
  uint32_t offset = 0;  // ICO file only
};

std::vector<IconImage> iconDirectory(const std::string& b, bool group) {
  std::vector<IconImage> out;
  if (b.size() < 6 || le16(b, 0) != 0 || le16(b, 2) != 1) return out;
  const size_t n = le16(b, 4), entry = group ? 14 : 16;
  if (b.size() < 6 + n * entry) return out;
  for (size_t i = 0; i < n; ++i) {
    size_t at = 6 + i * entry;
    IconImage img;
    img.size = static_cast<uint8_t>(b[at]) == 0 ? 256 : static_cast<uint8_t>(b[at]);
    img.bits = le16(b, at + 6);
    img.bytes = le32(b, at + 8);
    if (!group) img.offset = le32(b, at + 12);
    out.push_back(img);
  }
  return out;
}

const std::vector<int> kSizes = {16, 20, 24, 32, 40, 48, 64, 256};

// An ICO file of the program's eight images: 32-bit bitmaps up to 64 pixels, 256 as PNG.
void expectProgramIcon(const std::string& ico) {
  auto images = iconDirectory(ico, false);
  std::vector<int> sizes;
  for (const auto& img : images) sizes.push_back(img.size);
  ASSERT_EQ(sizes, kSizes);
  for (const auto& img : images) {
    ASSERT_LE(static_cast<size_t>(img.offset) + img.bytes, ico.size()) << img.size;
    std::string head = ico.substr(img.offset, 8);
    if (img.size == 256) {
      EXPECT_EQ(head, "\x89PNG\r\n\x1a\n") << "the 256-pixel image is not a PNG";
    } else {
      // A BITMAPINFOHEADER of 40 bytes, the height doubled for the mask, 32 bits a pixel.
      EXPECT_EQ(le32(ico, img.offset), 40u) << img.size;
      EXPECT_EQ(le32(ico, img.offset + 4), static_cast<uint32_t>(img.size));
      EXPECT_EQ(le32(ico, img.offset + 8), static_cast<uint32_t>(2 * img.size));
      EXPECT_EQ(le16(ico, img.offset + 14), 32) << img.size << " is not a 32-bit bitmap";
    }
  }
}

// Text as the version resource holds it: UTF-16 little-endian.
std::string utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

class WindowsPackage : public DataDirTest {
 protected:
  static void SetUpTestSuite() {
    if (!file_exists(kZip)) return;
    unpacked_ = new TempDir();
    auto r = run_program("unzip", {"-q", kZip, "-d", unpacked_->path()}, 60s);
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  static void TearDownTestSuite() {
    delete unpacked_;
    unpacked_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(file_exists(kZip)) << kZip << " is missing: run scripts/package-windows";
    ASSERT_NE(unpacked_, nullptr);
  }
  static std::string top() { return unpacked_->path() + "/" + kTop; }
  static std::string exe() { return top() + "/qlm.exe"; }
  // wrestool's extract of one resource of qlm.exe (type and name as numbers), or nothing.
  static std::string resource(int type, int name) {
    require_program("wrestool", "icoutils");
    std::string dir =
        unpacked_->path() + "/res-" + std::to_string(type) + "-" + std::to_string(name) + "/";
    fs::create_directories(dir);
    auto r = run_program(
        "wrestool",
        {"-x", "--raw", "-t", std::to_string(type), "-n", std::to_string(name), "-o", dir, exe()},
        60s);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    for (const auto& e : fs::directory_iterator(dir)) return read_file(e.path().string());
    ADD_FAILURE() << "qlm.exe has no resource of type " << type << " named " << name;
    return "";
  }

  static TempDir* unpacked_;
};
TempDir* WindowsPackage::unpacked_ = nullptr;

TEST_F(WindowsPackage, HoldsTheProgramItsReadmeAndEveryLicence) {
  EXPECT_TRUE(file_exists(exe()));
  std::string readme = read_file(top() + "/README.txt");
  // How to start it, where its data is, and the portable data folder beside the program.
  for (const char* text : {"qlm.exe", "%AppData%\\Quillmere", "\"data\"", "-quit"}) {
    EXPECT_TRUE(contains(readme, text)) << "README.txt says nothing of " << text;
  }
  EXPECT_TRUE(contains(readme, "\r\n")) << "README.txt has no Windows line ends";
  // One folder of licence texts for each library linked in and for the fonts, none empty.
  for (const char* name : {"openssl", "curl", "re2", "libzip", "zlib", "boost", "fmt",
                           "gcc-runtime", "mingw-w64-runtime", "fonts"}) {
    std::string dir = top() + "/licences/" + name;
    ASSERT_TRUE(fs::is_directory(dir)) << "no licence of " << name;
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_GT(fs::file_size(e.path()), 200u) << e.path();
      ++files;
    }
    EXPECT_GT(files, 0u) << name;
  }
  EXPECT_TRUE(contains(read_file(top() + "/licences/openssl/LICENSE.txt"), "Apache License"));
  EXPECT_TRUE(contains(read_file(top() + "/licences/fonts/OFL-Archivo.txt"), "SIL OPEN FONT"));
  std::cout << "qlm.exe: " << fs::file_size(exe()) << " bytes; zip: " << fs::file_size(kZip)
            << " bytes\n";
}

TEST_F(WindowsPackage, ImportsOnlyWindowsLibraries) {
  auto r = run_program(kSource + "/tests/windows/imports", {exe()}, 60s);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // Stripped: no debug sections are left.
  auto dump = run_program("x86_64-w64-mingw32-objdump", {"-h", exe()}, 60s);
  ASSERT_EQ(dump.exit_code, 0) << dump.output;
  EXPECT_FALSE(contains(dump.output, ".debug_")) << "the release program keeps debug information";
}

TEST_F(WindowsPackage, CarriesItsIconManifestAndVersion) {
  // Icon group 1 (type 14) lists the eight images; each image is a resource of type 3.
  auto group = iconDirectory(resource(14, 1), true);
  std::vector<int> sizes;
  for (const auto& img : group) sizes.push_back(img.size);
  EXPECT_EQ(sizes, kSizes) << "icon resource 1 does not hold the eight sizes";
  for (const auto& img : group) EXPECT_EQ(img.bits, 32) << img.size;

  // The manifest (type 24, number 1).
  std::string manifest = resource(24, 1);
  for (const char* text :
       {"level=\"asInvoker\"", "PerMonitorV2", "true/pm", "Microsoft.Windows.Common-Controls",
        "version=\"6.0.0.0\"", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
    EXPECT_TRUE(contains(manifest, text)) << "the manifest lacks " << text << ":\n" << manifest;
  }

  // The version (type 16): the fixed part says 1.0.3.0, the strings name the product.
  std::string version = resource(16, 1);
  size_t fixed = version.find("\xbd\x04\xef\xfe");
  ASSERT_NE(fixed, std::string::npos) << "no fixed version information";
  EXPECT_EQ(le32(version, fixed + 8), 0x00010000u);   // file version 1.0
  EXPECT_EQ(le32(version, fixed + 12), 0x00030000u);  // .3.0
  EXPECT_EQ(le32(version, fixed + 16), 0x00010000u);  // product version 1.0
  EXPECT_EQ(le32(version, fixed + 20), 0x00030000u);  // .3.0
  for (const char* text : {"ProductName", "Quillmere", "FileDescription", "FileVersion", "1.0.3",
                           "OriginalFilename", "qlm.exe"}) {
    EXPECT_TRUE(contains(version, utf16(text))) << "the version information lacks " << text;
  }
}

// Start to the first answered ping, in milliseconds.
int64_t startAndPing(Program& p, const ProgramSpec& s) {
  auto t0 = std::chrono::steady_clock::now();
  p.start(s);
  auto ping = p.api("GET", "/api/ping");
  EXPECT_EQ(ping.status, 200);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               t0)
      .count();
}

ProgramSpec specFor(const std::string& binary, const std::string& hostData) {
  ProgramSpec s;
  s.launcher = launcher();
  s.binary = binary;
  s.dataDir = windowsPath(hostData);
  s.hostDataDir = hostData;
  s.printUrl = false;
  s.ready = 120s;
  return s;
}

RunResult quit(const std::string& binary, const ProgramSpec& s) {
  auto l = launcher();
  std::vector<std::string> args(l.begin() + 1, l.end());
  args.insert(args.end(), {binary, "--quit", "--data-dir", s.dataDir});
  return run_program(l.front(), args, 120s);
}

TEST_F(WindowsPackage, TheReleaseProgramDownloadsShowsItsIconAndQuits) {
  FaultServer srv;
  Resource file;
  file.body = Body::generated(8 << 20, 31);
  srv.add("/release.bin", file);
  std::string out = tmp_.file("out");
  fs::create_directories(out);
  std::string hostData = tmp_.file("release data");

  Program p;
  ProgramSpec s = specFor(exe(), hostData);
  int64_t releaseMs = startAndPing(p, s);
  auto ping = bj::parse(p.api("GET", "/api/ping").body).as_object();
  EXPECT_EQ(ping["version"].as_string(), "1.0.3");

  std::string id = p.add({{"url", srv.url("/release.bin")},
                          {"dir", windowsPath(out)},
                          {"maxConns", 4},
                          {"start", true}});
  auto rec = p.waitStatus(id, {"completed", "error"}, 120s);
  ASSERT_EQ(rec["status"].as_string(), "completed") << bj::serialize(rec);
  EXPECT_EQ(sha256_hex(read_file(out + "/release.bin")), sha256_hex(file.body.all()));

  // The tray (these tests run in a virtual display) wrote the icon it was handed.
  std::string ico = hostData + "/tray.ico";
  EXPECT_TRUE(wait_until([&] { return file_exists(ico); }, 30s))
      << "no tray.ico in the data folder: " << read_file_if_any(hostData + "/qlm.log");
  if (file_exists(ico)) expectProgramIcon(read_file(ico));

  auto q = quit(exe(), s);
  EXPECT_EQ(q.exit_code, 0) << q.output;
  EXPECT_EQ(p.wait(60s), std::optional<int>(0));

  // The same start of the tests' debug build, for the figure of release against debug.
  std::string debugExe = kDebugBuild + "/cmd/qlm/qlm.exe";
  if (file_exists(debugExe)) {
    Program d;
    ProgramSpec ds = specFor(debugExe, tmp_.file("debug data"));
    int64_t debugMs = startAndPing(d, ds);
    auto dq = quit(debugExe, ds);
    EXPECT_EQ(dq.exit_code, 0) << dq.output;
    EXPECT_EQ(d.wait(60s), std::optional<int>(0));
    std::cout << "start_to_ping_ms_release=" << releaseMs << "\nstart_to_ping_ms_debug=" << debugMs
              << "\n";
  } else {
    std::cout << "start_to_ping_ms_release=" << releaseMs << "\n";
  }
}

}  // namespace
}  // namespace qlm::testing
