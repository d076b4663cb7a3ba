// The program's entry: everything happens in the shell's run(), with the arguments as UTF-8.
#include <string>
#include <vector>

#include "qlm/app.h"

#if defined(_WIN32)
#include "plat/plat_windows.h"

// wmain (linked with -municode): Windows hands the arguments over as UTF-16, whatever the
// system's code page.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(qlm::plat::win::from_wide(argv[i]));
  return qlm::shell::run(args);
}
#else
int main(int argc, char** argv) {
  return qlm::shell::run(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
