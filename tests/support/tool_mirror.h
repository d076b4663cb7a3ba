// A fake release folder of the outside tools for installer tests: one folder per tool on the
// fault-injecting server, as QLM_TOOLS_MIRROR expects ("<mirror>/<tool>/<file>"), each asset with
// a checksum list that names its digest; and zip archives made at test time by python3's zipfile.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fault_server.h"

namespace qlm::testing {

// The lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// Writes a zip archive (deflated members, in the given order) with each member name and its
// bytes; names are stored as given, backslashes and trailing slashes included. Fails the test when
// python3 fails and names the package when it is missing.
void make_zip(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& members);

class ToolMirror {
 public:
  explicit ToolMirror(FaultServer& srv, std::string root = "/mirror");

  // The value of QLM_TOOLS_MIRROR.
  std::string url() const;
  // The server path of a file in a tool's folder.
  std::string path(const std::string& tool, const std::string& file) const;

  // Serves the asset with the faults, and a checksum list `sums` whose one line names the asset
  // with its digest ("<digest>  <asset>"); gives the digest.
  std::string publish(const std::string& tool, const std::string& asset, const std::string& sums,
                      std::string bytes, Faults faults = {});
  // Serves the checksum list as given.
  void publishSums(const std::string& tool, const std::string& sums, std::string text);

 private:
  FaultServer& srv_;
  std::string root_;
};

}  // namespace qlm::testing
