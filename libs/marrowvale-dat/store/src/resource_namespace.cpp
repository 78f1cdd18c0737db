/*
 * Turns namespace labels into a fixed array of kSize bytes, zero-padded, and hashes namespaces and
 * namespaced ids. create accepts text and refuses empty, over-long, NUL-containing or invalid
 * UTF-8 labels. from_bytes accepts stored bytes and refuses any nonzero byte after the first zero,
 * an empty label or invalid UTF-8. Because the padding is always zero, equal labels have equal
 * stored bytes.
 */
#include "marrowvale/dat/resource_namespace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "marrowvale/common/utf8.hpp"

namespace marrowvale::dat {

namespace {

// Both constructors refuse bad UTF-8 with this one text.
std::optional<DatError> utf8_failure(std::string_view label) {
  if (auto err = common::detail::validate_utf8(label)) {
    return DatError::invalid_namespace(fmt::format("namespace bytes are not valid UTF-8: {}",
                                                   common::detail::utf8_error_text(*err)));
  }
  return std::nullopt;
}

}  // namespace

DatResult<ResourceNamespace> ResourceNamespace::create(std::string_view label) {
  if (label.empty())
    return std::unexpected(DatError::invalid_namespace("namespace label cannot be empty"));
  if (label.size() > kSize) {
    return std::unexpected(DatError::invalid_namespace(
        fmt::format("namespace label '{}' exceeds {} bytes", label, kSize)));
  }
  if (label.find('\0') != std::string_view::npos) {
    return std::unexpected(DatError::invalid_namespace(
        fmt::format("namespace label '{}' contains a NUL byte", label)));
  }
  if (auto refused = utf8_failure(label)) return std::unexpected(std::move(*refused));
  // Zero-initialised, so the bytes after the label are the padding that from_bytes requires.
  Stored b{};
  std::memcpy(b.data(), label.data(), label.size());
  return ResourceNamespace(b);
}

DatResult<ResourceNamespace> ResourceNamespace::from_bytes(const Stored& bytes) {
  const auto nul = std::ranges::find(bytes, std::uint8_t{0});
  // Label length; with no zero byte, nul is end() and the label fills all kSize bytes.
  const auto n = static_cast<std::size_t>(nul - bytes.begin());
  // Bytes after the first zero must all be zero: "ab\0c" followed by zeros is refused rather than
  // read as "ab".
  if (std::any_of(nul, bytes.end(), [](std::uint8_t b) { return b != 0; })) {
    return std::unexpected(DatError::invalid_namespace(
        "namespace bytes must be zero-padded without embedded trailing data"));
  }
  if (n == 0)
    return std::unexpected(DatError::invalid_namespace("namespace label cannot be empty"));
  if (auto refused = utf8_failure(std::string_view(reinterpret_cast<const char*>(bytes.data()), n)))
    return std::unexpected(std::move(*refused));
  return ResourceNamespace(bytes);
}

std::string_view ResourceNamespace::as_str() const {
  const auto* p = reinterpret_cast<const char*>(bytes_.data());
  // A label of exactly kSize bytes has no terminating zero, so strnlen stops at kSize.
  return std::string_view(p, ::strnlen(p, kSize));
}

}  // namespace marrowvale::dat

std::size_t std::hash<marrowvale::dat::ResourceNamespace>::operator()(
    const marrowvale::dat::ResourceNamespace& ns) const noexcept {
  const auto& b = ns.bytes();
  // Hashes all stored bytes, padding included, which is consistent with equality since padding is
  // always zero.
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::size_t std::hash<marrowvale::dat::NamespacedId>::operator()(
    const marrowvale::dat::NamespacedId& k) const noexcept {
  const std::size_t h = std::hash<marrowvale::dat::ResourceNamespace>{}(k.ns);
  // Mixes the id's hash into the namespace hash with shifted copies of h, so the result depends on
  // both the namespace and the id.
  return h ^ (std::hash<std::uint32_t>{}(k.file_id) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
}
