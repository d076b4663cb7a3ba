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
  ++epoch_;
}

int64_t Limiter::Rate() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(rate_);
}

util::Result<> Limiter::Wait(const util::Context& ctx, int64_t n) {
  if (n <= 0) return {};
  Clock::time_point due;
  uint64_t epoch;
  {
    std::lock_guard lock(mu_);
    if (rate_ <= 0) return {};
    auto now = Clock::now();
    // A clock that does not move forward adds nothing rather than a negative amount.
    double elapsed = std::max(0.0, std::chrono::duration<double>(now - last_).count());
    tokens_ = std::min(tokens_ + elapsed * rate_, rate_ / 4);
    last_ = now;
    tokens_ -= static_cast<double>(n);
    if (tokens_ >= 0) return {};
    // The whole debt, this caller's bytes last, is what must be paid before it passes. Letting
    // a caller through earlier with debt left would let every waiting caller read once per
    // early release, whatever the rate: eight readers of 2 KiB each, released every 5 s, make
    // more than 3 KiB/s of a 2 KiB/s limit.
    double secs = std::min(-tokens_ / rate_, 3600.0);
    due = now + std::chrono::nanoseconds(static_cast<int64_t>(secs * 1e9));
    epoch = epoch_;
  }
  for (;;) {
    auto now = Clock::now();
    if (now >= due) return {};
    // Short sleeps, so that a new rate, which forgives the old debt, frees the waiters soon.
    auto slice = std::min<Clock::duration>(due - now, 250ms);
    if (!ctx.wait_for(slice)) return std::unexpected(ctx.err());
    std::lock_guard lock(mu_);
    if (epoch_ != epoch) return {};
  }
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
