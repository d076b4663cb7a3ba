// Helpers shared by the Linux files of the platform layer.
#pragma once

#include <string>

namespace qlm::plat {

std::string env(const char* name);
// The home folder: HOME, else the password database; empty when neither knows it.
std::string HomeDir();
// The user's configuration folder by the XDG rules; empty when no home folder is known.
std::string ConfigHome();

}  // namespace qlm::plat
