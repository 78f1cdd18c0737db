/*
 * Turns the variant payload of a DatError into text in two forms: message() for people, and
 * debug() for a structured form that quotes its strings through debug_quote. It also exposes the
 * wrapped IoError or ReadError of the Io, BinRead and PathError variants. source() picks that
 * pointer, cause() wraps it as a common::ErrorRef, and source_message() reads the ref's message,
 * so the three agree on which variants have a cause.
 */
#include "marrowvale/dat/error.hpp"

#include <fmt/format.h>

#include "marrowvale/common/utf8.hpp"
#include "marrowvale/dat/platform.hpp"

namespace marrowvale::dat {

namespace de = dat_error;
using common::debug_quote;

namespace {
// Inherits the call operators of every lambda given, so one object can visit each alternative,
// with overload resolution picking by the alternative's type.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets Overload{...} take its base types from the lambdas in the braces.
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::string DatError::message() const {
  // std::visit needs a lambda for every alternative of payload_: an alternative added without one
  // here fails to compile rather than go unformatted.
  return std::visit(
      Overload{
          [](const de::Io& p) { return fmt::format("IO error: {}", p.error.message()); },
          [](const de::BinRead& p) {
            return fmt::format("Binary read error: {}", p.error.message());
          },
          [](const de::NotFound& p) {
            // {:08X} gives eight upper-case hex digits, zero-padded: file id 0x1A2B prints as
            // 00001A2B.
            return fmt::format("File ID {:08X} not found in provider", p.file_id);
          },
          [](const de::DuplicateId& p) {
            return fmt::format("Duplicate File ID {:08X} detected", p.file_id);
          },
          [](const de::DuplicateNamespacedId& p) {
            return fmt::format("Duplicate namespaced file {}:{:08X} detected", p.namespace_,
                               p.file_id);
          },
          [](const de::InvalidMagic& p) {
            return fmt::format("Invalid magic for format: {}", p.format);
          },
          [](const de::UnsupportedVersion& p) {
            return fmt::format("Unsupported version: {}", p.version);
          },
          [](const de::InvalidNamespace& p) {
            return fmt::format("Invalid namespace: {}", p.reason);
          },
          [](const de::Corruption& p) { return fmt::format("Corruption detected: {}", p.what); },
          [](const de::DecompressionFailed& p) {
            return fmt::format("Failed to recover compressed file {:08X}", p.file_id);
          },
          [](const de::PathError& p) {
            return fmt::format("Failed to open file at {}: {}", display_path(p.path),
                               p.source.message());
          },
          [](const de::Other& p) { return fmt::format("Other error: {}", p.text); },
          [](const de::LimitExceeded& p) { return fmt::format("Read limit exceeded: {}", p.what); },
          [](const de::OutOfMemory& p) {
            return fmt::format("Out of memory while reading {}", p.what);
          },
      },
      payload_);
}

std::string DatError::debug() const {
  // Unlike message(), file ids print in decimal here, and the text fields are quoted.
  return std::visit(
      Overload{
          [](const de::Io& p) { return fmt::format("Io({})", p.error.debug()); },
          [](const de::BinRead& p) { return fmt::format("BinRead({})", p.error.debug()); },
          [](const de::NotFound& p) { return fmt::format("NotFound({})", p.file_id); },
          [](const de::DuplicateId& p) { return fmt::format("DuplicateId({})", p.file_id); },
          [](const de::DuplicateNamespacedId& p) {
            // The doubled braces are fmt's escape for literal braces around the fields.
            return fmt::format("DuplicateNamespacedId {{ namespace: {}, file_id: {} }}",
                               debug_quote(p.namespace_), p.file_id);
          },
          [](const de::InvalidMagic& p) {
            return fmt::format("InvalidMagic({})", debug_quote(p.format));
          },
          [](const de::UnsupportedVersion& p) {
            return fmt::format("UnsupportedVersion({})", p.version);
          },
          [](const de::InvalidNamespace& p) {
            return fmt::format("InvalidNamespace({})", debug_quote(p.reason));
          },
          [](const de::Corruption& p) {
            return fmt::format("Corruption({})", debug_quote(p.what));
          },
          [](const de::DecompressionFailed& p) {
            return fmt::format("DecompressionFailed({})", p.file_id);
          },
          [](const de::PathError& p) {
            return fmt::format("PathError {{ path: {}, source: {} }}",
                               debug_quote(display_path(p.path)), p.source.debug());
          },
          [](const de::Other& p) { return fmt::format("Other({})", debug_quote(p.text)); },
          [](const de::LimitExceeded& p) {
            return fmt::format("LimitExceeded({})", debug_quote(p.what));
          },
          [](const de::OutOfMemory& p) {
            return fmt::format("OutOfMemory({})", debug_quote(p.what));
          },
      },
      payload_);
}

// Points into payload_, so the pointer lasts only as long as this error is alive and unchanged;
// the other variants give monostate.
std::variant<std::monostate, const IoError*, const ReadError*> DatError::source() const {
  if (auto* p = get<de::Io>()) return &p->error;
  if (auto* p = get<de::BinRead>()) return &p->error;
  if (auto* p = get<de::PathError>()) return &p->source;
  return std::monostate{};
}

std::optional<std::string> DatError::source_message() const {
  if (auto c = cause()) return c->message();
  return std::nullopt;
}

// The alternative that source() fills decides whether the ref wraps an IoError or a ReadError;
// monostate gives no cause.
std::optional<common::ErrorRef> DatError::cause() const {
  auto s = source();
  if (auto* io = std::get_if<const IoError*>(&s)) return common::ErrorRef(**io);
  if (auto* re = std::get_if<const ReadError*>(&s)) return common::ErrorRef(**re);
  return std::nullopt;
}

// Goes through the platform's UTF-8 form of the path, so it prints the same way on every platform.
std::string display_path(const std::filesystem::path& path) {
  return common::detail::utf8_lossy(platform::utf8_of(path));
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return platform::path_from_utf8(text);
}

}  // namespace marrowvale::dat
