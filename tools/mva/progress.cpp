#include "progress.hpp"

#include <algorithm>
#include <chrono>

#include "marrowvale/dat/platform.hpp"

namespace mva {

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Progress::Progress(const Context& cx, std::string_view what, std::uint64_t total_bytes)
    : err_(cx.err),
      what_(what),
      total_(total_bytes),
      enabled_(!cx.quiet() && marrowvale::dat::platform::is_terminal(::fileno(cx.err))),
      start_(now_seconds()) {}

void Progress::advance(std::uint64_t bytes) {
  done_ += bytes;
  if (enabled_ && now_seconds() - last_draw_ > 0.1) draw(false);
}

void Progress::finish() {
  // The work is done: the bar shows every mark whatever the estimate of the total was.
  done_ = std::max(done_, total_);
  if (enabled_) draw(true);
}

void Progress::draw(bool final) {
  last_draw_ = now_seconds();
  const double elapsed = std::max(last_draw_ - start_, 1e-9);
  const double fraction = total_ ? static_cast<double>(done_) / static_cast<double>(total_) : 1.0;
  const double rate = static_cast<double>(done_) / elapsed / 1e6;
  const double eta = fraction > 0 ? elapsed * (1 - fraction) / fraction : 0;
  constexpr int kWidth = 30;
  // Whole marks by integer division, so a finished bar is never one short of full.
  const int filled = total_ ? static_cast<int>(std::min(done_, total_) * kWidth / total_) : kWidth;
  std::fprintf(err_, "\r%s [%s%s] %3.0f%% %8.1f MB/s ETA %5.1fs", what_.c_str(),
               std::string(static_cast<std::size_t>(filled), '#').c_str(),
               std::string(static_cast<std::size_t>(kWidth - filled), ' ').c_str(), fraction * 100,
               rate, eta);
  if (final) std::fputc('\n', err_);
  std::fflush(err_);
}

}  // namespace mva
