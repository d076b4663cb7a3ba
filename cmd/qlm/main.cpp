// The program's entry: everything happens in the shell's run().
#include <string>
#include <vector>

#include "qlm/app.h"

int main(int argc, char** argv) {
  return qlm::shell::run(std::vector<std::string>(argv + 1, argv + argc));
}
