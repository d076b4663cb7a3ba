// Moving, confirming and editing one download: relocating its files (part file and working
// folder, or the finished file), the add dialog's answer to a pending download, and edits from
// the pages.
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/filename.h"
#include "core/manager.h"
#include "core/store.h"
#include "plat/plat.h"
#include "util/strings.h"
#include "util/url.h"

namespace qlm::core {

namespace fs = std::filesystem;

namespace {

bool present(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(util::to_path(path), ec));
}

bool isFolder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(util::to_path(path), ec));
}

util::Error fsError(const std::string& what, const std::string& path, const std::error_code& ec) {
  util::Error e = util::plain(fmt::format("{} {}: {}", what, path, ec.message()));
  e.sys = ec;
  return e;
}

// Copies a folder tree into a new folder; every file is flushed before it counts as copied.
// The target must not exist yet, so that nothing of another download is ever mixed in.
Result<> copyTree(const std::string& from, const std::string& to) {
  if (present(to)) return std::unexpected(util::plain(fmt::format("{} already exists", to)));
  if (auto r = plat::MakeDirs(to, 0755); !r) return r;
  std::error_code ec;
  fs::recursive_directory_iterator walk(util::to_path(from), ec), end;
  if (ec) return std::unexpected(fsError("read", from, ec));
  for (; walk != end; walk.increment(ec)) {
    if (ec) return std::unexpected(fsError("read", from, ec));
    const fs::path& src = walk->path();
    std::string rel = util::path_text(src.lexically_relative(util::to_path(from)));
    std::string dst = util::join_path(to, rel);
    auto st = walk->symlink_status(ec);
    if (ec) return std::unexpected(fsError("read", util::path_text(src), ec));
    if (fs::is_directory(st)) {
      if (auto r = plat::MakeDirs(dst, 0755); !r) return r;
      continue;
    }
    if (!fs::is_regular_file(st)) continue;
    auto in = plat::File::open(util::path_text(src), plat::OpenMode::Read);
    if (!in) return std::unexpected(in.error());
    auto out = plat::File::open(dst, plat::OpenMode::WriteExclusive, 0644);
    if (!out) return std::unexpected(out.error());
    std::string buf(1 << 20, '\0');
    Result<> copied;
    for (;;) {
      auto n = in->read(buf.data(), buf.size());
      if (!n) {
        copied = std::unexpected(n.error());
        break;
      }
      if (*n == 0) break;
      copied = out->write_all(std::string_view(buf.data(), *n));
      if (!copied) break;
    }
    (void)in->close();
    if (copied) copied = out->sync();
    Result<> closed = out->close();
    if (!copied) return copied;
    if (!closed) return closed;
  }
  return {};
}

// Gives a working folder its new place: one rename, else a copy of the whole tree and then the
// old tree deleted. A failed copy leaves the old tree whole and no partial copy behind.
Result<> moveTree(const std::string& from, const std::string& to) {
  if (present(to)) return std::unexpected(util::plain(fmt::format("{} already exists", to)));
  if (auto r = plat::MakeDirs(util::path_text(util::to_path(to).parent_path()), 0755); !r) return r;
  std::error_code ec;
  fs::rename(util::to_path(from), util::to_path(to), ec);
  if (!ec) return {};
  if (auto r = copyTree(from, to); !r) {
    std::error_code ignore;
    fs::remove_all(util::to_path(to), ignore);
    return r;
  }
  fs::remove_all(util::to_path(from), ec);
  if (ec) {
    // The copy is complete and in use from now on; what could not be deleted is retried once
    // the holder lets go.
    std::error_code again;
    fs::remove_all(util::to_path(from), again);
  }
  return {};
}

}  // namespace

// ---- Relocating ------------------------------------------------------------------------------

Result<> Manager::relocate(const std::shared_ptr<Item>& it, const std::string& wantDir,
                           const std::string& wantName) {
  std::string oldDir, oldName, oldPart, newDir, newName, newPart;
  bool completed = false;
  bool shared = false;
  {
    std::lock_guard lock(mu);
    Download& d = it->d;
    oldDir = d.dir;
    oldName = d.fileName;
    oldPart = d.partPath;
    completed = d.status == status::completed;
    newName = SanitizeFileName(wantName.empty() ? oldName : wantName);
    newDir = wantDir.empty() ? oldDir : wantDir;
    if (samePath(util::join_path(newDir, newName), util::join_path(oldDir, oldName)) &&
        newName == oldName) {
      return {};
    }
    // A finished file that another download of the list also names is not this one's to take
    // away.
    shared = completed && anotherOwnsPathLocked(util::join_path(oldDir, oldName), d.id);
    d.dir = newDir;
    d.fileName = newName;
    d.fileName = uniqueNameLocked(newDir, newName, d.id);
    newName = d.fileName;
    newPart = util::join_path(newDir, newName + ".qlmpart");
    // The new path is this download's while the file moves; the old one is free.
    reindexLocked(*it);
  }

  Result<> moved;
  if (shared) {
    moved = std::unexpected(util::plain("another download uses this file"));
  } else {
    moved = plat::MakeDirs(newDir, 0755);
  }
  if (moved) {
    if (completed) {
      std::string from = util::join_path(oldDir, oldName);
      if (present(from)) moved = moveFile(from, util::join_path(newDir, newName));
    } else {
      bool partMoved = false;
      if (!oldPart.empty() && present(oldPart) && !isFolder(oldPart)) {
        moved = moveFile(oldPart, newPart);
        partMoved = static_cast<bool>(moved);
      }
      // Stream downloads keep all their work in this folder and may have no part file at all.
      if (moved && !oldPart.empty() && isFolder(oldPart + ".d")) {
        moved = moveTree(oldPart + ".d", newPart + ".d");
        if (!moved && partMoved) {
          if (auto back = moveFile(newPart, oldPart); !back) {
            logf("move {} back to {}: {}", newPart, oldPart, back.error().msg);
          }
        }
      }
    }
  }

  {
    std::lock_guard lock(mu);
    Download& d = it->d;
    if (!moved) {
      d.dir = oldDir;
      d.fileName = oldName;
    } else {
      d.nameLocked = true;
      d.dirLocked = true;
      if (!completed) d.partPath = newPart;
      if (!cfg_.settings.CategoryByID(d.category)) {
        d.category = cfg_.settings.CategoryFor(d.fileName).id;
      }
    }
    bumpLocked(*it);
  }
  dirty();
  if (!moved) return std::unexpected(util::wrap("cannot move the file", moved.error()));
  return {};
}

// ---- Confirming a pending download ------------------------------------------------------------

Result<> Manager::Confirm(const std::string& id, const ConfirmRequest& req) {
  auto it = get(id);
  if (!it) return std::unexpected(ErrNotFound());
  std::lock_guard op(it->opMu);

  std::string wantDir, wantName;
  bool move = false, streamChange = false, wasCompleted = false;
  {
    std::unique_lock lock(mu);
    wantDir = absDirLocked(req.dir);
    if (!wantDir.empty() && !samePath(wantDir, it->d.dir)) {
      lock.unlock();
      if (auto r = usableDir(wantDir); !r) return r;
      lock.lock();
    }
    Download& d = it->d;
    wantName = util::trim(req.fileName);
    if (!wantName.empty()) wantName = SanitizeFileName(wantName);
    if (const Category* c = cfg_.settings.CategoryByID(req.category)) {
      d.category = c->id;
      if (wantDir.empty() && !samePath(c->dir, d.dir)) wantDir = c->dir;
    }
    move = (!wantDir.empty() && !samePath(wantDir, d.dir)) ||
           (!wantName.empty() && wantName != d.fileName);
    if (d.hls && !req.variant.empty() && req.variant != d.hls->variant) {
      streamChange = true;
      d.hls->variant = req.variant;
      d.hls->audio = req.audioURL;
      d.hls->label = req.label;
    }
    d.desc = req.desc;
    d.pending = false;
    std::string queue = util::trim(req.queue);
    if (cfg_.settings.Queue(queue)) d.queue = queue;
    if (req.later && d.queue.empty()) d.queue = "main";
    if (!d.queue.empty() && d.qPos == 0) d.qPos = nextQPosLocked();
    wasCompleted = d.status == status::completed;
    bumpLocked(*it);
  }

  if (move || streamChange || (req.later && !wasCompleted)) stopAndWait(it, "internal");

  if (streamChange && !wasCompleted) {
    Download copy;
    {
      std::lock_guard lock(mu);
      Download& d = it->d;
      d.segments.clear();
      d.done = 0;
      d.size = -1;
      d.hls->total = 0;
      d.hls->doneSeg = 0;
      bumpLocked(*it);
      copy = d;
    }
    cleanupJobFiles(copy);
  }

  std::optional<util::Error> failure;
  if (move) {
    if (auto r = relocate(it, wantDir, wantName); !r) failure = r.error();
  }
  // A finished file of the old variant is not the download the user chose now: it is fetched
  // again, and its old file is the one path the new run may replace.
  if (streamChange && wasCompleted) {
    (void)restartHeld(it, false);
    wasCompleted = false;
  }

  bool completed = false, running = false;
  Event added, done;
  {
    std::lock_guard lock(mu);
    Download& d = it->d;
    completed = d.status == status::completed;
    if (req.later && !completed) {
      d.status = status::queued;
      d.retryAt = 0;
      bumpLocked(*it);
    }
    running = it->run != nullptr;
    added.type = event::added;
    added.id = d.id;
    added.name = d.fileName;
    done.type = event::completed;
    done.id = d.id;
    done.name = d.fileName;
    done.path = util::join_path(d.dir, d.fileName);
  }
  if (!req.later && !completed && !running) {
    if (auto r = startItem(it, StartReason::ByHand); !r && !failure) failure = r.error();
  }
  dirty();
  emit(added);
  if (completed) emit(done);
  queuePassSoon();
  if (failure) return std::unexpected(*failure);
  return {};
}

// ---- Editing ---------------------------------------------------------------------------------

Result<> Manager::Update(const std::string& id, const Patch& p) {
  auto it = get(id);
  if (!it) return std::unexpected(ErrNotFound());
  std::lock_guard op(it->opMu);

  std::string url, newKind;
  if (p.url) {
    url = util::trim(*p.url);
    auto u = util::parse_url(url);
    std::string scheme = u && u->has_scheme() ? util::to_lower(u->scheme()) : std::string();
    bool ok = u && (scheme == "http" || scheme == "https" || scheme == "ftp") &&
              u->has_authority() && !util::url_hostname(*u).empty();
    if (!ok) return std::unexpected(util::plain("the address is not valid"));
    std::string current = copyOf(*it).kind;
    // The engine follows the address: a plain file changes between HTTP and FTP with it, while
    // stream and video downloads exist only over HTTP.
    if (current == kind::http || current == kind::ftp) {
      newKind = scheme == "ftp" ? kind::ftp : kind::http;
    } else if (scheme == "ftp") {
      return std::unexpected(util::plain("the address is not valid"));
    }
  }

  bool stopped = false;
  if (p.url || p.dir || p.fileName || p.user || p.pass || p.referer) {
    stopped = stopAndWait(it, "internal");
  }

  std::string wantDir, wantName;
  {
    std::lock_guard lock(mu);
    Download& d = it->d;
    if (p.url) {
      d.url = url;
      if (!newKind.empty()) d.kind = newKind;
      d.finalURL.clear();
      d.etag.clear();
      d.lastMod.clear();
      d.sampleCheck = true;
      d.err.clear();
      d.errCode.clear();
      d.retryAt = 0;
      d.retries = 0;
      if (d.status == status::error) d.status = status::paused;
    }
    if (p.desc) d.desc = *p.desc;
    if (p.queue) {
      std::string q = util::trim(*p.queue);
      if ((q.empty() || cfg_.settings.Queue(q)) && q != d.queue) {
        d.queue = q;
        d.qPos = q.empty() ? 0 : nextQPosLocked();
        if (q.empty() && d.status == status::queued) d.status = status::paused;
      }
    }
    if (p.limit) {
      int64_t limit = std::max<int64_t>(0, *p.limit);
      d.limitBps = limit;
      it->limiter.SetRate(static_cast<double>(limit));
    }
    if (p.maxConns) d.maxConns = std::clamp<int64_t>(*p.maxConns, 0, 32);
    if (p.user) d.user = *p.user;
    if (p.pass) {
      it->pass = *p.pass;
      d.passEnc = plat::Protect(*p.pass);
    }
    if (p.referer) d.referer = util::trim(*p.referer);
    if (p.checksum) d.checksum = parseChecksum(*p.checksum);
    if (p.openDone) d.openDone = *p.openDone;
    if (p.dir) wantDir = absDirLocked(*p.dir);
    if (p.fileName) wantName = util::trim(*p.fileName);
    bumpLocked(*it);
  }

  std::optional<util::Error> failure;
  if (!wantDir.empty() || !wantName.empty()) {
    if (auto r = relocate(it, wantDir, wantName); !r) failure = r.error();
  }
  if (stopped) {
    if (auto r = startItem(it, StartReason::ByHand); !r && !failure) failure = r.error();
  }
  dirty();
  queuePassSoon();
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace qlm::core
