// The program's start-up and its once-only exit sequence.
#pragma once

#include <string>
#include <vector>

namespace qlm::shell {

// Carries out the start-up and returns the process's exit code when the program is to end.
int run(const std::vector<std::string>& args);

// The instance file of the running copy (instance.json), written through instance.json.tmp.
struct InstanceFile {
  int64_t port = 0;
  int64_t pid = 0;
  std::string secret;
};
std::string instanceJSON(const InstanceFile& f);
bool writeInstance(const std::string& dataDir, const InstanceFile& f, std::string* error);

}  // namespace qlm::shell
