#include "util/context.h"

#include <gtest/gtest.h>

#include <thread>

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
