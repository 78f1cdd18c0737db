#pragma once
// The system calls that file writing goes through (FileOps), and replacing a
// file without ever writing into what is already there: the new content goes
// to a temporary file beside the target, is synced, and is renamed over the
// target, whose folder is then synced.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "marrowvale/dat/error.hpp"

namespace marrowvale::dat {

/// The system calls that file writing goes through. The default calls the
/// system (retrying interrupted calls); tests substitute a layer that fails.
class FileOps {
 public:
  virtual ~FileOps() = default;
  /// Reads up to `buffer.size()` bytes; 0 at end of file.
  [[nodiscard]] virtual std::expected<std::size_t, IoError> read(int fd,
                                                                 std::span<std::uint8_t> buffer);
  /// Writes some of `data` at `offset`; the count written.
  [[nodiscard]] virtual std::expected<std::size_t, IoError> write_at(
      int fd, std::span<const std::uint8_t> data, std::uint64_t offset);
  /// Flushes the file (or folder) to stable storage.
  [[nodiscard]] virtual std::expected<void, IoError> sync(int fd);
  /// Renames `from` to `to` inside folder `dir_fd`. With `replace` false it
  /// fails with EEXIST when `to` exists.
  [[nodiscard]] virtual std::expected<void, IoError> rename(int dir_fd, const char* from,
                                                            const char* to, bool replace);
  /// Closes `fd`; the descriptor is released even when this fails.
  [[nodiscard]] virtual std::expected<void, IoError> close(int fd);
};

/// The FileOps that call the system.
FileOps& system_file_ops();

/// Writes all of `data` at `offset`; "failed to write whole buffer" when a
/// write accepts nothing.
[[nodiscard]] std::expected<void, IoError> write_all_at(FileOps& ops, int fd,
                                                        std::span<const std::uint8_t> data,
                                                        std::uint64_t offset);
/// Reads `path` to its end.
[[nodiscard]] std::expected<Bytes, IoError> read_whole_file(const std::filesystem::path& path,
                                                            FileOps& ops = system_file_ops());

/// The replacement of one file: a temporary file with an unpredictable name,
/// created exclusively and without following links beside the target, that
/// commit() renames over the target and that is removed if never committed.
class AtomicFile {
 public:
  /// Starts replacing `target`. Fails when the target exists and is neither
  /// a regular file nor a symbolic link (a link is replaced, not followed).
  /// A regular target's permission bits carry over to the new file.
  [[nodiscard]] static std::expected<AtomicFile, IoError> create(
      const std::filesystem::path& target, FileOps& ops = system_file_ops());
  /// The same for `name` inside the open folder `dir_fd` (which is duplicated).
  [[nodiscard]] static std::expected<AtomicFile, IoError> create_at(
      int dir_fd, std::string_view name, FileOps& ops = system_file_ops());

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  /// Removes the temporary file unless it was committed.
  ~AtomicFile();

  /// Gives the new file the permission bits `mode` in place of the target's
  /// (nothing on Windows, as platform::set_mode).
  [[nodiscard]] std::expected<void, IoError> set_mode(unsigned mode);
  /// Writes all of `data` at `offset` of the temporary file.
  [[nodiscard]] std::expected<void, IoError> write_at(std::span<const std::uint8_t> data,
                                                      std::uint64_t offset);
  /// Syncs and closes the temporary file, renames it over the target (with
  /// `replace` false: fails with EEXIST if the target exists), syncs the
  /// folder. On a failure before the rename the target is untouched and the
  /// temporary file is gone; a failed folder sync leaves the new file in place.
  ///
  /// `release_target`, when given, closes what the caller holds open of the
  /// target. It is called, and the rename tried once more, only when the rename
  /// was refused with EACCES: where the file system cannot rename over a file
  /// that is open (Windows without renames of POSIX semantics), the caller's
  /// own handle is then no obstacle, and anyone else's still fails the rename.
  [[nodiscard]] std::expected<void, IoError> commit(
      bool replace = true, const std::function<void()>& release_target = {}) &&;

  /// The temporary file's name inside the target's folder.
  const std::string& temporary_name() const { return temp_name_; }

 private:
  AtomicFile(FileOps& ops, int dir_fd, std::string target_name);
  void discard();

  FileOps* ops_;
  int dir_fd_;
  int fd_ = -1;
  int slot_ = -1;         // entry in the signal-time cleanup list
  bool created_ = false;  // the temporary file exists and is ours to remove
  std::string target_name_;
  std::string temp_name_;
};

}  // namespace marrowvale::dat
