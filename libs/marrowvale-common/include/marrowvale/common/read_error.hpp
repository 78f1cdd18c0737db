#pragma once
// The error every record decoder returns, and the context entries that say
// which field of which record failed.

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "marrowvale/common/error_chain.hpp"
#include "marrowvale/common/io_error.hpp"

namespace marrowvale::common {

/// One "While parsing field '{}' in {}" line with the place the field is read.
struct ContextEntry {
  std::string text;
  std::string file;  ///< source path relative to the repository root; empty if unknown
  std::uint32_t line = 0;

  /// Builds the fixed wording for `field` of `record` at `where`.
  static ContextEntry field(std::string_view field, std::string_view record,
                            std::source_location where = std::source_location::current());
  friend bool operator==(const ContextEntry&, const ContextEntry&) = default;
};

struct VariantFailure;

/// Where a decoder without context entries was when it failed: the record,
/// the field (empty where the layout gives it no name) and the position at
/// which that field began. Shown in the debug form only; the message stays.
struct FailurePoint {
  std::string record;
  std::string field;
  std::uint64_t position = 0;
  friend bool operator==(const FailurePoint&, const FailurePoint&) = default;
};

/// A failed decode. No partial value ever accompanies it.
class ReadError {
 public:
  enum class Kind { Io, Assertion, Variant, Context };

  /// An I/O failure, e.g. end of data.
  ReadError(IoError io);  // NOLINT(google-explicit-constructor): lower layers convert freely
  /// The end-of-data failure: "failed to fill whole buffer".
  static ReadError end_of_data();
  /// A failed format check at `position`.
  static ReadError assertion(std::uint64_t position, std::string message);
  /// None of the alternative layouts of a field applied.
  static ReadError variant(std::uint64_t position, std::vector<VariantFailure> attempts);

  /// A copy holds its own contents; a moved-from error reads as end of data.
  ReadError(const ReadError& other);
  ReadError(ReadError&& other) noexcept;
  ReadError& operator=(const ReadError& other);
  ReadError& operator=(ReadError&& other) noexcept;
  ~ReadError();

  /// Appends a context entry, wrapping only the first time (innermost first).
  ReadError with_context(ContextEntry entry) &&;
  /// Appends where a decoder without context entries failed (innermost first).
  ReadError with_failure_point(FailurePoint point) &&;

  Kind kind() const;
  /// The failure under all context entries.
  const ReadError& innermost() const;
  /// Context entries, innermost first (empty unless kind() is Context).
  const std::vector<ContextEntry>& context() const;
  /// The I/O error of an Io failure (else of the innermost failure, if Io).
  const IoError* io() const;
  bool is_end_of_data() const;
  std::uint64_t position() const;
  const std::string& assertion_message() const;
  const std::vector<VariantFailure>& variants() const;
  /// Failure points, innermost first.
  const std::vector<FailurePoint>& failure_points() const;

  /// Text rendering (multi-line when there are context entries).
  std::string message() const;
  /// A read error ends a cause chain: its inner failures and context entries
  /// are part of its own text.
  std::optional<ErrorRef> cause() const { return std::nullopt; }
  /// Debug form; failure points follow as " in [Record.field at 0x.., ...]".
  std::string debug() const;

 private:
  // The contents live behind one pointer, made only when an error is, so a
  // std::expected holding a ReadError stays small on the success path.
  struct Rep;
  explicit ReadError(std::unique_ptr<Rep> rep);
  const Rep& rep() const;
  std::string debug_kind() const;
  std::unique_ptr<Rep> rep_;
};

/// One alternative that was tried, with the reason it failed.
struct VariantFailure {
  std::string name;
  ReadError error;
};

}  // namespace marrowvale::common
