// The browser extension that the program carries inside itself: the embedded file tree, its
// digest, the manifest fields the program reads, and the unpacking of the tree into an extension
// folder (the own data folder's at every start, or an older copy's on the default data folder).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/log.h"

namespace qlm::shell {

// One file of an extension tree: its path inside the tree with "/" separators, and its bytes.
struct ExtFile {
  std::string path;
  std::string_view bytes;
};
// A read-only extension tree, sorted by path in byte order.
using ExtTree = std::vector<ExtFile>;

// The extension embedded at build time (extension/files).
const ExtTree& ExtensionFS();

// 16 lower-case hexadecimal digits that identify the tree's content: SHA-256 over each path, a
// zero byte and the file's bytes, in path order.
std::string Digest(const ExtTree& tree = ExtensionFS());

// What the program reads of a manifest.
struct ManifestHead {
  std::string version;
  std::string key;
  std::string name;
};
// The manifest's head when there was no read error, the bytes are a JSON object whose version,
// key and name (when present) are texts, and the version is not empty.
std::optional<ManifestHead> readManifest(std::string_view bytes, bool readError);

// The version of the extension in the folder, only when both the tree's manifest and the folder's
// read and the folder's key equals the tree's (which is not empty).
std::optional<std::string> VersionIn(const std::string& folder,
                                     const ExtTree& tree = ExtensionFS());

// Brings the folder up to the tree: changed files replaced through ".tmp" names, the manifest
// last, strays deleted (folders kept, links never followed), then the marker ".qlm-version".
// A folder that holds anything else than an extension of this program is left untouched.
util::Result<> Extract(const std::string& folder, const ExtTree& tree = ExtensionFS());

// Brings the extension folder of a copy on the default data folder up to this version when it
// holds an older extension of this program; ownDir is this copy's extension folder.
void refreshOtherExtension(const std::string& ownDir, const util::Logf& logf,
                           const ExtTree& tree = ExtensionFS());

}  // namespace qlm::shell
