#include "core/limiter.h"

#include <algorithm>
#include <cmath>

namespace qlm::core {

using namespace std::chrono_literals;

Limiter::Limiter(double rate) : rate_(rate > 0 ? rate : 0), last_(Clock::now()) {}

void Limiter::SetRate(double rate) {
  std::lock_guard lock(mu_);
  rate_ = rate > 0 && std::isfinite(rate) ? rate : 0;
  tokens_ = 0;
  last_ = Clock::now();
}

int64_t Limiter::Rate() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(rate_);
}

util::Result<> Limiter::Wait(const util::Context& ctx, int64_t n) {
  if (n <= 0) return {};
  std::chrono::nanoseconds wait{0};
  {
    std::lock_guard lock(mu_);
    if (rate_ <= 0) return {};
    auto now = Clock::now();
    // A clock that does not move forward adds nothing rather than a negative amount.
    double elapsed = std::max(0.0, std::chrono::duration<double>(now - last_).count());
    tokens_ = std::min(tokens_ + elapsed * rate_, rate_ / 4);
    last_ = now;
    tokens_ -= static_cast<double>(n);
    if (tokens_ < 0) {
      double secs = std::min(-tokens_ / rate_, 3600.0);
      wait = std::chrono::nanoseconds(static_cast<int64_t>(secs * 1e9));
    }
  }
  if (wait <= 0ns) return {};
  if (wait > 5s) wait = 5s;
  if (!ctx.wait_for(wait)) return std::unexpected(ctx.err());
  return {};
}

void SpeedMeter::Add(Clock::time_point t, int64_t bytes) {
  std::lock_guard lock(mu_);
  samples_[head_] = Sample{t, bytes};
  head_ = (head_ + 1) % samples_.size();
  if (count_ < samples_.size()) ++count_;
}

void SpeedMeter::Reset() {
  std::lock_guard lock(mu_);
  head_ = 0;
  count_ = 0;
}

int64_t SpeedMeter::Rate(Clock::duration window) const {
  std::lock_guard lock(mu_);
  if (count_ < 2) return 0;
  const size_t n = samples_.size();
  size_t newest_i = (head_ + n - 1) % n;
  const Sample& newest = samples_[newest_i];
  const Sample* oldest = &newest;
  for (size_t k = 1; k < count_; ++k) {
    const Sample& s = samples_[(newest_i + n - k) % n];
    if (newest.t - s.t > window) break;
    oldest = &s;
  }
  auto span = std::chrono::duration<double>(newest.t - oldest->t).count();
  if (span <= 0 || newest.b < oldest->b) return 0;
  return static_cast<int64_t>(static_cast<double>(newest.b - oldest->b) / span);
}

}  // namespace qlm::core
