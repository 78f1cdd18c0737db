#pragma once
// DatError: the single error type of the data library.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "marrowvale/common/cursor.hpp"
#include "marrowvale/common/error_chain.hpp"
#include "marrowvale/common/io_error.hpp"
#include "marrowvale/common/read_error.hpp"
#include "marrowvale/common/try.hpp"

namespace marrowvale::dat {

// The store meets the decoding model only through these.
using common::Bytes;
using common::DECODE_MEMORY_ALLOWANCE;
using common::DECODE_MEMORY_MULTIPLE;
using common::IoError;
using common::ReadError;

/// Payloads of the error kinds, in declaration order.
namespace dat_error {
struct Io {
  IoError error;
};
struct BinRead {
  ReadError error;
};
struct NotFound {
  std::uint32_t file_id;
};
struct DuplicateId {
  std::uint32_t file_id;
};
struct DuplicateNamespacedId {
  std::string namespace_;
  std::uint32_t file_id;
};
struct InvalidMagic {
  std::string format;
};
struct UnsupportedVersion {
  std::uint32_t version;
};
struct InvalidNamespace {
  std::string reason;
};
struct Corruption {
  std::string what;
};
struct DecompressionFailed {
  std::uint32_t file_id;
};
struct PathError {
  std::filesystem::path path;
  IoError source;
};
struct Other {
  std::string text;
};
/// A size an archive claims is over the reader's limits.
struct LimitExceeded {
  std::string what;
};
/// An allocation failed; `what` says what was being read.
struct OutOfMemory {
  std::string what;
};
}  // namespace dat_error

/// One failure of the data library. Each kind has one fixed message template.
class DatError {
 public:
  enum class Kind {
    Io,
    BinRead,
    NotFound,
    DuplicateId,
    DuplicateNamespacedId,
    InvalidMagic,
    UnsupportedVersion,
    InvalidNamespace,
    Corruption,
    DecompressionFailed,
    PathError,
    Other,
    LimitExceeded,
    OutOfMemory,
  };
  using Payload =
      std::variant<dat_error::Io, dat_error::BinRead, dat_error::NotFound, dat_error::DuplicateId,
                   dat_error::DuplicateNamespacedId, dat_error::InvalidMagic,
                   dat_error::UnsupportedVersion, dat_error::InvalidNamespace,
                   dat_error::Corruption, dat_error::DecompressionFailed, dat_error::PathError,
                   dat_error::Other, dat_error::LimitExceeded, dat_error::OutOfMemory>;

  /// Wraps an I/O error as `Io`, with no added text.
  DatError(IoError e) : payload_(dat_error::Io{std::move(e)}) {}  // NOLINT: wrapping is implicit
  /// Wraps a read error as `BinRead`, with no added text.
  DatError(ReadError e) : payload_(dat_error::BinRead{std::move(e)}) {}  // NOLINT
  template <class P>
  requires std::is_constructible_v<Payload, P> DatError(P p) : payload_(std::move(p)) {}  // NOLINT

  static DatError not_found(std::uint32_t id) { return dat_error::NotFound{id}; }
  static DatError corruption(std::string what) { return dat_error::Corruption{std::move(what)}; }
  static DatError limit_exceeded(std::string what) {
    return dat_error::LimitExceeded{std::move(what)};
  }
  static DatError out_of_memory(std::string what) {
    return dat_error::OutOfMemory{std::move(what)};
  }
  static DatError invalid_namespace(std::string why) {
    return dat_error::InvalidNamespace{std::move(why)};
  }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }
  /// The payload of kind P, or null.
  template <class P>
  const P* get() const {
    return std::get_if<P>(&payload_);
  }

  /// The rendered message, e.g. "File ID 00001234 not found in provider".
  std::string message() const;
  /// The debug form: kind name and payload.
  std::string debug() const;
  /// The underlying cause: the I/O error of Io and PathError, the read error of BinRead.
  std::variant<std::monostate, const IoError*, const ReadError*> source() const;
  /// The cause's text, if there is a cause.
  std::optional<std::string> source_message() const;
  /// The cause as a link of the error chain (see common::ErrorRef).
  std::optional<common::ErrorRef> cause() const;

 private:
  Payload payload_;
};

/// Result type of fallible data-library operations.
template <class T>
using DatResult = std::expected<T, DatError>;

/// A path as text, with invalid UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);
/// The path that UTF-8 `text` names. Paths given as strings are UTF-8 on every system:
/// on Windows this converts them to UTF-16 (bytes that are not UTF-8 become U+FFFD),
/// where std::filesystem::path would read a std::string in the ANSI code page.
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace marrowvale::dat
