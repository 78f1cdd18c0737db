#pragma once
// What the store and the project's programs ask of the operating system, with
// one implementation for POSIX (platform_posix.cpp) and one for Windows
// (platform_windows.cpp). Files are named by `int` descriptors on both: on
// Windows these are C runtime descriptors over handles that this layer opens,
// so the callers and FileOps keep one shape.
//
// Where Windows behaves otherwise:
// - Files are opened with FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, so readers keep
//   reading while an archive is updated in place. A mapped file cannot be renamed over (the
//   rename fails with EACCES and the target stays whole), nor truncated.
// - The update lock is LockFileEx on one byte far past any data: Windows locks are mandatory,
//   and a lock on the archive's bytes would block its readers.
// - Folders are opened as handles too; a rename inside one is MoveFileExW on the folder's path,
//   with MOVEFILE_WRITE_THROUGH, and a folder needs (and gets) no separate sync.
// - Reparse points (symbolic links, junctions) are never followed when a file is created or
//   replaced: they are replaced, as symbolic links are on Linux.
// - Interrupts are the console's Ctrl-C, Ctrl-Break and close events.
// - A file is replaced by a rename of POSIX semantics (Windows 10 1809 and later, NTFS), so
//   readers of the old file read on and a read-only target is replaced. Where there is none
//   (older systems, FAT, Wine) the rename fails with EACCES while any handle holds the target
//   open, its owner's own included: AtomicFile::commit lets its caller close those and tries
//   once more, which is how an archive is compacted; a reader elsewhere still fails it.
// - Names are UTF-8 at every interface here and UTF-16 at the system's; a name holding ':'
//   (a stream on NTFS) and the device names, with or without a colon, are not regular files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "marrowvale/common/io_error.hpp"

namespace marrowvale::dat::platform {

using common::IoError;

/// The longest file name a folder holds.
inline constexpr std::size_t kMaxName = 255;

/// How open_regular opens a file.
enum class Access { Read, ReadWrite };

/// Opens the regular file `path` without blocking on a FIFO or device, which
/// are refused with NOT_A_REGULAR_FILE, as are folders (and on Windows device
/// names such as CON and NUL). With `check_path_first` the type is looked up
/// before opening, so that such a file is never opened at all.
[[nodiscard]] std::expected<int, IoError> open_regular(const std::filesystem::path& path,
                                                       Access access, bool check_path_first);
/// Creates or truncates `path` for writing (permissions 0666 less the umask).
[[nodiscard]] std::expected<int, IoError> create_truncate(const std::filesystem::path& path);
/// An unnamed read-write temporary file in `dir` (a named one removed when closed where
/// the file system has no unnamed files); in the system's temporary folder when `dir` is empty.
[[nodiscard]] std::expected<int, IoError> open_unnamed_temporary(const std::filesystem::path& dir);

/// The file's length in bytes.
[[nodiscard]] std::expected<std::uint64_t, IoError> file_length(int fd);
/// The permission bits of the open file (its mode & 07777). On Windows, where access is the
/// folder's inherited ACL, what the owner may do: 0600, or 0400 for a read-only file.
[[nodiscard]] std::expected<unsigned, IoError> permission_bits(int fd);
/// Whether `fd` is a regular file (false for pipes, terminals, devices).
bool is_regular(int fd);
/// Whether `fd` is a terminal.
bool is_terminal(int fd);
/// Reads up to `buffer.size()` bytes at `offset`; 0 at the end. Safe from many threads on one
/// descriptor (on Windows they take turns, and the file position is left after the bytes read:
/// never mix read() and read_at() on one descriptor).
[[nodiscard]] std::expected<std::size_t, IoError> read_at(int fd, std::span<std::uint8_t> buffer,
                                                          std::uint64_t offset);
/// Reads up to `buffer.size()` bytes from the file position; 0 at the end.
[[nodiscard]] std::expected<std::size_t, IoError> read(int fd, std::span<std::uint8_t> buffer);
/// Writes some of `data` at `offset`; the count written.
[[nodiscard]] std::expected<std::size_t, IoError> write_at(int fd,
                                                           std::span<const std::uint8_t> data,
                                                           std::uint64_t offset);
/// Flushes a file or folder to stable storage.
[[nodiscard]] std::expected<void, IoError> sync(int fd);
/// Closes `fd`; the descriptor is released even when this fails.
[[nodiscard]] std::expected<void, IoError> close(int fd);
/// Closes `fd`, ignoring failure.
void close_quietly(int fd) noexcept;
/// A second descriptor for what `fd` names.
[[nodiscard]] std::expected<int, IoError> duplicate(int fd);

/// A read-only memory map of the first `length` bytes (not zero) of `fd`.
[[nodiscard]] std::expected<const void*, IoError> map_read_only(int fd, std::uint64_t length);
void unmap(const void* base, std::uint64_t length) noexcept;

/// Takes the exclusive update lock on `fd` without waiting: false when another holds it.
[[nodiscard]] std::expected<bool, IoError> try_lock_exclusive(int fd);
/// Whether `path` still names the file open as `fd`.
[[nodiscard]] bool names_same_file(const std::filesystem::path& path, int fd);

/// Opens the folder `path` (a folder descriptor for the calls ending in `_at`).
[[nodiscard]] std::expected<int, IoError> open_directory(const std::filesystem::path& path);
/// What the name `name` inside folder `dir` is, without following a link.
enum class EntryKind { Missing, Regular, Link, Directory, Other };
struct Entry {
  EntryKind kind = EntryKind::Missing;
  unsigned mode = 0;  // permission bits of a regular file
};
[[nodiscard]] std::expected<Entry, IoError> entry_at(int dir, std::string_view name);
/// Creates `name` in `dir` exclusively, for writing, private to the owner,
/// never following a link; EEXIST when the name is taken.
[[nodiscard]] std::expected<int, IoError> create_exclusive_at(int dir, std::string_view name);
/// Gives the file `mode`'s permission bits, or what a new file gets under the umask when
/// `mode` is negative. On Windows nothing: access is the folder's inherited ACL, and a new
/// file does not carry a target's read-only attribute.
[[nodiscard]] std::expected<void, IoError> set_mode(int fd, int mode);
/// Renames `from` to `to` inside folder `dir`. With `replace` false it fails
/// with EEXIST when `to` exists.
[[nodiscard]] std::expected<void, IoError> rename_at(int dir, const char* from, const char* to,
                                                     bool replace);
/// Removes `name` from `dir`. Safe in a signal handler (POSIX) or console handler (Windows).
void unlink_at(int dir, const char* name) noexcept;
/// Creates folder `name` in `dir` (an existing one is fine) and opens it, never
/// following a link.
[[nodiscard]] std::expected<int, IoError> make_directory_at(int dir, std::string_view name);
/// Creates folder `path` (an existing one is fine).
[[nodiscard]] std::expected<void, IoError> make_directory(const std::filesystem::path& path);

/// 64 unpredictable bits for temporary names.
std::uint64_t random_u64();
/// The processors this process may run on.
unsigned available_cpus();

/// The descriptor of standard input.
int standard_input();
/// Switches standard input and output to binary mode (Windows; POSIX has no other), so that
/// payloads pass through unchanged.
void use_binary_standard_streams();
/// The folder for temporary files: TMPDIR or /tmp on POSIX, the user's temporary folder on
/// Windows.
std::filesystem::path temporary_directory();
/// The path that UTF-8 `text` names (on Windows, in UTF-16; bytes that are not UTF-8
/// become U+FFFD there, and stay as they are on POSIX). Every path made from a string
/// goes through here: on Windows, std::filesystem::path reads a std::string in the ANSI
/// code page.
std::filesystem::path path_from_utf8(std::string_view text);
/// `path` as UTF-8 (on POSIX, its bytes as they are; on Windows a lone surrogate becomes
/// U+FFFD). Never throws, unlike path::string() and path::u8string() on Windows.
std::string utf8_of(const std::filesystem::path& path);
/// The program's arguments in UTF-8: on Windows taken from the UTF-16 command line, as
/// `argv` holds them in the ANSI code page; on POSIX `argv` as it is.
std::vector<std::string> utf8_arguments(int argc, char** argv);
/// A path that opens the file behind `fd` once more (standard input's or a spooled copy's).
std::filesystem::path reopenable_path(int fd);

/// Calls `cleanup` (which must be safe in a signal handler) on an interrupt or
/// termination request, then ends the process as that event would. Events the
/// process was started ignoring stay ignored.
void on_interrupt(void (*cleanup)() noexcept);

}  // namespace marrowvale::dat::platform
