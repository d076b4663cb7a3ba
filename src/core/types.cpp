/*
 * Converts the shared records to and from JSON, and answers two small questions about statuses and
 * error codes. Boost.JSON finds the tag_invoke writers by argument-dependent lookup when
 * value_from is called, so writing a Download also runs the writers of its nested parts. The read
 * functions go the other way, copying keys into a record the caller already holds. Writer and
 * reader share nothing but the key text, so a key renamed on one side is silently lost on the
 * other. Because some writers leave out default values and an absent key changes nothing on
 * reading, a stored record must be read into a freshly constructed one.
 */
#include "core/types.h"

namespace qlm::core {

using util::field;
using util::put_nonempty;
using util::put_nonzero;
using util::put_true;

// Matches the exact, case-sensitive text. Paused, queued, completed and error give false, as does
// unknown text or the empty status of a new Download.
bool Active(std::string_view s) {
  return s == status::connecting || s == status::downloading || s == status::finishing;
}

// The list is built on the first call, which C++ makes thread-safe, and the returned reference
// stays valid until static destruction. Nothing ties it to the constants in namespace code: a new
// code must be added here by hand, at the place that matches the web pages' table.
const std::vector<std::string>& AllErrorCodes() {
  static const std::vector<std::string> all = {
      code::url,        code::auth,     code::gone, code::changed,  code::overlimit,
      code::http,       code::proto,    code::tls,  code::timeout,  code::dns,
      code::network,    code::canceled, code::disk, code::nospace,  code::folder,
      code::checksum,   code::internal, code::drm,  code::live,     code::tool,
      code::needffmpeg, code::format,   code::site, code::botcheck, code::geo};
  return all;
}

// ---- Writers -----------------------------------------------------------------------------------

void tag_invoke(const bj::value_from_tag&, bj::value& v, const Segment& s) {
  // All three numbers are written even when zero, since 0 is an ordinary offset. For example, s 0,
  // e 100, p 40 becomes {"s":0,"e":100,"p":40}: 40 of 100 bytes are held.
  v = bj::object{{"s", s.s}, {"e", s.e}, {"p", s.p}};
}

void tag_invoke(const bj::value_from_tag&, bj::value& v, const Checksum& c) {
  bj::object o;
  o["algo"] = c.algo;
  o["expected"] = c.expected;
  put_nonempty(o, "actual", c.actual);
  // The member is called isAuto because auto is a C++ keyword; the JSON key has no such limit.
  put_true(o, "auto", c.isAuto);
  put_true(o, "ok", c.ok);
  v = std::move(o);
}

void tag_invoke(const bj::value_from_tag&, bj::value& v, const HLSInfo& h) {
  bj::object o;
  put_nonempty(o, "variant", h.variant);
  put_nonempty(o, "audio", h.audio);
  put_nonempty(o, "label", h.label);
  // A zero count is left out, which loses nothing for a fresh HLSInfo, where both counts start at
  // 0. Read over a record whose total is 12, the missing key would leave 12 in place.
  put_nonzero(o, "total", h.total);
  put_nonzero(o, "doneSeg", h.doneSeg);
  put_true(o, "toMp4", h.toMp4);
  v = std::move(o);
}

void tag_invoke(const bj::value_from_tag&, bj::value& v, const YTInfo& y) {
  bj::object o;
  put_nonempty(o, "format", y.format);
  put_nonempty(o, "label", y.label);
  put_true(o, "audio", y.audio);
  v = std::move(o);
}

// The plain headers map is deliberately not written; only headersEnc is. Since the defaulted
// comparison includes headers, a Download that has some will not equal its reloaded self.
void tag_invoke(const bj::value_from_tag&, bj::value& v, const Download& d) {
  bj::object o;
  o["id"] = d.id;
  o["url"] = d.url;
  put_nonempty(o, "finalUrl", d.finalURL);
  o["kind"] = d.kind;
  o["dir"] = d.dir;
  o["fileName"] = d.fileName;
  put_true(o, "nameLocked", d.nameLocked);
  put_true(o, "dirLocked", d.dirLocked);
  o["category"] = d.category;
  put_nonempty(o, "queue", d.queue);
  put_nonzero(o, "qpos", d.qPos);
  // Written unconditionally because its default is -1, not 0. If a size of 0 were left out,
  // reading into a fresh record would turn it into -1.
  o["size"] = d.size;
  o["done"] = d.done;
  o["status"] = d.status;
  put_nonempty(o, "err", d.err);
  put_nonempty(o, "errCode", d.errCode);
  o["resumable"] = d.resumable;
  put_nonzero(o, "maxConns", d.maxConns);
  // value_from turns the vector into an array by calling the Segment writer for each element; an
  // empty vector leaves the key out.
  if (!d.segments.empty()) o["segs"] = bj::value_from(d.segments);
  put_nonempty(o, "etag", d.etag);
  put_true(o, "sampleCheck", d.sampleCheck);
  put_nonempty(o, "lastMod", d.lastMod);
  put_nonempty(o, "ctype", d.contentType);
  put_nonempty(o, "referer", d.referer);
  put_nonempty(o, "ua", d.userAgent);
  put_nonempty(o, "headersEnc", d.headersEnc);
  put_nonempty(o, "user", d.user);
  put_nonempty(o, "passEnc", d.passEnc);
  put_nonempty(o, "desc", d.desc);
  put_nonempty(o, "title", d.title);
  put_nonempty(o, "pageUrl", d.pageURL);
  o["created"] = d.created;
  put_nonzero(o, "lastTry", d.lastTry);
  put_nonzero(o, "finished", d.finished);
  put_nonzero(o, "activeMs", d.activeMs);
  put_nonzero(o, "avgSpeed", d.avgSpeed);
  put_nonzero(o, "limit", d.limitBps);
  // The optional parts are tested for presence, not content: a YTInfo with only default values
  // still produces the key "yt".
  if (d.checksum) o["checksum"] = bj::value_from(*d.checksum);
  put_nonempty(o, "part", d.partPath);
  put_true(o, "pending", d.pending);
  put_nonzero(o, "retryAt", d.retryAt);
  put_nonzero(o, "retries", d.retries);
  put_true(o, "wasActive", d.wasActive);
  put_nonzero(o, "notBefore", d.notBefore);
  put_true(o, "openDone", d.openDone);
  if (d.hls) o["hls"] = bj::value_from(*d.hls);
  if (d.yt) o["yt"] = bj::value_from(*d.yt);
  v = std::move(o);
}

// Events only go out, so there is no matching reader.
void tag_invoke(const bj::value_from_tag&, bj::value& v, const Event& e) {
  bj::object o;
  o["type"] = e.type;
  put_nonempty(o, "id", e.id);
  put_nonempty(o, "name", e.name);
  put_nonempty(o, "path", e.path);
  put_nonempty(o, "queue", e.queue);
  put_nonempty(o, "action", e.action);
  put_nonempty(o, "error", e.error);
  v = std::move(o);
}

// ---- Readers -----------------------------------------------------------------------------------

void read(const bj::value& v, Segment& s) {
  const bj::object* o = util::record_of(v);
  // Without an object to read from, the function returns early and the record keeps its values;
  // the other readers do the same.
  if (!o) return;
  field(*o, "s", s.s);
  field(*o, "e", s.e);
  field(*o, "p", s.p);
}

void read(const bj::value& v, Checksum& c) {
  const bj::object* o = util::record_of(v);
  if (!o) return;
  field(*o, "algo", c.algo);
  field(*o, "expected", c.expected);
  field(*o, "actual", c.actual);
  field(*o, "auto", c.isAuto);
  field(*o, "ok", c.ok);
}

void read(const bj::value& v, HLSInfo& h) {
  const bj::object* o = util::record_of(v);
  if (!o) return;
  field(*o, "variant", h.variant);
  field(*o, "audio", h.audio);
  field(*o, "label", h.label);
  field(*o, "total", h.total);
  field(*o, "doneSeg", h.doneSeg);
  field(*o, "toMp4", h.toMp4);
}

void read(const bj::value& v, YTInfo& y) {
  const bj::object* o = util::record_of(v);
  if (!o) return;
  field(*o, "format", y.format);
  field(*o, "label", y.label);
  field(*o, "audio", y.audio);
}

// Fields are assigned one after another, so a DecodeError partway leaves the earlier ones already
// changed. Decode into a temporary if the old record must survive bad input.
void read(const bj::value& v, Download& d) {
  const bj::object* o = util::record_of(v);
  if (!o) return;
  field(*o, "id", d.id);
  field(*o, "url", d.url);
  field(*o, "finalUrl", d.finalURL);
  field(*o, "kind", d.kind);
  field(*o, "dir", d.dir);
  field(*o, "fileName", d.fileName);
  field(*o, "nameLocked", d.nameLocked);
  field(*o, "dirLocked", d.dirLocked);
  field(*o, "category", d.category);
  field(*o, "queue", d.queue);
  field(*o, "qpos", d.qPos);
  field(*o, "size", d.size);
  field(*o, "done", d.done);
  field(*o, "status", d.status);
  field(*o, "err", d.err);
  field(*o, "errCode", d.errCode);
  field(*o, "resumable", d.resumable);
  field(*o, "maxConns", d.maxConns);
  field(*o, "segs", d.segments);
  field(*o, "etag", d.etag);
  field(*o, "sampleCheck", d.sampleCheck);
  field(*o, "lastMod", d.lastMod);
  field(*o, "ctype", d.contentType);
  field(*o, "referer", d.referer);
  // The stored key is the short "ua", while AddRequest takes the same setting as "userAgent"; the
  // two forms are not interchangeable.
  field(*o, "ua", d.userAgent);
  field(*o, "headersEnc", d.headersEnc);
  field(*o, "user", d.user);
  field(*o, "passEnc", d.passEnc);
  field(*o, "desc", d.desc);
  field(*o, "title", d.title);
  field(*o, "pageUrl", d.pageURL);
  field(*o, "created", d.created);
  field(*o, "lastTry", d.lastTry);
  field(*o, "finished", d.finished);
  field(*o, "activeMs", d.activeMs);
  field(*o, "avgSpeed", d.avgSpeed);
  field(*o, "limit", d.limitBps);
  // Here the key holds a Checksum record, whereas in AddRequest and Patch "checksum" is plain
  // text.
  field(*o, "checksum", d.checksum);
  field(*o, "part", d.partPath);
  field(*o, "pending", d.pending);
  field(*o, "retryAt", d.retryAt);
  field(*o, "retries", d.retries);
  field(*o, "wasActive", d.wasActive);
  field(*o, "notBefore", d.notBefore);
  field(*o, "openDone", d.openDone);
  field(*o, "hls", d.hls);
  field(*o, "yt", d.yt);
}

// The cookie, headers and password arrive here in plain form. This type has a reader but no
// writer, unlike Download, whose JSON has only the headersEnc and passEnc keys for them.
void read(const bj::value& v, AddRequest& r) {
  const bj::object* o = util::record_of(v);
  if (!o) return;
  field(*o, "url", r.url);
  field(*o, "dir", r.dir);
  field(*o, "fileName", r.fileName);
  field(*o, "category", r.category);
  field(*o, "queue", r.queue);
  field(*o, "desc", r.desc);
  field(*o, "referer", r.referer);
  field(*o, "userAgent", r.userAgent);
  field(*o, "cookie", r.cookie);
  field(*o, "headers", r.headers);
  field(*o, "user", r.user);
  field(*o, "pass", r.pass);
  field(*o, "maxConns", r.maxConns);
  field(*o, "checksum", r.checksum);
  field(*o, "start", r.start);
  field(*o, "pending", r.pending);
  field(*o, "kind", r.kind);
  field(*o, "title", r.title);
  field(*o, "pageUrl", r.pageURL);
  field(*o, "variant", r.variant);
  field(*o, "audioUrl", r.audioURL);
  field(*o, "label", r.label);
  field(*o, "format", r.format);
  field(*o, "audioOnly", r.audioOnly);
  field(*o, "sizeHint", r.sizeHint);
  field(*o, "mimeHint", r.mimeHint);
  field(*o, "openDone", r.openDone);
}

void read(const bj::value& v, ConfirmRequest& r) {
  const bj::object* o = util::record_of(v);
  if (!o) return;
  field(*o, "dir", r.dir);
  field(*o, "fileName", r.fileName);
  field(*o, "category", r.category);
  field(*o, "queue", r.queue);
  field(*o, "desc", r.desc);
  field(*o, "later", r.later);
  field(*o, "variant", r.variant);
  field(*o, "audioUrl", r.audioURL);
  field(*o, "label", r.label);
}

// The members are optionals so that a key left out can be told from a real value such as 0 or
// false. Pass a fresh Patch: one that is reused would keep edits from the previous input.
void read(const bj::value& v, Patch& p) {
  const bj::object* o = util::record_of(v);
  if (!o) return;
  field(*o, "url", p.url);
  field(*o, "desc", p.desc);
  field(*o, "queue", p.queue);
  field(*o, "limit", p.limit);
  field(*o, "maxConns", p.maxConns);
  field(*o, "user", p.user);
  field(*o, "pass", p.pass);
  field(*o, "referer", p.referer);
  field(*o, "checksum", p.checksum);
  field(*o, "openDone", p.openDone);
  field(*o, "dir", p.dir);
  field(*o, "fileName", p.fileName);
}

}  // namespace qlm::core
