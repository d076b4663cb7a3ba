#include "core/views.h"

#include "util/json.h"

namespace qlm::core {

using util::put_nonempty;
using util::put_nonzero;
using util::put_true;

void tag_invoke(const bj::value_from_tag&, bj::value& v, const SegView& s) {
  v = bj::object{
      {"start", s.start}, {"end", s.end}, {"recv", s.recv}, {"busy", s.busy}, {"state", s.state}};
}

void tag_invoke(const bj::value_from_tag&, bj::value& v, const View& w) {
  bj::object o;
  o["id"] = w.id;
  o["url"] = w.url;
  put_nonempty(o, "finalUrl", w.finalURL);
  o["kind"] = w.kind;
  o["dir"] = w.dir;
  o["fileName"] = w.fileName;
  o["path"] = w.path;
  o["category"] = w.category;
  put_nonempty(o, "queue", w.queue);
  put_nonzero(o, "qpos", w.qPos);
  o["size"] = w.size;
  o["done"] = w.done;
  o["status"] = w.status;
  put_nonempty(o, "err", w.err);
  put_nonempty(o, "errCode", w.errCode);
  o["resumable"] = w.resumable;
  o["maxConns"] = w.maxConns;
  o["conns"] = w.conns;
  o["speed"] = w.speed;
  o["eta"] = w.eta;
  put_nonempty(o, "referer", w.referer);
  put_nonempty(o, "desc", w.desc);
  put_nonempty(o, "title", w.title);
  put_nonempty(o, "pageUrl", w.pageURL);
  put_nonempty(o, "ctype", w.contentType);
  o["created"] = w.created;
  put_nonzero(o, "lastTry", w.lastTry);
  put_nonzero(o, "finished", w.finished);
  put_nonzero(o, "activeMs", w.activeMs);
  put_nonzero(o, "avgSpeed", w.avgSpeed);
  put_nonzero(o, "limit", w.limit);
  if (w.checksum) o["checksum"] = bj::value_from(*w.checksum);
  put_true(o, "pending", w.pending);
  put_nonzero(o, "retryAt", w.retryAt);
  put_nonempty(o, "user", w.user);
  put_true(o, "hasPass", w.hasPass);
  put_true(o, "openDone", w.openDone);
  if (w.hls) o["hls"] = bj::value_from(*w.hls);
  if (w.yt) o["yt"] = bj::value_from(*w.yt);
  o["exists"] = w.exists;
  o["rev"] = w.rev;
  v = std::move(o);
}

void Stats::load(const std::string&) {}

util::Result<> Stats::save(const std::string&) { return {}; }

void Stats::addBytes(int64_t) {}

void Stats::addFile() {}

}  // namespace qlm::core
