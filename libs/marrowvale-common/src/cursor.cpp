#include "marrowvale/common/cursor.hpp"

namespace marrowvale::common {

void OutputBuffer::write_bytes(std::span<const std::uint8_t> data) {
  const auto end = pos_ + data.size();
  if (end > bytes_.size()) bytes_.resize(static_cast<std::size_t>(end), 0);
  std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(pos_));
  pos_ = end;
}

}  // namespace marrowvale::common
