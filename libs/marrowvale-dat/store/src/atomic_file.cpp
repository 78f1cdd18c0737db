#include "marrowvale/dat/atomic_file.hpp"
#include "marrowvale/dat/signal_cleanup.hpp"

#include "marrowvale/dat/positional_source.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

namespace marrowvale::dat {

namespace {

std::unexpected<IoError> os_error(int code) {
  return std::unexpected(IoError::from_errno(code));
}

// The temporary files a signal handler must remove: a fixed table of
// lock-free slots, since a handler may neither allocate nor lock.
struct CleanupSlot {
  enum : int { Free, Filling, Armed };
  std::atomic<int> state{Free};
  int dir_fd = -1;
  std::array<char, NAME_MAX + 1> name{};
};
static_assert(std::atomic<int>::is_always_lock_free);
constexpr std::size_t kCleanupSlots = 64;
std::array<CleanupSlot, kCleanupSlots> g_cleanup;

// Beyond the table's size a temporary file is still removed on every
// ordinary path; only an interrupt would leave it behind.
int arm_cleanup(int dir_fd, const std::string& name) {
  if (name.size() >= NAME_MAX + 1) return -1;
  for (std::size_t i = 0; i < kCleanupSlots; ++i) {
    CleanupSlot& slot = g_cleanup[i];
    int expected = CleanupSlot::Free;
    if (!slot.state.compare_exchange_strong(expected, CleanupSlot::Filling)) continue;
    slot.dir_fd = dir_fd;
    std::memcpy(slot.name.data(), name.c_str(), name.size() + 1);
    slot.state.store(CleanupSlot::Armed);
    return static_cast<int>(i);
  }
  return -1;
}

void disarm_cleanup(int slot) {
  if (slot >= 0) g_cleanup[static_cast<std::size_t>(slot)].state.store(CleanupSlot::Free);
}

// ".NAME.<16 random hex digits>.tmp": hidden, never ending in ".mva" (so a
// repository never mounts it), and not guessable by another user.
std::string temporary_name_for(const std::string& target) {
  std::uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    static std::atomic<std::uint64_t> counter{0};
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    r = (static_cast<std::uint64_t>(ts.tv_nsec) << 20) ^ static_cast<std::uint64_t>(ts.tv_sec) ^
        (static_cast<std::uint64_t>(::getpid()) << 40) ^ counter.fetch_add(0x9E3779B97F4A7C15ull);
  }
  // Keep the name within NAME_MAX however long the target's name is.
  return fmt::format(".{}.{:016x}.tmp", std::string_view(target).substr(0, 200), r);
}

}  // namespace

std::expected<std::size_t, IoError> FileOps::read(int fd, std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error(errno);
  }
}

std::expected<std::size_t, IoError> FileOps::write_at(int fd, std::span<const std::uint8_t> data,
                                                      std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return os_error(EFBIG);
  for (;;) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error(errno);
  }
}

std::expected<void, IoError> FileOps::sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return os_error(errno);
  }
  return {};
}

std::expected<void, IoError> FileOps::rename(int dir_fd, const char* from, const char* to,
                                             bool replace) {
  if (replace) {
    if (::renameat(dir_fd, from, dir_fd, to) != 0) return os_error(errno);
    return {};
  }
  if (::renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL) return os_error(errno);
  // A file system without RENAME_NOREPLACE: a hard link fails just as
  // atomically when the name is taken.
  if (::linkat(dir_fd, from, dir_fd, to, 0) != 0) return os_error(errno);
  ::unlinkat(dir_fd, from, 0);
  return {};
}

std::expected<void, IoError> FileOps::close(int fd) {
  // Linux releases the descriptor even when close reports EINTR.
  if (::close(fd) != 0 && errno != EINTR) return os_error(errno);
  return {};
}

FileOps& system_file_ops() {
  static FileOps ops;
  return ops;
}

std::expected<void, IoError> write_all_at(FileOps& ops, int fd, std::span<const std::uint8_t> data,
                                          std::uint64_t offset) {
  while (!data.empty()) {
    auto n = ops.write_at(fd, data, offset);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(IoError::write_zero());
    data = data.subspan(*n);
    offset += *n;
  }
  return {};
}

std::expected<Bytes, IoError> read_whole_file(const std::filesystem::path& path, FileOps& ops) {
  int fd;
  do {
    // Never blocks on a FIFO swapped in for the file; the type is checked
    // on what was opened.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::other(std::string(NOT_A_REGULAR_FILE)));
  Bytes out(S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : 64 * 1024);
  // Read until the system says end of file: the size from fstat is only a
  // hint, and a short read is not the end.
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() + std::max<std::size_t>(out.size() / 2, 4096));
    auto n = ops.read(fd, std::span(out).subspan(used));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    used += *n;
  }
  out.resize(used);
  return out;
}

AtomicFile::AtomicFile(FileOps& ops, int dir_fd, std::string target_name)
    : ops_(&ops), dir_fd_(dir_fd), target_name_(std::move(target_name)) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : ops_(other.ops_),
      dir_fd_(std::exchange(other.dir_fd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      slot_(std::exchange(other.slot_, -1)),
      created_(std::exchange(other.created_, false)),
      target_name_(std::move(other.target_name_)),
      temp_name_(std::move(other.temp_name_)) {}

AtomicFile::~AtomicFile() {
  discard();
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

void AtomicFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (created_) ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
  created_ = false;
  disarm_cleanup(std::exchange(slot_, -1));
}

std::expected<AtomicFile, IoError> AtomicFile::create(const std::filesystem::path& target,
                                                      FileOps& ops) {
  const auto name = target.filename();
  if (name.empty() || name == "." || name == "..") return os_error(EISDIR);
  const auto parent = target.has_parent_path() ? target.parent_path() : ".";
  int dir;
  do {
    dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (dir < 0 && errno == EINTR);
  if (dir < 0) return os_error(errno);
  auto file = create_at(dir, name.native(), ops);
  ::close(dir);
  return file;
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

std::expected<AtomicFile, IoError> AtomicFile::create_at(int dir_fd, std::string_view name,
                                                         FileOps& ops) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != name.npos)
    return os_error(EINVAL);
  std::string target(name);
  std::optional<mode_t> keep_mode;
  struct stat st {};
  if (::fstatat(dir_fd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISREG(st.st_mode)) {
      keep_mode = st.st_mode & 0777;
    } else if (!S_ISLNK(st.st_mode)) {
      return std::unexpected(IoError::other(std::string(NOT_A_REGULAR_FILE)));
    }
  } else if (errno != ENOENT) {
    return os_error(errno);
  }
  const int dir = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return os_error(errno);
  AtomicFile file(ops, dir, std::move(target));
  for (int attempt = 0;; ++attempt) {
    file.temp_name_ = temporary_name_for(file.target_name_);
    // Armed before the file exists, so no interrupt can fall between the two.
    file.slot_ = arm_cleanup(dir, file.temp_name_);
    do {
      // Private from the first instant: another user who opens it before the
      // mode is set would keep reading what is written into it.
      file.fd_ = ::openat(dir, file.temp_name_.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (file.fd_ < 0 && errno == EINTR);
    if (file.fd_ >= 0) break;
    const int err = errno;
    disarm_cleanup(std::exchange(file.slot_, -1));
    if (err != EEXIST || attempt == 8) return os_error(err);
  }
  file.created_ = true;
  // The target's bits, or what a new file would get under the umask.
  if (!keep_mode) keep_mode = 0666 & ~current_umask();
  if (::fchmod(file.fd_, *keep_mode) != 0) return os_error(errno);
  return file;
}

std::expected<void, IoError> AtomicFile::write_at(std::span<const std::uint8_t> data,
                                                  std::uint64_t offset) {
  return write_all_at(*ops_, fd_, data, offset);
}

std::expected<void, IoError> AtomicFile::commit(bool replace) && {
  auto fail = [this](const IoError& e) {
    discard();
    return std::unexpected(e);
  };
  if (auto r = ops_->sync(fd_); !r) return fail(r.error());
  if (auto r = ops_->close(std::exchange(fd_, -1)); !r) return fail(r.error());
  if (auto r = ops_->rename(dir_fd_, temp_name_.c_str(), target_name_.c_str(), replace); !r)
    return fail(r.error());
  created_ = false;
  disarm_cleanup(std::exchange(slot_, -1));
  // Makes the rename itself durable.
  return ops_->sync(dir_fd_);
}

void remove_temporary_files() noexcept {
  for (CleanupSlot& slot : g_cleanup) {
    if (slot.state.load() == CleanupSlot::Armed) ::unlinkat(slot.dir_fd, slot.name.data(), 0);
  }
}

}  // namespace marrowvale::dat
