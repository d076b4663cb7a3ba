// A private folder for the fuzz targets that touch files or start servers: HOME, the XDG
// folders and QLM_DATA_DIR point into it, and PATH into an empty folder inside it, so that no
// input can reach the real user's files or start another program. Removed at exit.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace qlm::fuzz {

inline const std::string& sandbox() {
  static const std::string dir = [] {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/qlm-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    for (const char* sub : {"home/.config", "home/.local/share", "data", "nothing"}) {
      std::filesystem::create_directories(tmpl + "/" + sub);
    }
    ::setenv("HOME", (tmpl + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmpl + "/home/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmpl + "/home/.local/share").c_str(), 1);
    ::setenv("QLM_DATA_DIR", (tmpl + "/data").c_str(), 1);
    ::setenv("PATH", (tmpl + "/nothing").c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("BROWSER");
    static std::string removeAtExit = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removeAtExit, ec);
    });
    return tmpl;
  }();
  return dir;
}

}  // namespace qlm::fuzz
