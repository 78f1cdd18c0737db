#include "marrowvale/common/cursor.hpp"

#include <fmt/format.h>

namespace marrowvale::common {

ReadResult<void> ByteCursor::claim_memory(std::uint64_t bytes) {
  if (bytes > memory_budget_) {
    return std::unexpected(ReadError::assertion(
        pos_, fmt::format("record needs more bytes of memory than its {} bytes of data allow",
                          data_.size())));
  }
  memory_budget_ -= bytes;
  return {};
}

void OutputBuffer::write_bytes(std::span<const std::uint8_t> data) {
  const auto end = pos_ + data.size();
  if (end > bytes_.size()) bytes_.resize(static_cast<std::size_t>(end), 0);
  std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(pos_));
  pos_ = end;
}

}  // namespace marrowvale::common
