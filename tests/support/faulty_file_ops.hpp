#pragma once
// A FileOps that makes the Nth write, sync, rename or close fail (counted
// together, 1-based), once or from then on, and records what was called.
// Shared by the writer's and the tool's fault sweeps.

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "marrowvale/dat/atomic_file.hpp"
#include "marrowvale/dat/platform.hpp"

namespace test_support {

class FaultyFileOps final : public marrowvale::dat::FileOps {
 public:
  using IoError = marrowvale::common::IoError;
  template <class T>
  using Result = std::expected<T, IoError>;

  /// `nth` 0 never fails. `persistent`: every call from the Nth on fails.
  explicit FaultyFileOps(int nth = 0, bool persistent = false)
      : nth_(nth), persistent_(persistent) {}

  /// Reads fail at the Nth read call (0: never); each read returns at most
  /// `read_chunk` bytes, so a failure can fall in the middle of a file.
  int fail_read = 0;
  std::size_t read_chunk = 1 << 20;

  bool fired() const { return fired_; }
  /// Renames that took place before any fault, i.e. files already replaced.
  int renames_before_fault() const { return renames_before_fault_; }
  /// The calls in order: "write", "sync", "sync-dir", "rename", "close".
  const std::vector<std::string>& trace() const { return trace_; }

  Result<std::size_t> read(int fd, std::span<std::uint8_t> buffer) override {
    if (fail_read != 0 && ++reads_ == fail_read) return std::unexpected(IoError::from_errno(EIO));
    return FileOps::read(fd, buffer.first(std::min(buffer.size(), read_chunk)));
  }
  Result<std::size_t> write_at(int fd, std::span<const std::uint8_t> data,
                               std::uint64_t offset) override {
    trace_.push_back("write");
    if (hit()) return std::unexpected(IoError::from_errno(EIO));
    return FileOps::write_at(fd, data, offset);
  }
  Result<void> sync(int fd) override {
    // What is synced is the file or its folder.
    trace_.push_back(marrowvale::dat::platform::is_regular(fd) ? "sync" : "sync-dir");
    if (hit()) return std::unexpected(IoError::from_errno(EIO));
    return FileOps::sync(fd);
  }
  Result<void> rename(int dir_fd, const char* from, const char* to, bool replace) override {
    trace_.push_back("rename");
    if (hit()) return std::unexpected(IoError::from_errno(EIO));
    auto r = FileOps::rename(dir_fd, from, to, replace);
    if (r && !fired_) ++renames_before_fault_;
    return r;
  }
  Result<void> close(int fd) override {
    trace_.push_back("close");
    // Like the system: the descriptor is gone even when close reports failure.
    auto r = FileOps::close(fd);
    if (hit()) return std::unexpected(IoError::from_errno(EIO));
    return r;
  }

 private:
  bool hit() {
    ++calls_;
    const bool h = nth_ != 0 && (persistent_ ? calls_ >= nth_ : calls_ == nth_);
    if (h) fired_ = true;
    return h;
  }
  int nth_;
  bool persistent_;
  int calls_ = 0;
  int reads_ = 0;
  bool fired_ = false;
  int renames_before_fault_ = 0;
  std::vector<std::string> trace_;
};

/// The names in `dir`, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

}  // namespace test_support
