// qlm-launch: the tool launcher as a program of its own (see plat/launcher_linux.h), installed
// beside qlm. It links nothing but the C library, so that it starts in a moment for every tool.
#include <unistd.h>

#include <cstring>

#include "plat/launcher_linux.h"

int main(int argc, char** argv, char** envp) {
  namespace launcher = qlm::plat::launcher;
  if (argc <= launcher::kArgs || std::strcmp(argv[1], launcher::kMark) != 0) {
    const char msg[] = "qlm-launch runs the tools of Quillmere and is started only by it\n";
    ssize_t n = ::write(2, msg, sizeof msg - 1);
    (void)n;
    return 2;
  }
  launcher::run(argv, envp);
}
