/*
 * Publishes tool downloads on the fault server, each with a checksum list that matches it.
 * publish() hashes the bytes, registers the asset under root/tool/file and hands the digest line
 * to publishSums(), which can also be called alone to serve any other list. make_zip() supplies
 * archive bytes by running a short Python script.
 */
#include "support/tool_mirror.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>

#include "support/peers.h"
#include "support/temp_dir.h"

namespace qlm::testing {

using namespace std::chrono_literals;

std::string sha256_hex(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < len; ++i) {
    // High half first, so the byte 0xaf becomes "af" and a digest has two characters per byte, 64
    // in all.
    text += hex[out[i] >> 4];
    text += hex[out[i] & 15];
  }
  return text;
}

void make_zip(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& members) {
  static const char* script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for i in range(2, len(sys.argv), 2):\n"
      "        info = zipfile.ZipInfo(sys.argv[i], (2024, 1, 2, 3, 4, 6))\n"
      "        info.compress_type = zipfile.ZIP_DEFLATED\n"
      "        z.writestr(info, open(sys.argv[i + 1], 'rb').read())\n";
  TempDir tmp;
  // Under -c, Python sees the archive path as sys.argv[1] and the members as name and file pairs
  // from index 2 on.
  std::vector<std::string> args = {"-c", script, path};
  int n = 0;
  for (const auto& [name, bytes] : members) {
    // Contents go into files named m0, m1 and so on, since a member name may hold slashes or
    // repeat.
    std::string file = tmp.file("m" + std::to_string(n++));
    write_file(file, bytes);
    args.push_back(name);
    args.push_back(file);
  }
  require_program("python3", "python3");
  RunResult r = run_program("python3", args, 60s);
  ASSERT_EQ(r.exit_code, 0) << r.output;
}

ToolMirror::ToolMirror(FaultServer& srv, std::string root) : srv_(srv), root_(std::move(root)) {}

std::string ToolMirror::url() const { return srv_.url(root_); }

std::string ToolMirror::path(const std::string& tool, const std::string& file) const {
  return root_ + "/" + tool + "/" + file;
}

std::string ToolMirror::publish(const std::string& tool, const std::string& asset,
                                const std::string& sums, std::string bytes, Faults faults) {
  // The digest must be taken before the bytes are moved into the body.
  std::string digest = sha256_hex(bytes);
  Resource r;
  r.body = Body::bytes(std::move(bytes));
  // The faults apply to the asset alone; its checksum list is served without them.
  r.faults = std::move(faults);
  srv_.add(path(tool, asset), std::move(r));
  publishSums(tool, sums, digest + "  " + asset + "\n");
  return digest;
}

void ToolMirror::publishSums(const std::string& tool, const std::string& sums, std::string text) {
  Resource r;
  r.body = Body::bytes(std::move(text));
  r.content_type = "text/plain";
  srv_.add(path(tool, sums), std::move(r));
}

}  // namespace qlm::testing
