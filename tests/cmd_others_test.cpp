// The first copy's looks outward: another copy of the program answering on one of the usual
// ports, and the clipboard watch offering a copied address (through a stand-in clipboard program).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "qlm/clipboard.h"
#include "qlm/second.h"
#include "support/api_fixture.h"
#include "support/fault_server.h"
#include "support/peers.h"
#include "support/plat_helpers.h"

namespace qlm::testing {
namespace {

using namespace std::chrono_literals;

Resource ping_answer(const std::string& json) {
  Resource r;
  r.body = Body::bytes(json);
  r.content_type = "application/json";
  return r;
}

TEST(WarnAboutOtherCopy, FindsTheFirstCopyThatAnswersAsOne) {
  FaultServer own, foreign, copy, later;
  own.add("/api/ping", ping_answer(R"({"app":"qlm","version":"0.1"})"));
  foreign.add("/api/ping", ping_answer(R"({"app":"other","version":"9"})"));
  copy.add("/api/ping", ping_answer(R"({"app":"qlm","name":"Quillmere","version":"1.0.2"})"));
  later.add("/api/ping", ping_answer(R"({"app":"qlm","version":"2.0"})"));
  int silent = free_port();
  std::vector<std::string> lines;
  std::mutex mu;
  util::Logf logf([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  shell::warnAboutOtherCopy(own.port(), true, logf,
                            {own.port(), silent, foreign.port(), copy.port(), later.port()});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "another copy of QLM (version 1.0.2) is running on port " +
                          std::to_string(copy.port()));
  EXPECT_TRUE(own.requests("/api/ping").empty()) << "its own port was asked";
  EXPECT_TRUE(later.requests("/api/ping").empty()) << "asked on after the other copy was found";

  lines.clear();
  shell::warnAboutOtherCopy(own.port(), true, logf, {own.port(), silent, foreign.port()});
  EXPECT_TRUE(lines.empty());
}

class ClipboardWatch : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    // A stand-in for the X clipboard program that gives the content of a file.
    std::string bin = tmp_.file("bin");
    std::filesystem::create_directories(bin);
    clip_ = tmp_.file("clip.txt");
    write_file(clip_, "http://h.example/before.zip");
    write_file(bin + "/xclip", "#!/bin/sh\ncat '" + clip_ + "'\n");
    chmod((bin + "/xclip").c_str(), 0700);
    env_.unset("WAYLAND_DISPLAY");
    env_.set("DISPLAY", ":99");
    env_.set("PATH", bin + ":/usr/bin:/bin");
    core::Settings s = m->PublicSettings();
    s.clipboard = true;
    s.capture.exts = std::vector<std::string>{"zip"};
    auto r = m->SetSettings(s);
    ASSERT_TRUE(r) << r.error().msg;
  }
  std::vector<std::string> urls() {
    std::vector<std::string> out;
    for (const auto& v : m->Snapshot(0).items) out.push_back(v.url);
    return out;
  }
  bool wait_for_count(size_t n) {
    return wait_until([&] { return urls().size() >= n; }, 5s);
  }
  std::string clip_;
};

TEST_F(ClipboardWatch, OffersCopiedAddressesButNotTheOneAlreadyThere) {
  util::Done done;
  std::jthread watch([&] { shell::watchClipboard(*srv, done, 30ms); });
  // A failed assertion returns early: the watch must still stop, or joining it hangs the test.
  std::shared_ptr<void> stop(nullptr, [&](void*) { done.close(); });
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(urls().empty()) << "the text on the clipboard at the start was offered";

  write_file(clip_, "http://h.example/new.zip");
  ASSERT_TRUE(wait_for_count(1));
  auto list = m->Snapshot(0).items;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].url, "http://h.example/new.zip");
  EXPECT_TRUE(list[0].pending);
  // The watch adds the download and then opens its window, so the test waits for that too.
  ASSERT_TRUE(wait_until([&] { return !windows().empty(); }, 5s)) << "no window was opened";
  auto w = windows();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].address.find(list[0].id), std::string::npos);

  // Copying the address that was there at the start counts now.
  write_file(clip_, "http://h.example/before.zip");
  EXPECT_TRUE(wait_for_count(2));
}

}  // namespace
}  // namespace qlm::testing
