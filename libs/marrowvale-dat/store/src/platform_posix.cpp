// The platform layer on POSIX systems (Linux).

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "marrowvale/dat/platform.hpp"
#include "marrowvale/dat/positional_source.hpp"

namespace marrowvale::dat::platform {

namespace {

std::unexpected<IoError> os_error(int code) {
  return std::unexpected(IoError::from_errno(code));
}

std::unexpected<IoError> not_regular() {
  return std::unexpected(IoError::other(std::string(NOT_A_REGULAR_FILE)));
}

}  // namespace

std::expected<int, IoError> open_regular(const std::filesystem::path& path, Access access,
                                         bool check_path_first) {
  // A FIFO or device is never opened at all when its type shows first, and
  // one the process may not open is still only "not a regular file".
  if (check_path_first) {
    struct stat before {};
    if (::stat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode)) return not_regular();
  }
  const int mode = access == Access::Read ? O_RDONLY : O_RDWR;
  int raw;
  do {
    // Never blocks on a FIFO swapped in for the file; the type is checked on
    // what was opened, so nothing can be swapped in between.
    raw = ::open(path.c_str(), mode | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(raw, &st) != 0) {
    const int err = errno;
    ::close(raw);
    return os_error(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(raw);
    return not_regular();
  }
  return raw;
}

std::expected<int, IoError> create_truncate(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  return fd;
}

std::expected<int, IoError> open_unnamed_temporary(const std::filesystem::path& dir) {
  if (!dir.empty()) {
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return os_error(errno);
    return fd;
  }
  std::error_code ec;
  const auto tmp = std::filesystem::temp_directory_path(ec);
  if (!ec) {
    const int fd = ::open(tmp.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
  }
  // Folders whose file system has no unnamed files: a classic temporary file.
  std::FILE* f = std::tmpfile();
  if (f == nullptr) return os_error(errno);
  const int fd = ::dup(::fileno(f));
  const int saved = errno;
  std::fclose(f);
  if (fd < 0) return os_error(saved);
  return fd;
}

std::expected<std::uint64_t, IoError> file_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<unsigned, IoError> permission_bits(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(errno);
  return static_cast<unsigned>(st.st_mode & 07777);
}

bool is_regular(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool is_terminal(int fd) {
  return ::isatty(fd) == 1;
}

std::expected<std::size_t, IoError> read_at(int fd, std::span<std::uint8_t> buffer,
                                            std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error(errno);
  }
}

std::expected<std::size_t, IoError> read(int fd, std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error(errno);
  }
}

std::expected<std::size_t, IoError> write_at(int fd, std::span<const std::uint8_t> data,
                                             std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return os_error(EFBIG);
  for (;;) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error(errno);
  }
}

std::expected<void, IoError> sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return os_error(errno);
  }
  return {};
}

std::expected<void, IoError> close(int fd) {
  // Linux releases the descriptor even when close reports EINTR.
  if (::close(fd) != 0 && errno != EINTR) return os_error(errno);
  return {};
}

void close_quietly(int fd) noexcept {
  ::close(fd);
}

std::expected<int, IoError> duplicate(int fd) {
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return os_error(errno);
  return dup;
}

std::expected<const void*, IoError> map_read_only(int fd, std::uint64_t length) {
  if (length > SIZE_MAX) return os_error(EFBIG);
  void* base = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_PRIVATE, fd, 0);
  if (base == MAP_FAILED) return os_error(errno);
  ::madvise(base, static_cast<std::size_t>(length), MADV_RANDOM);
  return base;
}

void unmap(const void* base, std::uint64_t length) noexcept {
  ::munmap(const_cast<void*>(base), static_cast<std::size_t>(length));
}

std::expected<bool, IoError> try_lock_exclusive(int fd) {
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return os_error(errno);
}

bool names_same_file(const std::filesystem::path& path, int fd) {
  struct stat now {};
  struct stat st {};
  return ::fstat(fd, &st) == 0 && ::stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev &&
         now.st_ino == st.st_ino;
}

std::expected<int, IoError> open_directory(const std::filesystem::path& path) {
  int dir;
  do {
    dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (dir < 0 && errno == EINTR);
  if (dir < 0) return os_error(errno);
  return dir;
}

std::expected<Entry, IoError> entry_at(int dir, std::string_view name) {
  const std::string n(name);
  struct stat st {};
  if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Entry{};
    return os_error(errno);
  }
  if (S_ISREG(st.st_mode)) return Entry{EntryKind::Regular, st.st_mode & 0777};
  if (S_ISLNK(st.st_mode)) return Entry{EntryKind::Link};
  if (S_ISDIR(st.st_mode)) return Entry{EntryKind::Directory};
  return Entry{EntryKind::Other};
}

std::expected<int, IoError> create_exclusive_at(int dir, std::string_view name) {
  const std::string n(name);
  int fd;
  do {
    // Private from the first instant: another user who opens it before the
    // mode is set would keep reading what is written into it.
    fd = ::openat(dir, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  return fd;
}

namespace {
// The process's file-creation mask. Reading it means setting it, so this
// sets it back at once; the mask is the same before and after.
mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}
}  // namespace

std::expected<void, IoError> set_mode(int fd, int mode) {
  const mode_t bits = mode >= 0 ? static_cast<mode_t>(mode) : 0666 & ~current_umask();
  if (::fchmod(fd, bits) != 0) return os_error(errno);
  return {};
}

std::expected<void, IoError> rename_at(int dir, const char* from, const char* to, bool replace) {
  if (replace) {
    if (::renameat(dir, from, dir, to) != 0) return os_error(errno);
    return {};
  }
  if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL) return os_error(errno);
  // A file system without RENAME_NOREPLACE: a hard link fails just as
  // atomically when the name is taken.
  if (::linkat(dir, from, dir, to, 0) != 0) return os_error(errno);
  ::unlinkat(dir, from, 0);
  return {};
}

void unlink_at(int dir, const char* name) noexcept {
  ::unlinkat(dir, name, 0);
}

std::expected<int, IoError> make_directory_at(int dir, std::string_view name) {
  const std::string n(name);
  int next = -1;
  if (::mkdirat(dir, n.c_str(), 0777) == 0 || errno == EEXIST)
    next = ::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (next < 0) return os_error(errno);
  return next;
}

std::expected<void, IoError> make_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return os_error(errno);
  return {};
}

std::uint64_t random_u64() {
  std::uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    static std::atomic<std::uint64_t> counter{0};
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    r = (static_cast<std::uint64_t>(ts.tv_nsec) << 20) ^ static_cast<std::uint64_t>(ts.tv_sec) ^
        (static_cast<std::uint64_t>(::getpid()) << 40) ^ counter.fetch_add(0x9E3779B97F4A7C15ull);
  }
  return r;
}

unsigned available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1U, std::thread::hardware_concurrency());
}

int standard_input() {
  return STDIN_FILENO;
}

void use_binary_standard_streams() {}

std::filesystem::path temporary_directory() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != 0 ? tmp : "/tmp";
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(text);
}

std::string utf8_of(const std::filesystem::path& path) {
  return path.native();
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::filesystem::path reopenable_path(int fd) {
  if (fd == STDIN_FILENO) return "/dev/stdin";
  return fmt::format("/proc/self/fd/{}", fd);
}

namespace {

std::atomic<void (*)() noexcept> g_cleanup{nullptr};

void cleanup_and_die(int sig) {
  if (auto* cleanup = g_cleanup.load()) cleanup();
  // The handler was reset on entry (SA_RESETHAND): the signal now ends the
  // process as it would have, once this handler returns.
  std::raise(sig);
}

}  // namespace

void on_interrupt(void (*cleanup)() noexcept) {
  g_cleanup.store(cleanup);
  std::signal(SIGXFSZ, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = cleanup_and_die;
  action.sa_flags = static_cast<int>(SA_RESETHAND);
  sigemptyset(&action.sa_mask);
  // A closed terminal (SIGHUP) or the quit key (SIGQUIT) ends a long pack as often as Ctrl-C.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction previous {};
    // A signal the caller ignores (nohup, a background job) stays ignored.
    if (::sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
}

}  // namespace marrowvale::dat::platform
