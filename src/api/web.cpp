// The pages embedded into the program: the tree the build generates from web/static.
#include <cstddef>

#include "api/server.h"

namespace qlm::api {

namespace embedded {
struct File {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};
const File* files(std::size_t* count);
}  // namespace embedded

std::shared_ptr<const WebFS> EmbeddedWeb() {
  static const std::shared_ptr<const WebFS> tree = [] {
    std::map<std::string, std::string, std::less<>> files;
    size_t n = 0;
    const embedded::File* table = embedded::files(&n);
    for (size_t i = 0; i < n; i++) {
      files.emplace(table[i].name,
                    std::string(reinterpret_cast<const char*>(table[i].data), table[i].size));
    }
    return std::make_shared<const MapFS>(std::move(files));
  }();
  return tree;
}

}  // namespace qlm::api
