#pragma once
// Reading primitives for the encodings that recur across the DAT formats.
// None adds context entries or aligns; both are the caller's business.
// Announced lengths and counts never size an allocation beyond what the
// remaining bytes can hold.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "marrowvale/dat/cursor.hpp"

namespace marrowvale::dat {

/// Text behind a 1-, 2- or 4-byte little-endian length.
[[nodiscard]] ReadResult<std::string> read_pstring(ByteCursor& c, std::uint32_t length_size);
/// Text behind a 7-bit encoded length of one to five bytes.
[[nodiscard]] ReadResult<std::string> read_dotnet_string(ByteCursor& c);
/// Text behind a u16 length, each byte nibble-swapped.
[[nodiscard]] ReadResult<std::string> read_obfuscated_string(ByteCursor& c);
/// The 1-, 2- or 4-byte element count of smart vectors and maps.
[[nodiscard]] ReadResult<std::uint32_t> read_smart_count(ByteCursor& c);
/// `n` little-endian u32 values.
[[nodiscard]] ReadResult<std::vector<std::uint32_t>> read_u32_array(ByteCursor& c, std::uint64_t n);
/// Moves the position to the next multiple of four (not an error past the end).
void align4(ByteCursor& c);

/// Exactly N bytes verbatim.
template <std::size_t N>
[[nodiscard]] ReadResult<std::array<std::uint8_t, N>> read_fixed(ByteCursor& c) {
  MV_TRY(auto b, c.read_bytes(N));
  std::array<std::uint8_t, N> out;
  std::ranges::copy(b, out.begin());
  return out;
}

namespace detail {
// Room reserved up front for `count` elements of which each takes at least
// `min_size` bytes: never more than the remaining bytes can hold, nor more
// than about 1 MiB before the data has confirmed it, nor more than the
// cursor's memory budget.
template <class T>
std::size_t bounded_reserve(const ByteCursor& c, std::uint64_t count, std::size_t min_size) {
  const std::uint64_t fit = c.remaining() / std::max<std::size_t>(min_size, 1);
  const std::uint64_t cap = std::max<std::size_t>((1u << 20) / sizeof(T), 1);
  const std::uint64_t budget = c.memory_budget() / sizeof(T);
  return static_cast<std::size_t>(std::min({count, fit, cap, budget}));
}

// What one more element costs: a vector's capacity may double past what was
// reserved, and a hash map adds a node and a bucket per entry.
template <class T>
inline constexpr std::uint64_t VECTOR_ELEMENT_COST = 2 * sizeof(T);
template <class T>
inline constexpr std::uint64_t MAP_ENTRY_COST = sizeof(T) + 4 * sizeof(void*);
}  // namespace detail

/// Claims the memory of a decoded map entry of type T from the cursor's budget.
template <class T>
[[nodiscard]] ReadResult<void> claim_map_entry(ByteCursor& c) {
  return c.claim_memory(detail::MAP_ENTRY_COST<T>);
}

/// Exactly `count` elements decoded by `read`, with no stored count.
template <class F>
[[nodiscard]] auto read_exact_count_vec(ByteCursor& c, std::uint64_t count, F&& read,
                                        std::size_t min_size = 1)
    -> ReadResult<std::vector<typename std::invoke_result_t<F&, ByteCursor&>::value_type>> {
  using T = typename std::invoke_result_t<F&, ByteCursor&>::value_type;
  std::vector<T> out;
  out.reserve(detail::bounded_reserve<T>(c, count, min_size));
  for (std::uint64_t i = 0; i < count; ++i) {
    MV_TRY_VOID(c.claim_memory(detail::VECTOR_ELEMENT_COST<T>));
    MV_TRY(auto v, read(c));
    out.push_back(std::move(v));
  }
  return out;
}

/// A smart count, then that many elements decoded by `read`.
template <class F>
[[nodiscard]] auto read_smart_vec(ByteCursor& c, F&& read, std::size_t min_size = 1) {
  using R = decltype(read_exact_count_vec(c, 0, read, min_size));
  auto n = read_smart_count(c);
  if (!n) return R(std::unexpected(std::move(n).error()));
  return read_exact_count_vec(c, *n, read, min_size);
}

/// A smart count, then that many (key, value) entries; a repeated key keeps
/// the later value. K is std::uint32_t or std::int32_t.
template <class K, class F>
[[nodiscard]] auto read_smart_map(ByteCursor& c, F&& read, std::size_t min_value_size = 1)
    -> ReadResult<
        std::unordered_map<K, typename std::invoke_result_t<F&, ByteCursor&>::value_type>> {
  using V = typename std::invoke_result_t<F&, ByteCursor&>::value_type;
  static_assert(sizeof(K) == 4);
  MV_TRY(const std::uint32_t n, read_smart_count(c));
  std::unordered_map<K, V> out;
  out.reserve(detail::bounded_reserve<std::pair<K, V>>(c, n, 4 + min_value_size));
  for (std::uint32_t i = 0; i < n; ++i) {
    MV_TRY_VOID((claim_map_entry<std::pair<const K, V>>(c)));
    MV_TRY(const std::uint32_t raw_key, c.read_u32());
    MV_TRY(auto value, read(c));
    out.insert_or_assign(static_cast<K>(raw_key), std::move(value));
  }
  return out;
}

/// Element decoder of a plain little-endian u32.
inline ReadResult<std::uint32_t> read_u32_element(ByteCursor& c) {
  return c.read_u32();
}

}  // namespace marrowvale::dat
