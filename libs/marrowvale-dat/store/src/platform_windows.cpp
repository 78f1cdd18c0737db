// The platform layer on Windows: Win32 handles behind C runtime descriptors.
// Paths are UTF-8 in our interfaces and UTF-16 here, which std::filesystem::path
// converts between.

#include <windows.h>
// windows.h first: winternl.h needs its types.
#include <winternl.h>
// After windows.h, which they need.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "marrowvale/dat/platform.hpp"
#include "marrowvale/dat/positional_source.hpp"

// ntdll's positional calls, which winternl.h does not declare.
extern "C" NTSTATUS NTAPI NtReadFile(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG,
                                     PLARGE_INTEGER, PULONG);
extern "C" NTSTATUS NTAPI NtWriteFile(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG,
                                      PLARGE_INTEGER, PULONG);

namespace marrowvale::dat::platform {

namespace {

// Win32 errors as the errno values the rest of the library branches on and
// reports (EEXIST for a name that is taken, ENOENT for one that is missing).
int errno_of(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    default:
      return EIO;
  }
}

std::unexpected<IoError> os_error(int code) {
  return std::unexpected(IoError::from_errno(code));
}

std::unexpected<IoError> last_error() {
  return os_error(errno_of(::GetLastError()));
}

// Positional reads and writes call the native calls the Win32 ones wrap: with
// an OVERLAPPED, ReadFile and WriteFile cost a round trip to Wine's server
// each (55 and 89 us against 1.6 here), and on Windows they add nothing.
constexpr NTSTATUS kStatusEndOfFile = static_cast<NTSTATUS>(0xC0000011L);

std::unexpected<IoError> nt_error(NTSTATUS status) {
  return os_error(errno_of(::RtlNtStatusToDosError(status)));
}

std::unexpected<IoError> not_regular() {
  return std::unexpected(IoError::other(std::string(NOT_A_REGULAR_FILE)));
}

// Every handle lets others read, write and delete or rename the file, so
// readers keep reading while an archive is updated in place or replaced.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handle_of(int fd) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

// The descriptor that owns `h` from now on (closing it closes the handle).
std::expected<int, IoError> adopt(HANDLE h, int flags) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return os_error(EMFILE);
  }
  return fd;
}

// The names Windows keeps for devices in every folder ("NUL", "con.txt",
// "COM1:", "LPT¹"): the part before the first '.' or ':', less trailing spaces.
bool is_device_name(const std::filesystem::path& name) {
  std::wstring stem = name.filename().wstring();
  stem = stem.substr(0, stem.find_first_of(L".:"));
  while (!stem.empty() && (stem.back() == L' ')) stem.pop_back();
  std::ranges::transform(stem, stem.begin(),
                         [](wchar_t c) { return c >= L'a' && c <= L'z' ? c - L'a' + L'A' : c; });
  static constexpr std::array<std::wstring_view, 6> kFixed = {L"CON", L"PRN",    L"AUX",
                                                              L"NUL", L"CONIN$", L"CONOUT$"};
  if (std::ranges::find(kFixed, stem) != kFixed.end()) return true;
  // COM0 to COM9 and LPT0 to LPT9, and the superscript digits one to three.
  static constexpr std::wstring_view kPortDigits = L"0123456789\u00b9\u00b2\u00b3";
  return stem.size() == 4 && (stem.starts_with(L"COM") || stem.starts_with(L"LPT")) &&
         kPortDigits.find(stem[3]) != std::wstring_view::npos;
}

// A name Windows opens as something other than a file of its own: a device, or
// with a ':', a stream of another file on NTFS (after a device name, the device).
bool is_special_name(const std::filesystem::path& path) {
  return path.filename().native().find(L':') != std::wstring::npos || is_device_name(path);
}

bool is_directory_path(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool is_directory_handle(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileInformationByHandle(h, &info) != 0 &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The path of the folder open as `dir`, for the calls that take names.
std::expected<std::filesystem::path, IoError> path_of(int dir) {
  const HANDLE h = handle_of(dir);
  if (h == INVALID_HANDLE_VALUE) return os_error(EBADF);
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return last_error();
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(n);
  }
}

std::expected<std::filesystem::path, IoError> path_at(int dir, std::string_view name) {
  auto base = path_of(dir);
  if (!base) return std::unexpected(base.error());
  // Under the folder's "\\?\" path Windows would keep the name's trailing dots
  // and spaces, which every other open drops: dropped here too, so that a file
  // written by a name is the file that name opens.
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  return *base / path_from_utf8(name);
}

// Win32 calls move at most a DWORD at once.
DWORD chunk(std::size_t size) {
  return static_cast<DWORD>(std::min<std::size_t>(size, 1U << 30));
}

OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

}  // namespace

std::expected<int, IoError> open_regular(const std::filesystem::path& path, Access access,
                                         bool check_path_first) {
  // A device name opens the device, whatever folder it is in: refused by name.
  if (is_special_name(path)) return not_regular();
  if (check_path_first && is_directory_path(path)) return not_regular();
  const DWORD rights = access == Access::Read ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  const HANDLE h = ::CreateFileW(path.c_str(), rights, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // A folder cannot be opened as a file at all.
    if (::GetLastError() == ERROR_ACCESS_DENIED && is_directory_path(path)) return not_regular();
    return last_error();
  }
  if (::GetFileType(h) != FILE_TYPE_DISK || is_directory_handle(h)) {
    ::CloseHandle(h);
    return not_regular();
  }
  return adopt(h, access == Access::Read ? _O_RDONLY : _O_RDWR);
}

std::expected<int, IoError> create_truncate(const std::filesystem::path& path) {
  if (is_special_name(path)) return not_regular();
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  return adopt(h, _O_WRONLY);
}

std::expected<int, IoError> open_unnamed_temporary(const std::filesystem::path& dir) {
  // Windows has no unnamed files: a hidden name that the system deletes when
  // the last handle closes.
  const std::filesystem::path where = dir.empty() ? temporary_directory() : dir;
  for (int attempt = 0;; ++attempt) {
    const auto path = where / fmt::format(".marrowvale.{:016x}.tmp", random_u64());
    const HANDLE h = ::CreateFileW(
        path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) return adopt(h, _O_RDWR);
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_EXISTS || attempt == 8) return os_error(errno_of(err));
  }
}

std::expected<std::uint64_t, IoError> file_length(int fd) {
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(handle_of(fd), &size) == 0) return last_error();
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::expected<unsigned, IoError> permission_bits(int fd) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(handle_of(fd), &info) == 0) return last_error();
  return (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0400U : 0600U;
}

bool is_regular(int fd) {
  const HANDLE h = handle_of(fd);
  return h != INVALID_HANDLE_VALUE && ::GetFileType(h) == FILE_TYPE_DISK && !is_directory_handle(h);
}

bool is_terminal(int fd) {
  // _isatty also says yes for NUL; only a console has a console mode.
  DWORD mode = 0;
  return ::GetConsoleMode(handle_of(fd), &mode) != 0;
}

std::expected<std::size_t, IoError> read_at(int fd, std::span<std::uint8_t> buffer,
                                            std::uint64_t offset) {
  // A synchronous read at an explicit offset: the handle's own position is not
  // consulted (though left after the bytes read), so threads sharing the handle
  // do not disturb each other; Windows serialises them on the file object.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  IO_STATUS_BLOCK io{};
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  const NTSTATUS status = ::NtReadFile(handle_of(fd), nullptr, nullptr, nullptr, &io, buffer.data(),
                                       chunk(buffer.size()), &at, nullptr);
  if (status == kStatusEndOfFile) return 0;
  if (status < 0) return nt_error(status);
  return io.Information;
}

std::expected<std::size_t, IoError> read(int fd, std::span<std::uint8_t> buffer) {
  DWORD got = 0;
  if (::ReadFile(handle_of(fd), buffer.data(), chunk(buffer.size()), &got, nullptr) == 0) {
    // The writer of a pipe closed its end: the end of the input.
    if (::GetLastError() == ERROR_BROKEN_PIPE || ::GetLastError() == ERROR_HANDLE_EOF) return 0;
    return last_error();
  }
  return got;
}

std::expected<std::size_t, IoError> write_at(int fd, std::span<const std::uint8_t> data,
                                             std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return os_error(EFBIG);
  IO_STATUS_BLOCK io{};
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  const NTSTATUS status =
      ::NtWriteFile(handle_of(fd), nullptr, nullptr, nullptr, &io,
                    const_cast<std::uint8_t*>(data.data()), chunk(data.size()), &at, nullptr);
  if (status < 0) return nt_error(status);
  return io.Information;
}

std::expected<void, IoError> sync(int fd) {
  const HANDLE h = handle_of(fd);
  if (::FlushFileBuffers(h) != 0) return {};
  // A folder cannot be flushed, and needs not be: renames are written through.
  if (is_directory_handle(h)) return {};
  return last_error();
}

std::expected<void, IoError> close(int fd) {
  if (::_close(fd) != 0) return os_error(errno);
  return {};
}

void close_quietly(int fd) noexcept {
  ::_close(fd);
}

std::expected<int, IoError> duplicate(int fd) {
  const int dup = ::_dup(fd);
  if (dup < 0) return os_error(errno);
  return dup;
}

std::expected<const void*, IoError> map_read_only(int fd, std::uint64_t length) {
  if (length > SIZE_MAX) return os_error(EFBIG);
  const HANDLE mapping = ::CreateFileMappingW(handle_of(fd), nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return last_error();
  // The view keeps the mapping alive.
  const void* base = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(length));
  const DWORD err = ::GetLastError();
  ::CloseHandle(mapping);
  if (base == nullptr) return os_error(errno_of(err));
  return base;
}

void unmap(const void* base, std::uint64_t /*length*/) noexcept {
  ::UnmapViewOfFile(base);
}

std::expected<bool, IoError> try_lock_exclusive(int fd) {
  // Windows locks are mandatory: a lock on the archive's bytes would stop its
  // readers. One byte at the far end of the offsets, past any data, is a lock
  // only other updaters ask for.
  OVERLAPPED o = at_offset(static_cast<std::uint64_t>(INT64_MAX) - 1);
  if (::LockFileEx(handle_of(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &o) != 0)
    return true;
  const DWORD err = ::GetLastError();
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return false;
  return os_error(errno_of(err));
}

bool names_same_file(const std::filesystem::path& path, int fd) {
  const HANDLE now = ::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (now == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a{};
  BY_HANDLE_FILE_INFORMATION b{};
  const bool same = ::GetFileInformationByHandle(now, &a) != 0 &&
                    ::GetFileInformationByHandle(handle_of(fd), &b) != 0 &&
                    a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                    a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
  ::CloseHandle(now);
  return same;
}

std::expected<int, IoError> open_directory(const std::filesystem::path& path) {
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  if (!is_directory_handle(h)) {
    ::CloseHandle(h);
    return os_error(ENOTDIR);
  }
  return adopt(h, _O_RDONLY);
}

std::expected<Entry, IoError> entry_at(int dir, std::string_view name) {
  auto path = path_at(dir, name);
  if (!path) return std::unexpected(path.error());
  if (is_special_name(*path)) return Entry{EntryKind::Other};
  const DWORD attributes = ::GetFileAttributesW(path->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Entry{};
    return os_error(errno_of(err));
  }
  // Symbolic links and junctions alike: replaced, never followed.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Entry{EntryKind::Link};
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Entry{EntryKind::Directory};
  return Entry{EntryKind::Regular, (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444U : 0666U};
}

std::expected<int, IoError> create_exclusive_at(int dir, std::string_view name) {
  auto path = path_at(dir, name);
  if (!path) return std::unexpected(path.error());
  // CREATE_NEW fails on any existing name, a reparse point included, so
  // nothing is followed.
  const HANDLE h =
      ::CreateFileW(path->c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  return adopt(h, _O_RDWR);
}

std::expected<void, IoError> set_mode(int /*fd*/, int /*mode*/) {
  // Access on Windows is the folder's inherited ACL; there are no mode bits to carry over.
  return {};
}

namespace {

// Renames `source` over `target` by handle with POSIX semantics: readers that
// hold the target open (all share deletion) keep reading the old file, as on
// Linux, and a read-only target is replaced. Windows 10 1809 and later on NTFS;
// false where the system or the file system has no such rename (Wine 8, FAT).
std::expected<bool, IoError> replace_posix(const std::filesystem::path& source,
                                           const std::filesystem::path& target) {
  const std::wstring& name = target.native();
  std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS, _POSIX_SEMANTICS and _IGNORE_READONLY_ATTRIBUTE,
  // the last of which MinGW's headers lack.
  info->Flags = 0x1 | 0x2 | 0x40;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::copy_n(name.data(), name.size(), info->FileName);
  // The temporary file is ours; a reparse point there is renamed, not followed.
  const HANDLE h = ::CreateFileW(source.c_str(), DELETE | GENERIC_WRITE, kShareAll, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  // FileRenameInfoEx, which MinGW's headers declare only for newer targets than ours.
  constexpr auto kRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  const BOOL renamed =
      ::SetFileInformationByHandle(h, kRenameInfoEx, info, static_cast<DWORD>(buffer.size()));
  const DWORD err = renamed != 0 ? ERROR_SUCCESS : ::GetLastError();
  // NTFS writes its log, and with it the new name, when the renamed file is flushed.
  if (renamed != 0) ::FlushFileBuffers(h);
  ::CloseHandle(h);
  if (renamed != 0) return true;
  if (err == ERROR_INVALID_PARAMETER || err == ERROR_NOT_SUPPORTED ||
      err == ERROR_INVALID_FUNCTION || err == ERROR_INVALID_LEVEL)
    return false;
  return os_error(errno_of(err));
}

}  // namespace

std::expected<void, IoError> rename_at(int dir, const char* from, const char* to, bool replace) {
  auto source = path_at(dir, from);
  if (!source) return std::unexpected(source.error());
  auto target = path_at(dir, to);
  if (!target) return std::unexpected(target.error());
  if (replace) {
    auto posix = replace_posix(*source, *target);
    if (!posix) return std::unexpected(posix.error());
    if (*posix) return {};
  }
  // A reparse point at the target is replaced itself, not followed. A target that any
  // handle holds open cannot be replaced so: EACCES.
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (::MoveFileExW(source->c_str(), target->c_str(), flags) == 0) return last_error();
  return {};
}

void unlink_at(int dir, const char* name) noexcept {
  // Called from the console's handler thread, where allocating is allowed; an
  // allocation that fails leaves the file.
  try {
    if (auto path = path_at(dir, name)) ::DeleteFileW(path->c_str());
  } catch (...) {
  }
}

std::expected<int, IoError> make_directory_at(int dir, std::string_view name) {
  auto path = path_at(dir, name);
  if (!path) return std::unexpected(path.error());
  if (is_device_name(*path)) return os_error(ENOTDIR);
  if (::CreateDirectoryW(path->c_str(), nullptr) == 0 && ::GetLastError() != ERROR_ALREADY_EXISTS)
    return last_error();
  const HANDLE h =
      ::CreateFileW(path->c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h, &info) == 0) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    return os_error(errno_of(err));
  }
  // A link or junction is never entered, as O_NOFOLLOW refuses one.
  const int refused = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? ELOOP
                      : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0   ? ENOTDIR
                                                                                  : 0;
  if (refused != 0) {
    ::CloseHandle(h);
    return os_error(refused);
  }
  return adopt(h, _O_RDONLY);
}

std::expected<void, IoError> make_directory(const std::filesystem::path& path) {
  if (::CreateDirectoryW(path.c_str(), nullptr) == 0 && ::GetLastError() != ERROR_ALREADY_EXISTS)
    return last_error();
  return {};
}

std::uint64_t random_u64() {
  // The C runtime's rand_s, from the system's generator.
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

unsigned available_cpus() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) != 0 && process != 0)
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
  return std::max(1U, std::thread::hardware_concurrency());
}

int standard_input() {
  return ::_fileno(stdin);
}

void use_binary_standard_streams() {
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
}

std::filesystem::path temporary_directory() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path(".") : dir;
}

std::filesystem::path path_from_utf8(std::string_view text) {
  // Bytes that are not UTF-8 become U+FFFD (no MB_ERR_INVALID_CHARS).
  if (text.empty() || text.size() > INT_MAX) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return std::filesystem::path(std::move(wide));
}

std::string utf8_of(const std::filesystem::path& path) {
  // A lone surrogate becomes U+FFFD (no WC_ERR_INVALID_CHARS).
  const std::wstring& wide = path.native();
  if (wide.empty() || wide.size() > INT_MAX) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                        nullptr, nullptr);
  return text;
}

std::filesystem::path reopenable_path(int fd) {
  auto path = path_of(fd);
  return path ? *path : std::filesystem::path();
}

namespace {

std::atomic<void (*)() noexcept> g_cleanup{nullptr};

// Runs on a thread of its own. Returning FALSE hands the event on to the
// default handler, which ends the process as the event would have.
BOOL WINAPI cleanup_on_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (auto* cleanup = g_cleanup.load()) cleanup();
      break;
    default:
      break;
  }
  return FALSE;
}

}  // namespace

void on_interrupt(void (*cleanup)() noexcept) {
  // Installed once however often this is called: the handlers form a list.
  if (g_cleanup.exchange(cleanup) == nullptr) ::SetConsoleCtrlHandler(cleanup_on_event, TRUE);
}

}  // namespace marrowvale::dat::platform
