/*
 * Keeps the browser extension that is built into the program unpacked in a folder on disk, and
 * renews the folder of another copy when that holds an older version. The embedded table becomes a
 * sorted tree whose digest is stored in a marker file; a matching marker lets Extract return at
 * once. Otherwise Extract checks that the folder is its own to write, then writes folders, files,
 * the manifest, removes strays, and writes the marker last. That order lets an interrupted pass be
 * noticed and repeated by the next call.
 */
#include "qlm/extension.h"

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include <boost/json.hpp>

#include "plat/plat.h"
#include "qlm/second.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/strings.h"

namespace qlm::shell {

namespace embedded_extension {
// One entry of the embedded table. ExtensionFS keeps views of the data without copying it, so the
// bytes must last as long as the program.
struct File {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};
const File* files(std::size_t* count);
}  // namespace embedded_extension

namespace fs = std::filesystem;

namespace {

// Compared with the version in another copy's manifest. app.cpp has a constant of its own with the
// same text, and changing one does not change the other.
constexpr const char* kVersion = "1.0.3";
// Despite its name the file holds the tree's digest, 16 hex digits and a newline, not a version
// number.
constexpr const char* kMarker = ".qlm-version";
constexpr const char* kManifest = "manifest.json";

// Hashes path, a zero byte and content of each file in path order, so the order of the tree does
// not matter. The zero byte marks where the path ends: without it, path a with content bc would
// feed the same bytes as path ab with content c.
std::string sha256Hex(const ExtTree& tree) {
  std::vector<const ExtFile*> order;
  for (const auto& f : tree) order.push_back(&f);
  std::sort(order.begin(), order.end(),
            [](const ExtFile* a, const ExtFile* b) { return a->path < b->path; });
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  const char zero = 0;
  for (const ExtFile* f : order) {
    EVP_DigestUpdate(ctx, f->path.data(), f->path.size());
    EVP_DigestUpdate(ctx, &zero, 1);
    EVP_DigestUpdate(ctx, f->bytes.data(), f->bytes.size());
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, sum, &len);
  EVP_MD_CTX_free(ctx);
  return util::hex_encode(std::string_view(reinterpret_cast<const char*>(sum), len));
}

// The result points into the tree and is valid only as long as the tree is unchanged.
const ExtFile* findFile(const ExtTree& tree, std::string_view path) {
  for (const auto& f : tree) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

// The folder's path of a tree path, in the system's separators, cleaned.
std::string targetOf(const std::string& folder, const std::string& treePath) {
  // Extract compares these texts with the paths it finds on disk, which go through the same
  // cleaning. If the two forms differed, its own files would be taken for strays and deleted.
  return util::clean_path(
      util::path_text(util::to_path(folder) / util::to_path(treePath).make_preferred()));
}

// symlink_status looks at the entry itself and does not follow it. A missing or unreadable path
// counts as no link.
bool isLink(const std::string& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(util::to_path(path), ec));
}

// Writes one file unless it already holds exactly these bytes: through its ".tmp" sibling and a
// rename, retried once after deleting the target. A link at the target is replaced, never
// written through.
util::Result<> putFile(const std::string& target, std::string_view bytes) {
  // Equal content ends the call without a write, so unchanged files keep their times. A link is
  // not compared, since reading it would show the content of some other file.
  if (!isLink(target)) {
    auto have = plat::ReadFile(target);
    if (have && *have == bytes) return {};
  }
  const std::string tmp = target + ".tmp";
  // Opening a link for writing would truncate the file it points to, so one left under the
  // temporary name is removed first.
  if (isLink(tmp)) (void)plat::RemoveFile(tmp);
  {
    auto f = plat::File::open(tmp, plat::OpenMode::WriteTruncate, 0644);
    if (!f) return std::unexpected(f.error());
    if (auto w = f->write_all(bytes); !w) {
      (void)f->close();
      (void)plat::RemoveFile(tmp);
      return std::unexpected(w.error());
    }
    if (auto c = f->close(); !c) {
      (void)plat::RemoveFile(tmp);
      return std::unexpected(c.error());
    }
  }
  // The usual case ends here. Otherwise the target is deleted and the rename tried once more,
  // which also replaces a target that blocks a rename.
  if (plat::RenameFile(tmp, target)) return {};
  (void)plat::RemoveFile(target);
  auto again = plat::RenameFile(tmp, target);
  if (!again) {
    (void)plat::RemoveFile(tmp);
    return std::unexpected(again.error());
  }
  return {};
}

// Creates a folder of the tree; a link in its place is removed first, so that nothing is
// written outside the extension folder through it.
util::Result<> putFolder(const std::string& path) {
  if (isLink(path)) {
    if (auto r = plat::RemoveFile(path); !r) return r;
  }
  return plat::MakeDirs(path, 0755);
}

// Whether the folder may be written: it is missing or empty, or it holds the marker or a manifest
// with the tree's key. Anything else is a folder of somebody else's.
bool ownedOrFree(const std::string& folder, const ExtTree& tree) {
  std::error_code ec;
  auto st = fs::status(util::to_path(folder), ec);
  if (ec || !fs::exists(st)) return true;
  if (!fs::is_directory(st)) return true;  // making the folder fails and says why
  fs::directory_iterator it(util::to_path(folder), ec);
  if (ec) return true;  // unreadable: writing fails and says why
  if (it == fs::directory_iterator()) return true;
  const std::string marker = util::path_text(util::to_path(folder) / kMarker);
  // Only a regular file counts as the marker; symlink_status keeps a link of that name from
  // passing.
  if (fs::is_regular_file(fs::symlink_status(util::to_path(marker), ec))) return true;
  // The key alone tells; a manifest without a version is still this program's.
  const ExtFile* own = findFile(tree, kManifest);
  auto ownHead = own ? readManifest(own->bytes, false) : std::nullopt;
  if (!ownHead || ownHead->key.empty()) return false;
  const std::string manifest = util::path_text(util::to_path(folder) / kManifest);
  if (isLink(manifest)) return false;
  auto bytes = plat::ReadFile(manifest);
  if (!bytes) return false;
  // Parsed by hand because readManifest refuses a manifest without a version, while here the key
  // has to be enough.
  auto v = util::parse_json(*bytes);
  if (!v || !v->is_object()) return false;
  const auto* k = v->as_object().if_contains("key");
  return k && k->is_string() && std::string_view(k->as_string()) == ownHead->key;
}

}  // namespace

// Built once, on the first call; the initialisation of a local static is thread-safe. Contents are
// views into the embedded table.
const ExtTree& ExtensionFS() {
  static const ExtTree tree = [] {
    ExtTree t;
    size_t n = 0;
    const embedded_extension::File* table = embedded_extension::files(&n);
    for (size_t i = 0; i < n; i++) {
      t.push_back({table[i].name,
                   std::string_view(reinterpret_cast<const char*>(table[i].data), table[i].size)});
    }
    std::sort(t.begin(), t.end(),
              [](const ExtFile& a, const ExtFile& b) { return a.path < b.path; });
    return t;
  }();
  return tree;
}

// Keeps the first 16 of the 64 hex digits, that is 64 bits, enough to tell whether the embedded
// files have changed.
std::string Digest(const ExtTree& tree) { return sha256Hex(tree).substr(0, 16); }

// A key or name that is absent or null stays empty, but a value of another type makes the whole
// manifest invalid, as does a missing or empty version. So version 1.0.3 with a null key is
// accepted and a numeric version 3 is not. The readError flag lets a caller pass on a failed read.
std::optional<ManifestHead> readManifest(std::string_view bytes, bool readError) {
  if (readError) return std::nullopt;
  auto v = util::parse_json(bytes);
  if (!v || !v->is_object()) return std::nullopt;
  ManifestHead head;
  const auto& o = v->as_object();
  for (auto [name, field] : {std::pair{"version", &head.version}, std::pair{"key", &head.key},
                             std::pair{"name", &head.name}}) {
    const auto* x = o.if_contains(name);
    if (x == nullptr || x->is_null()) continue;
    if (!x->is_string()) return std::nullopt;
    *field = std::string(x->as_string());
  }
  if (head.version.empty()) return std::nullopt;
  return head;
}

// Gives a version only when the folder's manifest carries the same key as the tree's own. A
// foreign, missing or unreadable manifest gives nothing, as does a tree manifest without a key.
std::optional<std::string> VersionIn(const std::string& folder, const ExtTree& tree) {
  const ExtFile* own = findFile(tree, kManifest);
  if (own == nullptr) return std::nullopt;
  auto ownHead = readManifest(own->bytes, false);
  if (!ownHead || ownHead->key.empty()) return std::nullopt;
  auto bytes = plat::ReadFile(util::path_text(util::to_path(folder) / kManifest));
  auto head = readManifest(bytes ? std::string_view(*bytes) : std::string_view(), !bytes);
  if (!head || head->key != ownHead->key) return std::nullopt;
  return head->version;
}

util::Result<> Extract(const std::string& folder, const ExtTree& tree) {
  const std::string digest = Digest(tree);
  const std::string marker = util::path_text(util::to_path(folder) / kMarker);
  const std::string manifest = util::path_text(util::to_path(folder) / kManifest);
  // The marker speaks for all files; beyond it only the manifest's existence is checked. A file
  // changed by hand therefore stays as it is while the digest matches, and deleting the marker
  // forces a full pass.
  if (auto m = plat::ReadFile(marker);
      m && util::trim(*m) == digest && plat::PathExists(manifest)) {
    return {};
  }
  if (!ownedOrFree(folder, tree)) {
    return std::unexpected(
        util::errf("", false, "the folder {} holds other files; it is left alone", folder));
  }

  // Folders first (the root, then each folder before what it holds), then the files.
  std::set<std::string> folders;
  // Climbs from each file to the top: icons/a/b.png adds icons/a and then icons. The set drops
  // repeats and sorts parents before children.
  for (const auto& f : tree) {
    fs::path p = util::to_path(f.path).parent_path();
    while (!p.empty()) {
      folders.insert(util::path_text(p.generic_u8string()));
      p = p.parent_path();
    }
  }
  if (auto r = plat::MakeDirs(folder, 0755); !r) return r;
  for (const auto& d : folders) {  // "a" sorts before "a/b"
    if (auto r = putFolder(targetOf(folder, d)); !r) return r;
  }

  std::set<std::string> kept;
  for (const auto& f : tree) {
    if (f.path == kManifest) continue;
    std::string target = targetOf(folder, f.path);
    kept.insert(target);
    if (auto r = putFile(target, f.bytes); !r) return r;
  }
  // The manifest last, so that an interrupted pass still describes the previous content.
  if (const ExtFile* m = findFile(tree, kManifest)) {
    std::string target = targetOf(folder, kManifest);
    kept.insert(target);
    if (auto r = putFile(target, m->bytes); !r) return r;
  }

  // Strays: files (and links) that are not the tree's; folders stay, links are not entered.
  std::error_code ec;
  // Collected first and deleted after the walk, because removing entries under a running directory
  // iterator leaves it open what the iterator sees.
  std::vector<std::string> strays;
  for (fs::recursive_directory_iterator
           it(util::to_path(folder), fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    auto st = it->symlink_status(ec);
    // One entry whose kind cannot be read is passed over instead of ending the walk.
    if (ec) {
      ec.clear();
      continue;
    }
    if (fs::is_directory(st)) continue;
    std::string path = util::clean_path(util::path_text(it->path()));
    // The marker is spared by name, as it is not part of the tree. Temporary files left by an
    // interrupted pass are in neither group and go with the strays.
    if (kept.contains(path) || it->path().filename() == kMarker) continue;
    strays.push_back(path);
  }
  for (const auto& s : strays) (void)plat::RemoveFile(s);

  // Written only once all else is in place, since it claims that the folder matches the tree. A
  // marker cut short does not equal the digest, so the next call does the work again.
  auto f = plat::File::open(marker, plat::OpenMode::WriteTruncate, 0644);
  if (!f) return std::unexpected(f.error());
  if (auto w = f->write_all(digest + "\n"); !w) return w;
  return f->close();
}

// Concerns the extension folder under the default data folder, which belongs to another copy when
// this one runs with a different folder. Whatever does not fit ends the call silently; only an
// attempted renewal is logged.
void refreshOtherExtension(const std::string& ownDir, const util::Logf& logf, const ExtTree& tree) {
  const std::string dataDir = plat::DefaultDataDir();
  if (dataDir.empty() || ownDir.empty()) return;
  std::error_code ec1, ec2;
  fs::path other = fs::absolute(util::to_path(dataDir) / "extension", ec1);
  fs::path own = fs::absolute(util::to_path(ownDir), ec2);
  if (ec1 || ec2) return;
  const std::string otherDir = util::clean_path(util::path_text(other));
  // Letter case is ignored, so a path that differs from the own folder only in case is treated as
  // the same and left alone.
  if (util::equal_fold(util::clean_path(util::path_text(own)), otherDir)) return;
  auto version = VersionIn(otherDir, tree);
  // The same key shows that the folder holds this extension. One that is not older stays
  // untouched, so this copy does not take a newer one back.
  if (!version || !olderVersion(*version, kVersion)) return;
  if (auto r = Extract(otherDir, tree); !r) {
    logf("extension folder of the other copy ({}): {}", otherDir, r.error().msg);
    return;
  }
  logf("the extension folder of another copy of QLM ({}) was brought from {} to {}", otherDir,
       *version, kVersion);
}

}  // namespace qlm::shell
