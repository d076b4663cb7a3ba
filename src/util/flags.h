// Command-line options: one or two leading dashes, "-name=value" and "-name value", flags as
// "-name" or "-name=true|false"; parsing stops at the first argument that is not an option or
// after a lone "--". "-h" and "-help" are reserved and ask for help, which counts as an error.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace qlm::util {

class FlagSet {
 public:
  void add_bool(std::string name, bool* target, std::string help);
  void add_string(std::string name, std::string* target, std::string help);
  void add_int(std::string name, int64_t* target, std::string help);

  // Parses the arguments (without the program's name). On success gives the arguments left
  // after the options; on failure the description of the error, such as
  // "flag provided but not defined: -x".
  std::expected<std::vector<std::string>, std::string> parse(const std::vector<std::string>& args);

  // The option list: every option in alphabetical order with one dash, options with values
  // followed by their kind ("string" or "int"), the help text indented on the next line.
  std::string usage() const;

  static constexpr const char* kHelpRequested = "flag: help requested";

 private:
  enum class Kind { Bool, String, Int };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string help;
  };
  const Flag* find(const std::string& name) const;
  std::vector<Flag> flags_;
};

}  // namespace qlm::util
