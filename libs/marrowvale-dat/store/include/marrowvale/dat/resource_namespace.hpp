#pragma once
// ResourceNamespace: a validated namespace label held as its 32-byte stored form.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "marrowvale/dat/error.hpp"

namespace marrowvale::dat {

/// A namespace label ("eor/portal"): 1 to 32 bytes of UTF-8 without NUL,
/// zero-padded to 32 bytes. Equality, order and hash use all 32 bytes, which
/// equals the byte-wise order of the labels.
class ResourceNamespace {
 public:
  static constexpr std::size_t kSize = 32;
  using Stored = std::array<std::uint8_t, kSize>;

  /// Validates a caller's label: not empty, at most 32 bytes, no NUL, valid UTF-8.
  [[nodiscard]] static DatResult<ResourceNamespace> create(std::string_view label);
  /// Validates a stored form: zero-padded, not empty, valid UTF-8.
  [[nodiscard]] static DatResult<ResourceNamespace> from_bytes(const Stored& bytes);

  /// The label (bytes before the first zero).
  std::string_view as_str() const;
  const Stored& bytes() const { return bytes_; }

  friend bool operator==(const ResourceNamespace&, const ResourceNamespace&) = default;
  friend std::strong_ordering operator<=>(const ResourceNamespace&,
                                          const ResourceNamespace&) = default;

 private:
  explicit ResourceNamespace(const Stored& b) : bytes_(b) {}
  Stored bytes_{};
};

/// A (namespace, file id) pair, the writers' map key.
struct NamespacedId {
  ResourceNamespace ns;
  std::uint32_t file_id;
  friend bool operator==(const NamespacedId&, const NamespacedId&) = default;
  friend std::strong_ordering operator<=>(const NamespacedId&, const NamespacedId&) = default;
};

}  // namespace marrowvale::dat

template <>
struct std::hash<marrowvale::dat::ResourceNamespace> {
  std::size_t operator()(const marrowvale::dat::ResourceNamespace& ns) const noexcept;
};
template <>
struct std::hash<marrowvale::dat::NamespacedId> {
  std::size_t operator()(const marrowvale::dat::NamespacedId& k) const noexcept;
};
