// The tray menu's content in each language and the actions of its entries, over a real manager
// and control server whose windows are recorded instead of opened.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qlm/tray.h"
#include "support/api_fixture.h"

namespace {

using qlm::shell::onTrayMenu;
using qlm::shell::trayItems;

class Tray : public qlm::testing::ApiFixture {
 protected:
  void setLanguage(const std::string& lang) {
    auto s = m->PublicSettings();
    s.language = lang;
    ASSERT_TRUE(m->SetSettings(s).has_value());
  }
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (const auto& it : trayItems(*m)) out.push_back(it.separator ? "-" : it.title);
    return out;
  }
};

TEST_F(Tray, MenuFollowsTheLanguageAtEveryBuild) {
  struct Case {
    std::string setting, system;
    std::vector<std::string> want;
  };
  const std::vector<std::string> vi = {"Mở Quillmere", "-", "Dừng tất cả", "-", "Thoát"};
  const std::vector<std::string> en = {"Open Quillmere", "-", "Stop all", "-", "Exit"};
  for (const Case& c : std::vector<Case>{{"vi", "en_US.UTF-8", vi},
                                         {"en", "vi_VN.UTF-8", en},
                                         {"", "vi_VN.UTF-8", vi},
                                         {"fr", "vi_VN.UTF-8", vi},
                                         {"", "de_DE.UTF-8", en}}) {
    qlm::testing::ScopedEnv env;
    env.set("LANG", c.system);
    env.set("LC_ALL", "");
    env.set("LC_MESSAGES", "");
    env.set("LANGUAGE", "");
    setLanguage(c.setting);
    EXPECT_EQ(titles(), c.want) << "setting " << c.setting << ", system " << c.system;
  }
  auto items = trayItems(*m);
  EXPECT_EQ(items[0].id, 1);
  EXPECT_EQ(items[2].id, 2);
  EXPECT_EQ(items[4].id, 3);
  for (const auto& it : items) EXPECT_FALSE(it.disabled);
}

TEST_F(Tray, EntriesDoTheirActions) {
  std::atomic<int> quitCalls{0};
  auto quit = [&] { ++quitCalls; };
  onTrayMenu(*m, *srv, quit, 1);
  ASSERT_EQ(windows().size(), 1u);
  EXPECT_NE(windows()[0].address.find("127.0.0.1"), std::string::npos);
  onTrayMenu(*m, *srv, quit, 7);
  onTrayMenu(*m, *srv, quit, 0);
  EXPECT_EQ(windows().size(), 1u);
  EXPECT_EQ(quitCalls.load(), 0);
  onTrayMenu(*m, *srv, quit, 3);
  EXPECT_EQ(quitCalls.load(), 1);
}

TEST_F(Tray, StopAllEndsRunningQueues) {
  auto r = qlm::testing::req("http://127.0.0.1:9/file.bin");
  r.queue = "main";
  r.start = false;
  auto added = m->Add(r);
  ASSERT_TRUE(added.has_value()) << added.error().msg;
  ASSERT_TRUE(m->StartQueue("main").has_value());
  bool running = false;
  for (const auto& q : m->QueueStates()) running |= q.id == "main" && q.running;
  ASSERT_TRUE(running);
  onTrayMenu(*m, *srv, {}, 2);
  for (const auto& q : m->QueueStates()) EXPECT_FALSE(q.running) << q.id;
}

// A stand-in for the platform's tray that behaves as StopTray's contract says: a stop before its
// window exists does nothing, and its loop runs until a stop that came after the window did.
class FakeTray {
 public:
  qlm::util::Result<> run(const qlm::plat::TrayConfig& cfg, const std::function<void()>& before) {
    ++runs;
    if (before) before();  // what happens before the window exists
    {
      std::lock_guard lock(mu_);
      window_ = true;
    }
    std::jthread ready;
    if (cfg.ready) ready = std::jthread(cfg.ready);
    std::unique_lock lock(mu_);
    bool stopped = cv_.wait_for(lock, std::chrono::seconds(5), [&] { return stopped_; });
    window_ = false;
    stopped_ = false;
    if (!stopped) return std::unexpected(qlm::util::plain("the loop ran on"));
    return {};
  }
  void stop() {
    std::lock_guard lock(mu_);
    if (!window_) return;
    stopped_ = true;
    cv_.notify_all();
  }
  std::atomic<int> runs{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool window_ = false;   // guarded by mu_
  bool stopped_ = false;  // guarded by mu_
};

TEST(TrayGate, AQuitBeforeTheTrayWindowExistsEndsTheLoop) {
  // The exit sequence ran before the tray was started: it is not started at all.
  {
    FakeTray tray;
    qlm::shell::TrayGate gate([&](const auto& c) { return tray.run(c, {}); }, [&] { tray.stop(); });
    gate.quitting();
    tray.stop();  // the exit sequence's own StopTray finds no window
    EXPECT_TRUE(gate.run({}).has_value());
    EXPECT_EQ(tray.runs.load(), 0);
  }
  // It ran while the tray was being started, before its window existed: the tray stops itself
  // once ready, and the shell's own Ready still runs.
  {
    FakeTray tray;
    std::atomic<int> ready{0};
    qlm::shell::TrayGate* g = nullptr;
    qlm::shell::TrayGate gate(
        [&](const auto& c) {
          return tray.run(c, [&] {
            g->quitting();
            tray.stop();
          });
        },
        [&] { tray.stop(); });
    g = &gate;
    qlm::plat::TrayConfig cfg;
    cfg.ready = [&] { ++ready; };
    auto r = gate.run(cfg);
    EXPECT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_EQ(ready.load(), 1);
  }
  // Without a quit the tray runs until it is stopped, and may run again afterwards.
  {
    FakeTray tray;
    qlm::shell::TrayGate gate([&](const auto& c) { return tray.run(c, {}); }, [&] { tray.stop(); });
    for (int round = 0; round < 2; ++round) {
      std::jthread stopper([&] {
        for (int i = 0; i < 500 && tray.runs.load() <= round; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        tray.stop();
      });
      EXPECT_TRUE(gate.run({}).has_value());
    }
    EXPECT_EQ(tray.runs.load(), 2);
  }
}

}  // namespace
