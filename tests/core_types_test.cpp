#include "core/types.h"

#include <gtest/gtest.h>

#include "util/json.h"

namespace qlm::core {
namespace {

std::string compact(const auto& rec) { return util::to_compact(bj::value_from(rec)); }

TEST(DownloadJson, WritesTheRequiredKeysEvenWhenEmpty) {
  Download d;  // a size not learned yet
  EXPECT_EQ(compact(d),
            R"({"id":"","url":"","kind":"","dir":"","fileName":"","category":"","size":-1,)"
            R"("done":0,"status":"","resumable":0,"created":0})");
}

TEST(DownloadJson, WritesEveryFieldInOrder) {
  Download d;
  d.id = "0123456789ab";
  d.url = "https://example.test/f.zip";
  d.finalURL = "https://cdn.example.test/f.zip";
  d.kind = kind::http;
  d.dir = "/d";
  d.fileName = "f.zip";
  d.nameLocked = true;
  d.dirLocked = true;
  d.category = "compressed";
  d.queue = "main";
  d.qPos = 4;
  d.size = 1000;
  d.done = 500;
  d.status = status::error;
  d.err = "no data received for 45 seconds";
  d.errCode = code::timeout;
  d.resumable = 1;
  d.maxConns = 16;
  d.segments = {{0, 500, 250}, {500, 1000, 750}};
  d.etag = "\"abc\"";
  d.sampleCheck = true;
  d.lastMod = "Wed, 21 Oct 2015 07:28:00 GMT";
  d.contentType = "application/zip";
  d.referer = "https://example.test/";
  d.userAgent = "UA";
  d.headersEnc = "aesgcm:xx";
  d.headers = {{"X-Secret", "never stored"}};
  d.user = "bob";
  d.passEnc = "aesgcm:yy";
  d.desc = "desc";
  d.title = "Title";
  d.pageURL = "https://example.test/page";
  d.created = 1700000000000;
  d.lastTry = 1700000001000;
  d.finished = 1700000002000;
  d.activeMs = 1000;
  d.avgSpeed = 500;
  d.limitBps = 102400;
  d.checksum = Checksum{"sha256", "aa", "bb", true, true};
  d.partPath = "/d/f.zip.qlmpart";
  d.pending = true;
  d.retryAt = 1700000003000;
  d.retries = 2;
  d.wasActive = true;
  d.notBefore = 1700000004000;
  d.openDone = true;
  d.hls = HLSInfo{"v.m3u8", "a.m3u8", "720p", 10, 5, true};
  d.yt = YTInfo{"bv*+ba", "Best", true};
  EXPECT_EQ(compact(d),
            R"({"id":"0123456789ab","url":"https://example.test/f.zip",)"
            R"("finalUrl":"https://cdn.example.test/f.zip","kind":"http","dir":"/d",)"
            R"("fileName":"f.zip","nameLocked":true,"dirLocked":true,"category":"compressed",)"
            R"("queue":"main","qpos":4,"size":1000,"done":500,"status":"error",)"
            R"("err":"no data received for 45 seconds","errCode":"timeout","resumable":1,)"
            R"("maxConns":16,"segs":[{"s":0,"e":500,"p":250},{"s":500,"e":1000,"p":750}],)"
            R"("etag":"\"abc\"","sampleCheck":true,"lastMod":"Wed, 21 Oct 2015 07:28:00 GMT",)"
            R"("ctype":"application/zip","referer":"https://example.test/","ua":"UA",)"
            R"("headersEnc":"aesgcm:xx","user":"bob","passEnc":"aesgcm:yy","desc":"desc",)"
            R"("title":"Title","pageUrl":"https://example.test/page","created":1700000000000,)"
            R"("lastTry":1700000001000,"finished":1700000002000,"activeMs":1000,"avgSpeed":500,)"
            R"("limit":102400,"checksum":{"algo":"sha256","expected":"aa","actual":"bb",)"
            R"("auto":true,"ok":true},"part":"/d/f.zip.qlmpart","pending":true,)"
            R"("retryAt":1700000003000,"retries":2,"wasActive":true,"notBefore":1700000004000,)"
            R"("openDone":true,"hls":{"variant":"v.m3u8","audio":"a.m3u8","label":"720p",)"
            R"("total":10,"doneSeg":5,"toMp4":true},"yt":{"format":"bv*+ba","label":"Best",)"
            R"("audio":true}})");

  // Everything but the in-memory headers reads back.
  Download back;
  ASSERT_TRUE(util::decode_json(compact(d), back));
  EXPECT_TRUE(back.headers.empty());
  back.headers = d.headers;
  EXPECT_EQ(back, d);
}

TEST(DownloadJson, SmallRecordsOmitTheirEmptyKeys) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {compact(Checksum{"md5", "", "", false, false}), R"({"algo":"md5","expected":""})"},
      {compact(HLSInfo{}), "{}"},
      {compact(YTInfo{}), "{}"},
      {compact(Segment{0, 0, 0}), R"({"s":0,"e":0,"p":0})"},
      {compact(Event{event::added, "abc", "f.zip", "", "", "", ""}),
       R"({"type":"added","id":"abc","name":"f.zip"})"},
      {compact(Event{event::queueDone, "", "Main queue", "", "main", "exit", ""}),
       R"({"type":"queueDone","name":"Main queue","queue":"main","action":"exit"})"},
      {compact(Event{event::failed, "abc", "", "", "", "", "boom"}),
       R"({"type":"failed","id":"abc","error":"boom"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(DownloadJson, ReadingKeepsDefaultsForMissingKeysAndRefusesWrongTypes) {
  Download d;
  ASSERT_TRUE(util::decode_json(R"({"id":"a","segs":null,"checksum":null,"unknown":[1]})", d));
  EXPECT_EQ(d.id, "a");
  EXPECT_EQ(d.size, -1);
  EXPECT_FALSE(d.checksum);
  EXPECT_TRUE(d.segments.empty());

  const char* bad[] = {R"({"size":"10"})", R"({"segs":{}})", R"({"checksum":"x"})",
                       R"({"nameLocked":"yes"})", R"({"segs":[{"s":"0"}]})"};
  for (const char* text : bad) {
    Download b;
    EXPECT_FALSE(util::decode_json(text, b)) << text;
  }
}

TEST(Requests, PatchTellsAbsentAndNullFromValues) {
  Patch p;
  ASSERT_TRUE(util::decode_json(R"({"url":"u","desc":null,"limit":0,"openDone":false})", p));
  EXPECT_EQ(p.url, "u");
  EXPECT_FALSE(p.desc);
  EXPECT_EQ(p.limit, 0);
  EXPECT_EQ(p.openDone, false);
  EXPECT_FALSE(p.queue);
  EXPECT_FALSE(p.maxConns);
}

TEST(Requests, AddAndConfirmReadTheirKeys) {
  AddRequest a;
  ASSERT_TRUE(util::decode_json(
      R"({"url":" http://h/f ","headers":{"X-A":"1"},"maxConns":4,"start":true,)"
      R"("pageUrl":"p","audioUrl":"au","sizeHint":12,"audioOnly":true,"openDone":true})",
      a));
  EXPECT_EQ(a.url, " http://h/f ");
  EXPECT_EQ(a.headers.at("X-A"), "1");
  EXPECT_EQ(a.maxConns, 4);
  EXPECT_TRUE(a.start);
  EXPECT_EQ(a.pageURL, "p");
  EXPECT_EQ(a.audioURL, "au");
  EXPECT_EQ(a.sizeHint, 12);
  EXPECT_TRUE(a.audioOnly);
  EXPECT_TRUE(a.openDone);
  AddRequest bad;
  EXPECT_FALSE(util::decode_json(R"({"headers":{"X-A":1}})", bad));

  ConfirmRequest c;
  ASSERT_TRUE(util::decode_json(R"({"dir":"d","later":true,"audioUrl":"x"})", c));
  EXPECT_EQ(c.dir, "d");
  EXPECT_TRUE(c.later);
  EXPECT_EQ(c.audioURL, "x");
}

TEST(Statuses, OnlyRunningStatusesAreActive) {
  for (const auto& s : {status::connecting, status::downloading, status::finishing}) {
    EXPECT_TRUE(Active(s)) << s;
  }
  for (const auto& s :
       {status::queued, status::paused, status::completed, status::error, std::string()}) {
    EXPECT_FALSE(Active(s)) << s;
  }
}

TEST(Errors, CodeSurvivesWrappingButNotPlainWrapping) {
  Error inner = errf(code::disk, true, "write {}: {}", "/d/f.qlmpart", "input/output error");
  Error outer = util::wrap("finishing f.zip", inner);
  EXPECT_EQ(ErrorCode(outer), "disk");
  EXPECT_TRUE(outer.fatal);
  EXPECT_EQ(outer.msg, "finishing f.zip: write /d/f.qlmpart: input/output error");
  EXPECT_EQ(ErrorCode(util::wrap_plain("x", inner)), "");
  EXPECT_EQ(ErrorCode(util::plain("plain")), "");
  EXPECT_EQ(AllErrorCodes().size(), 25u);
}

}  // namespace
}  // namespace qlm::core
