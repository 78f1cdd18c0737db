#pragma once
// Positional-read sources: read at an absolute offset without moving any
// shared position, so one source serves many threads.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "marrowvale/dat/error.hpp"

namespace marrowvale::dat {

/// The interface the archive reader reads through.
class FileExtPolyfill {
 public:
  virtual ~FileExtPolyfill() = default;
  /// The source's current length in bytes.
  [[nodiscard]] virtual std::expected<std::uint64_t, IoError> len_compat() const = 0;
  /// Fills all of `buffer` from `offset`, or fails ("failed to fill whole
  /// buffer" when the source ends first). An empty buffer succeeds at once.
  [[nodiscard]] virtual std::expected<void, IoError> read_exact_at_compat(
      std::span<std::uint8_t> buffer, std::uint64_t offset) const = 0;
  /// As read_exact_at_compat(), for a small range a reader wants exactly: a
  /// source that reads ahead in blocks fetches just these bytes instead, and
  /// with `keep` holds on to them for a later read of the same range.
  [[nodiscard]] virtual std::expected<void, IoError> read_exact_range_at(
      std::span<std::uint8_t> buffer, std::uint64_t offset, bool /*keep*/) const {
    return read_exact_at_compat(buffer, offset);
  }
  /// `length` bytes from `offset`.
  struct Range {
    std::uint64_t offset = 0, length = 0;
  };
  /// Says that these ranges are read next, so that a remote source may fetch
  /// them at once, in one request where it can. Reports nothing: the reads
  /// that follow fail as they would have.
  virtual void prefetch(std::span<const Range> /*ranges*/) const {}
  /// A direct view of `len` bytes at `offset` when the source is in memory,
  /// else null. Callers check bounds before asking.
  virtual const std::uint8_t* view_at(std::uint64_t /*offset*/, std::uint64_t /*len*/) const {
    return nullptr;
  }
};

/// The text of the error that refuses a FIFO, device, socket or directory.
inline constexpr std::string_view NOT_A_REGULAR_FILE = "not a regular file";

/// Opens the regular file `path` read-only for `pread`; never blocks on a
/// FIFO or device, refusing them with NOT_A_REGULAR_FILE.
[[nodiscard]] std::expected<std::unique_ptr<FileExtPolyfill>, IoError> open_file_source(
    const std::filesystem::path& path);

/// Maps the regular file `path` read-only. The length is fixed at open. A file truncated by
/// someone else while mapped can fault the process (SIGBUS) on access, so use
/// this only for archives nobody rewrites in place (MvaUpdater only appends and
/// rewrites the header, which a reader has read already; both are safe).
[[nodiscard]] std::expected<std::unique_ptr<FileExtPolyfill>, IoError> open_mapped_source(
    const std::filesystem::path& path);

/// A pread source over the open descriptor `fd`, which it takes over and closes.
std::unique_ptr<FileExtPolyfill> fd_source(int fd);

/// A source over bytes held in memory (tests, fuzzers, embedded archives).
std::unique_ptr<FileExtPolyfill> memory_source(Bytes bytes);

}  // namespace marrowvale::dat
