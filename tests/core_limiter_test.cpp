// The rate limiter shared by many readers: a new rate frees the waiters of the old one, and a
// low speed limit holds over real connections however many share it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/limiter.h"
#include "core/manager.h"
#include "support/fault_server.h"
#include "support/manager_fixture.h"

namespace qlm::core {
namespace {

using namespace std::chrono_literals;
using qlm::testing::Body;
using qlm::testing::FaultServer;
using qlm::testing::req;
using qlm::testing::Resource;
using Steady = std::chrono::steady_clock;

// A waiter that owes a long debt at the old rate is let through soon after the rate changes,
// whether the limit is lifted or only set anew; a stop still ends a wait with its error.
TEST(LimiterWaits, ANewRateFreesTheWaitersOfTheOldOne) {
  struct Case {
    const char* name;
    double newRate;
  };
  const Case cases[] = {{"limit lifted", 0}, {"limit raised", 1e6}, {"same limit set", 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Limiter l(100);
    util::Context ctx;
    std::atomic<bool> passed{false};
    Steady::time_point passedAt;
    std::jthread waiter([&] {
      EXPECT_TRUE(l.Wait(ctx, 10000));  // 100 s at the old rate
      passedAt = Steady::now();
      passed = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(passed.load());
    auto changed = Steady::now();
    l.SetRate(c.newRate);
    ASSERT_TRUE(qlm::testing::eventually([&] { return passed.load(); }, 5s));
    waiter.join();
    EXPECT_LT(passedAt - changed, 1s);
  }
}

// Each reader of a download reads at least 2 KiB between two waits on a limit below 16 KiB/s,
// so a limit shared by many connections must make them wait longer than any cap on one wait.
// The program reads ahead of its limiter, so the server's side shows a burst and then silence:
// the figure is the growth of the download's received count, after the first 5 s.
struct Shared {
  int64_t kib;
  int64_t conns;
};

class SharedLimit : public qlm::testing::ManagerFixture,
                    public ::testing::WithParamInterface<Shared> {};

TEST_P(SharedLimit, HoldsWithinATenthWhateverTheConnections) {
  const Shared c = GetParam();
  FaultServer srv;
  Resource big;
  big.body = Body::generated(int64_t{256} << 20, 11);
  srv.add("/big.bin", big);
  auto m = open();
  ASSERT_TRUE(m->SetSpeedLimit(true, c.kib));
  AddRequest r = req(srv.url("/big.bin"));
  r.dir = tmp_.file("dl");
  r.maxConns = c.conns;
  r.start = true;
  auto v = m->Add(r);
  ASSERT_TRUE(v) << v.error().msg;
  auto start = Steady::now();

  std::this_thread::sleep_until(start + 5s);
  Download from = record(m, v->id);
  auto t5 = Steady::now();
  std::this_thread::sleep_until(start + 35s);
  Download to = record(m, v->id);
  double secs = std::chrono::duration<double>(Steady::now() - t5).count();
  auto view = m->Get(v->id);
  ASSERT_TRUE(view);

  EXPECT_EQ(to.status, status::downloading) << to.err;
  EXPECT_EQ(view->conns, c.conns);
  double limit = static_cast<double>(c.kib * 1024);
  double rate = static_cast<double>(to.done - from.done) / secs;
  EXPECT_NEAR(rate, limit, limit / 10) << "bytes " << from.done << " to " << to.done;
}

INSTANTIATE_TEST_SUITE_P(LowLimits, SharedLimit, ::testing::Values(Shared{2, 8}, Shared{8, 32}),
                         [](const ::testing::TestParamInfo<Shared>& i) {
                           return std::to_string(i.param.kib) + "KiBover" +
                                  std::to_string(i.param.conns) + "connections";
                         });

}  // namespace
}  // namespace qlm::core
