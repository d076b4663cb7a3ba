#include "util/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace qlm::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Context, CancelWakesAWaiterAtOnce) {
  Context ctx;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto t0 = Clock::now();
  EXPECT_FALSE(ctx.wait_for(30s));
  EXPECT_LT(Clock::now() - t0, 10s);
  EXPECT_TRUE(ctx.stopped());
  EXPECT_EQ(ctx.err().code, "canceled");
  EXPECT_EQ(ctx.err().msg, "canceled");
  EXPECT_FALSE(ctx.err().fatal);
}

TEST(Context, ParentEndsChildrenButNotTheReverse) {
  Context root;
  Context child = root.child();
  Context grandchild = child.child();
  Context sibling = root.child();
  child.cancel();
  EXPECT_TRUE(child.stopped());
  EXPECT_TRUE(grandchild.stopped());
  EXPECT_FALSE(root.stopped());
  EXPECT_FALSE(sibling.stopped());
  root.cancel();
  EXPECT_TRUE(sibling.stopped());
  // A child made from an ended context starts ended.
  EXPECT_TRUE(root.child().stopped());
}

TEST(Context, DeadlineEndsWaitsAndIsInherited) {
  Context root;
  Context timed = root.with_timeout(50ms);
  Context inner = timed.with_timeout(1h);  // the parent's sooner deadline wins
  auto t0 = Clock::now();
  EXPECT_FALSE(inner.wait_for(30s));
  EXPECT_LT(Clock::now() - t0, 10s);
  EXPECT_TRUE(inner.stopped());
  EXPECT_TRUE(inner.deadline_exceeded());
  EXPECT_FALSE(root.stopped());
  EXPECT_TRUE(root.wait_for(1ms));  // a full wait on a live context
}

TEST(Context, HooksRunOnceOnTheCancellingThread) {
  Context root;
  Context child = root.child();
  std::atomic<int> ran{0}, removedRan{0};
  std::thread::id ranOn;
  auto h = child.on_cancel([&] {
    ++ran;
    ranOn = std::this_thread::get_id();
  });
  auto removed = child.on_cancel([&] { ++removedRan; });
  removed.reset();
  std::thread::id canceller;
  std::jthread t([&] {
    canceller = std::this_thread::get_id();
    root.cancel();
    root.cancel();
    child.cancel();
  });
  t.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(ranOn, canceller);
  EXPECT_EQ(removedRan.load(), 0);
  // On an ended context the function runs at once, here.
  int late = 0;
  auto after = child.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, RemovingARunningHookWaitsForItsEnd) {
  Context ctx;
  std::atomic<bool> started{false}, finished{false};
  auto h = ctx.on_cancel([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::jthread canceller([&] { ctx.cancel(); });
  auto until = Clock::now() + 10s;
  while (!started && Clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(started);
  h.reset();
  EXPECT_TRUE(finished) << "the hook was removed while it still ran";
  // A hook may remove itself while it runs.
  Context other;
  Context::Hook self;
  self = other.on_cancel([&] { self.reset(); });
  other.cancel();
}

// Waiters that end their waits, hooks and children while the parent is cancelled from another
// thread: each removal may meet its callback running. None of them may hang.
TEST(Context, ACancelMeetingTheEndOfWaitsHooksAndChildrenNeverHangs) {
  Done done;
  std::atomic<int> rounds{0};
  std::thread worker([&] {
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
      Context root;
      std::mutex mu;
      std::condition_variable cv;
      bool woke = false;
      std::jthread waiter([&, root] {
        Context child = root.child();
        auto wake = child.on_cancel([&] {
          std::lock_guard lock(mu);
          woke = true;
          cv.notify_all();
        });
        Context grandchild = child.with_timeout(30s);
        std::unique_lock lock(mu);
        cv.wait_for(lock, 30s, [&] { return woke; });
        lock.unlock();
        // The hook and the children go while the cancel may still be running their hooks.
      });
      if (rng() % 2) std::this_thread::yield();
      root.cancel();
      waiter.join();
      ++rounds;
    }
    done.close();
  });
  bool ended = done.wait_for(120s);
  if (!ended) {
    worker.detach();
    FAIL() << "a round hung after " << rounds.load() << " rounds";
  }
  worker.join();
  EXPECT_EQ(rounds.load(), 3000);
}

TEST(Done, ClosesOnceForEveryWaiter) {
  Done d;
  EXPECT_FALSE(d.wait_for(1ms));
  std::vector<std::jthread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (d.wait_for(30s)) ++woke;
    });
  }
  d.close();
  d.close();
  waiters.clear();
  EXPECT_EQ(woke.load(), 4);
  EXPECT_TRUE(d.closed());
}

}  // namespace
}  // namespace qlm::util
