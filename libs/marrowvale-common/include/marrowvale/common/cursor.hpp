#pragma once
// The byte cursor every record decoder reads from, and the output buffer the
// encoders write into. All numbers are little-endian.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "marrowvale/common/byte_order.hpp"
#include "marrowvale/common/read_error.hpp"

namespace marrowvale::common {

using Bytes = std::vector<std::uint8_t>;

/// Result of a decode step.
template <class T>
using ReadResult = std::expected<T, ReadError>;

/// A decoder may allocate at most this multiple of the bytes it decodes from,
/// plus DECODE_MEMORY_ALLOWANCE, for the record it builds: a record small on
/// disk can never claim gigabytes of memory. Real records need under 8x.
inline constexpr std::uint64_t DECODE_MEMORY_MULTIPLE = 16;
inline constexpr std::uint64_t DECODE_MEMORY_ALLOWANCE = 64 * 1024;

/// Reads little-endian values from a borrowed byte span. The position may be
/// moved past the end; the next read then fails with end of data.
class ByteCursor {
 public:
  explicit ByteCursor(std::span<const std::uint8_t> data)
      : ByteCursor(data, DECODE_MEMORY_MULTIPLE * data.size() + DECODE_MEMORY_ALLOWANCE) {}
  /// A cursor whose decoders may claim at most `memory_budget` bytes.
  ByteCursor(std::span<const std::uint8_t> data, std::uint64_t memory_budget)
      : data_(data), memory_budget_(memory_budget), initial_budget_(memory_budget) {}

  std::uint64_t position() const { return pos_; }
  void set_position(std::uint64_t pos) { pos_ = pos; }
  std::size_t size() const { return data_.size(); }
  /// Bytes left after the position (0 when the position is past the end).
  std::uint64_t remaining() const { return pos_ < data_.size() ? data_.size() - pos_ : 0; }

  /// Exactly `n` bytes, borrowed from the underlying span.
  [[nodiscard]] ReadResult<std::span<const std::uint8_t>> read_bytes(std::uint64_t n) {
    if (n > remaining()) return std::unexpected(ReadError::end_of_data());
    // An empty read may stand past the end, where no subspan may start.
    if (n == 0) return std::span<const std::uint8_t>();
    auto out = data_.subspan(static_cast<std::size_t>(pos_), static_cast<std::size_t>(n));
    pos_ += n;
    return out;
  }
  [[nodiscard]] ReadResult<std::uint8_t> read_u8() { return read_le<std::uint8_t>(); }
  [[nodiscard]] ReadResult<std::uint16_t> read_u16() { return read_le<std::uint16_t>(); }
  [[nodiscard]] ReadResult<std::uint32_t> read_u32() { return read_le<std::uint32_t>(); }
  [[nodiscard]] ReadResult<std::int32_t> read_i32() { return read_le<std::int32_t>(); }
  [[nodiscard]] ReadResult<std::uint64_t> read_u64() { return read_le<std::uint64_t>(); }
  [[nodiscard]] ReadResult<float> read_f32() { return read_le<float>(); }
  [[nodiscard]] ReadResult<double> read_f64() { return read_le<double>(); }

  /// Reads a little-endian number into `out`; false, reading nothing, when
  /// fewer than sizeof(T) bytes remain (the read_* calls' end of data). The
  /// decoders' hot paths use it to build no error value on success.
  template <Swappable T>
  [[nodiscard]] bool try_read(T& out) {
    if (sizeof(T) > remaining()) return false;
    out = load_le<T>(data_.data() + pos_);
    pos_ += sizeof(T);
    return true;
  }

  /// Claims `bytes` of the memory budget for what the decoder builds; fails
  /// (an assertion at the position) once the record would need more.
  [[nodiscard]] ReadResult<void> claim_memory(std::uint64_t bytes) {
    if (bytes > memory_budget_) [[unlikely]]
      return std::unexpected(over_budget());
    memory_budget_ -= bytes;
    return {};
  }
  /// The memory a decoder may still claim.
  std::uint64_t memory_budget() const { return memory_budget_; }

 private:
  // The failure of claim_memory, built only when the budget is exceeded.
  ReadError over_budget() const;
  template <class T>
  ReadResult<T> read_le() {
    T value;
    if (!try_read(value)) return std::unexpected(ReadError::end_of_data());
    return value;
  }

  std::span<const std::uint8_t> data_;
  std::uint64_t pos_ = 0;
  std::uint64_t memory_budget_;
  std::uint64_t initial_budget_;
};

/// A growable byte vector with a write position. Writing past the end fills
/// the gap with zeros; writing cannot fail.
class OutputBuffer {
 public:
  std::uint64_t position() const { return pos_; }
  void set_position(std::uint64_t pos) { pos_ = pos; }
  const Bytes& bytes() const& { return bytes_; }
  Bytes take() && { return std::move(bytes_); }

  void write_bytes(std::span<const std::uint8_t> data);
  void write_u8(std::uint8_t v) { write_le(v); }
  void write_u16(std::uint16_t v) { write_le(v); }
  void write_u32(std::uint32_t v) { write_le(v); }
  void write_i32(std::int32_t v) { write_le(v); }
  void write_u64(std::uint64_t v) { write_le(v); }
  void write_f32(float v) { write_le(v); }
  void write_f64(double v) { write_le(v); }

 private:
  template <class T>
  void write_le(T v) {
    std::array<std::uint8_t, sizeof(T)> raw;
    store_le(raw.data(), v);
    write_bytes(raw);
  }
  Bytes bytes_;
  std::uint64_t pos_ = 0;
};

}  // namespace marrowvale::common
