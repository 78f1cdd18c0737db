#pragma once
// Numbers as bytes in a given order, whatever the host's own: archives and
// records are little-endian, and a big-endian host swaps on every access.

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>

namespace marrowvale::common {

/// An integer or floating-point type whose bytes can be swapped.
template <class T>
concept Swappable = std::integral<T> ||
    (std::floating_point<T> && (sizeof(T) == 4 || sizeof(T) == 8));

/// `v` with its bytes in reverse order; floating-point values bit for bit.
template <Swappable T>
constexpr T reverse_bytes(T v) {
  if constexpr (std::integral<T>) {
    return std::byteswap(v);
  } else {
    using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    return std::bit_cast<T>(std::byteswap(std::bit_cast<Bits>(v)));
  }
}

/// The value of the `sizeof(T)` bytes at `bytes`, stored in `order`.
template <Swappable T>
T load(std::span<const std::uint8_t, sizeof(T)> bytes, std::endian order) {
  T v;
  std::memcpy(&v, bytes.data(), sizeof v);
  return order == std::endian::native ? v : reverse_bytes(v);
}

/// Writes `v` into the `sizeof(T)` bytes at `bytes`, in `order`.
template <Swappable T>
void store(std::span<std::uint8_t, sizeof(T)> bytes, T v, std::endian order) {
  if (order != std::endian::native) v = reverse_bytes(v);
  std::memcpy(bytes.data(), &v, sizeof v);
}

/// The little-endian value at `p`, which must hold `sizeof(T)` bytes.
template <Swappable T>
T load_le(const std::uint8_t* p) {
  return load<T>(std::span<const std::uint8_t, sizeof(T)>(p, sizeof(T)), std::endian::little);
}

/// Writes `v` little-endian at `p`, which must have room for `sizeof(T)` bytes.
template <Swappable T>
void store_le(std::uint8_t* p, T v) {
  store<T>(std::span<std::uint8_t, sizeof(T)>(p, sizeof(T)), v, std::endian::little);
}

}  // namespace marrowvale::common
