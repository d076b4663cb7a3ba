/*
 * Puts new content in place by way of a synced temporary file, keeps the old content as a backup,
 * and reads that backup when the main file gives nothing. Renames are tried several times because
 * another program may hold a file for a moment. The functions share no state, and the retrying
 * ones sleep on the calling thread, so a caller should not hold a lock that others need.
 */
#include "core/store.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "plat/plat.h"
#include "util/strings.h"

namespace qlm::core {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string parent_of(const std::string& path) {
  return util::path_text(util::to_path(path).parent_path());
}

}  // namespace

Result<> writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode) {
  std::string dir = parent_of(path);
  if (auto r = plat::MakeDirs(dir, 0755); !r) return r;

  std::string tmp = path + ".tmp";
  auto f = plat::File::open(tmp, plat::OpenMode::WriteTruncate, mode);
  if (!f) return std::unexpected(f.error());
  // The sync comes before the renames, so that path does not come to name bytes the disk does not
  // hold yet. A failed write still closes the file before its removal, and its error wins over one
  // from the close.
  Result<> w = f->write_all(bytes);
  if (w) w = f->sync();
  Result<> c = f->close();
  if (!w || !c) {
    (void)plat::RemoveFile(tmp);
    return !w ? w : c;
  }

  // Between the two renames no file is called path; readFileWithBackup then finds the old content
  // under ".bak".
  if (plat::PathExists(path)) {
    (void)plat::RemoveFile(path + ".bak");
    (void)renameRetry(path, path + ".bak");
  }
  auto r = renameRetry(tmp, path);
  if (r) plat::SyncDir(dir);
  return r;
}

Result<std::string> readFileWithBackup(const std::string& path) {
  auto first = plat::ReadFile(path);
  if (!first || first->empty()) {
    auto bak = plat::ReadFile(path + ".bak");
    if (bak && !bak->empty()) return bak;
  }
  // With no usable backup the caller gets the main file's own result: its error, or success with
  // an empty string.
  return first;
}

void moveAside(const std::string& path, const std::string& aside, std::string_view why,
               const util::Logf& logf) {
  if (auto r = renameRetryShort(path, aside); !r) {
    logf("{} does not parse ({}) and cannot be moved aside to {}: {}", path, why, aside,
         r.error().msg);
    return;
  }
  logf("{} does not parse ({}); moved it aside to {} and read its backup", path, why, aside);
}

Result<> renameRetry(const std::string& from, const std::string& to) {
  Result<> last;
  for (int failures = 0; failures < 40; ++failures) {
    last = plat::RenameFile(from, to);
    if (last) return last;
    if (last.error().missing()) return last;
    std::this_thread::sleep_for(25ms + 10ms * failures);
  }
  return last;
}

Result<> removeRetry(const std::string& path) {
  Result<> last;
  for (int failures = 0; failures < 20; ++failures) {
    last = plat::RemoveFile(path);
    if (last || last.error().missing()) return {};
    std::this_thread::sleep_for(25ms + 10ms * failures);
  }
  return last;
}

Result<> renameRetryShort(const std::string& from, const std::string& to) {
  Result<> last;
  for (int attempt = 0; attempt < 4; ++attempt) {
    last = plat::RenameFile(from, to);
    if (last) return last;
    if (last.error().missing()) return last;
    std::this_thread::sleep_for(40ms);
  }
  return last;
}

Result<> moveFile(const std::string& from, const std::string& to) {
  if (from == to) return {};
  if (auto r = plat::MakeDirs(parent_of(to), 0755); !r) return r;
  // Whatever made the rename fail, the copy is tried next; a missing source is then reported by
  // the open below.
  if (renameRetryShort(from, to)) return {};

  auto src = plat::File::open(from, plat::OpenMode::Read);
  if (!src) return std::unexpected(src.error());
  auto dst = plat::File::open(to, plat::OpenMode::WriteExclusive, 0644);
  if (!dst) return std::unexpected(dst.error());

  Result<> copied;
  std::string buf(1 << 20, '\0');
  for (;;) {
    auto n = src->read(buf.data(), buf.size());
    if (!n) {
      copied = std::unexpected(n.error());
      break;
    }
    if (*n == 0) break;
    copied = dst->write_all(std::string_view(buf.data(), *n));
    if (!copied) break;
  }
  (void)src->close();
  // The source is deleted only after the copy was synced and closed without error.
  if (copied) copied = dst->sync();
  Result<> closed = dst->close();
  if (!copied || !closed) {
    (void)plat::RemoveFile(to);
    return !copied ? copied : closed;
  }
  return removeRetry(from);
}

}  // namespace qlm::core
