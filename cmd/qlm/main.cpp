// The program's entry: the command line, the data folder and, once the rest of the program is
// wired in, the start-up and the once-only exit sequence.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "plat/plat.h"
#include "util/flags.h"

namespace {

constexpr const char* kProduct = "Quillmere";
constexpr const char* kVersion = "1.0.3";

struct CommandLine {
  std::string dataDir;
  int64_t port = 0;
  bool noUI = false;
  bool minimized = false;
  bool quit = false;
  bool version = false;
  bool printURL = false;
  std::vector<std::string> rest;
};

qlm::util::FlagSet make_flags(CommandLine& cl) {
  qlm::util::FlagSet fs;
  fs.add_string("data-dir", &cl.dataDir,
                "folder for settings and state (default: per-user folder)");
  fs.add_int("port", &cl.port,
             "local port for the user interface (default: first free of 28640-28644)");
  fs.add_bool("no-ui", &cl.noUI, "never open a window");
  fs.add_bool("minimized", &cl.minimized, "start without opening the main window");
  fs.add_bool("quit", &cl.quit, "ask the running QLM to exit");
  fs.add_bool("version", &cl.version, "print the version and exit");
  fs.add_bool("print-url", &cl.printURL, "print the address of a window instead of opening it");
  return fs;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--pick-folder") {
    std::fprintf(stderr, "qlm: the folder dialog is not available yet\n");
    return 2;
  }

  CommandLine cl;
  auto flags = make_flags(cl);
  auto rest = flags.parse(args);
  if (!rest) {
    std::fprintf(stderr, "qlm: %s\n%s", rest.error().c_str(), flags.usage().c_str());
    return 2;
  }
  cl.rest = std::move(*rest);

  if (cl.version) {
    std::printf("%s %s\n", kProduct, kVersion);
    return 0;
  }

  if (!cl.dataDir.empty()) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(cl.dataDir, ec);
    if (!ec) cl.dataDir = abs.string();
    qlm::plat::SetEnv("QLM_DATA_DIR", cl.dataDir);
  }
  std::string dataDir = qlm::plat::DataDir();
  if (auto r = qlm::plat::MakeDirs(dataDir, 0700); !r) {
    std::fprintf(stderr, "%s: Cannot create the data folder %s: %s\n", kProduct, dataDir.c_str(),
                 r.error().msg.c_str());
    return 1;
  }

  std::fprintf(stderr, "qlm: the download manager is not available yet\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
