// The tool installer's downloads: the SHA-256 list of a release and the zip archive the program
// is unpacked from. The first line of the input is the name looked for (the asset in the list,
// the program in the archive), the rest is both the list's text and the archive's bytes.
// Checks: a digest found is 64 lower-case hex digits that the list holds; unpacking writes the
// one file it is given and nothing else anywhere in the sandbox (member names with "..", "/"
// or "\" at their start must not lead outside the tools folder), and a failure says why.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "core/tools.h"
#include "fuzz/check.h"
#include "fuzz/sandbox.h"
#include "util/strings.h"

using qlm::fuzz::check;
namespace fs = std::filesystem;

namespace {

std::set<std::string> everyPath(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    out.insert(it->path().string());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A small archive can still unpack to a gigabyte; beyond this the runs only fill the disk.
  if (size > 64 * 1024) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [name, rest] = qlm::fuzz::split_lines<2>(in);

  std::string digest = qlm::core::sumFor(rest, name);
  if (!digest.empty()) {
    check(digest.size() == 64, "a digest not of 64 digits", digest);
    for (char c : digest) {
      check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), "a digest not in lower-case hex",
            digest);
    }
    std::string flat = qlm::util::to_lower(rest);
    std::erase(flat, '\0');  // a list in UTF-16 is read without its zero bytes
    check(flat.find(digest) != std::string::npos, "a digest the list does not hold", digest);
  }

  static const std::string root = qlm::fuzz::sandbox();
  static const std::string tools = root + "/data/tools";
  fs::create_directories(tools);
  std::string archive = tools + "/download.zip";
  std::string dest = tools + "/program.new";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(rest.data(), static_cast<std::streamsize>(rest.size()));
  }
  auto before = everyPath(root);
  auto r = qlm::core::unzipOne(archive, name, dest);
  auto after = everyPath(root);
  for (const auto& p : after) {
    check(before.count(p) || p == dest, "unpacking wrote another file", p);
  }
  if (r) {
    check(fs::is_regular_file(dest), "unpacking succeeded without the program");
    check(static_cast<int64_t>(fs::file_size(dest)) <= qlm::core::kMaxUnzipped,
          "a program past the size limit");
  } else {
    check(!r.error().msg.empty(), "an unpacking error without a message");
  }
  std::error_code ec;
  fs::remove(dest, ec);
  fs::remove(archive, ec);
  return 0;
}
