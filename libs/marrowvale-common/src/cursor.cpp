/*
 * Reports a record that exceeds its decode memory budget as an assertion error at the cursor's
 * position, and writes bytes into an output buffer at its current position.
 */
#include "marrowvale/common/cursor.hpp"

#include <fmt/format.h>

namespace marrowvale::common {

ReadError ByteCursor::over_budget() const {
  return ReadError::assertion(
      pos_,
      fmt::format("record needs more than its memory budget of {} bytes ({} bytes of data; "
                  "the budget is {}x the data plus {} bytes, at most the payload limit)",
                  initial_budget_, data_.size(), DECODE_MEMORY_MULTIPLE, DECODE_MEMORY_ALLOWANCE));
}

void OutputBuffer::write_bytes(std::span<const std::uint8_t> data) {
  const auto end = pos_ + data.size();
  // A write that falls inside the buffer overwrites in place; only a write reaching past the end
  // resizes it, and any bytes between the old end and pos_ become zero.
  if (end > bytes_.size()) bytes_.resize(static_cast<std::size_t>(end), 0);
  std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(pos_));
  pos_ = end;
}

}  // namespace marrowvale::common
