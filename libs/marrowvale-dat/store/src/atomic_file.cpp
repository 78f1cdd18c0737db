/*
 * Writes a file under a random hidden name beside its target, then makes it replace the target in
 * one rename. create() or create_at() makes the temporary file and registers its name in a fixed
 * lock-free table; write_at() fills it; commit() syncs, closes, renames and syncs the directory.
 * An AtomicFile dropped uncommitted unlinks its temporary file, and remove_temporary_files() lets
 * a signal handler unlink every registered name. Reads, writes, syncs, renames and closes go
 * through FileOps, whose defaults call the platform layer.
 */
#include "marrowvale/dat/atomic_file.hpp"
#include "marrowvale/dat/signal_cleanup.hpp"

#include "marrowvale/dat/platform.hpp"
#include "marrowvale/dat/positional_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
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
  // A slot is claimed by moving it from Free to Filling, so no other thread takes it while its
  // fields are written; the handler reads only Armed slots.
  enum : int { Free, Filling, Armed };
  std::atomic<int> state{Free};
  int dir_fd = -1;
  std::array<char, platform::kMaxName + 1> name{};
};
static_assert(std::atomic<int>::is_always_lock_free);
constexpr std::size_t kCleanupSlots = 64;
std::array<CleanupSlot, kCleanupSlots> g_cleanup;

// Beyond the table's size a temporary file is still removed on every
// ordinary path; only an interrupt would leave it behind.
int arm_cleanup(int dir_fd, const std::string& name) {
  // The name and its terminating NUL must fit the array; a longer name gets no slot.
  if (name.size() >= platform::kMaxName + 1) return -1;
  for (std::size_t i = 0; i < kCleanupSlots; ++i) {
    CleanupSlot& slot = g_cleanup[i];
    int expected = CleanupSlot::Free;
    // A slot already Filling or Armed belongs to another file: try the next.
    if (!slot.state.compare_exchange_strong(expected, CleanupSlot::Filling)) continue;
    slot.dir_fd = dir_fd;
    std::memcpy(slot.name.data(), name.c_str(), name.size() + 1);
    slot.state.store(CleanupSlot::Armed);
    return static_cast<int>(i);
  }
  // All 64 slots are taken.
  return -1;
}

void disarm_cleanup(int slot) {
  // A negative slot does nothing, so the -1 from a failed arm_cleanup may be passed unchecked.
  if (slot >= 0) g_cleanup[static_cast<std::size_t>(slot)].state.store(CleanupSlot::Free);
}

// ".NAME.<16 random hex digits>.tmp": hidden, never ending in ".mva" (so a
// repository never mounts it), and not guessable by another user.
std::string temporary_name_for(const std::string& target) {
  const std::uint64_t r = platform::random_u64();
  // Keep the name within NAME_MAX however long the target's name is, cut on a
  // character boundary so that a UTF-8 name stays one (Windows converts it).
  std::size_t keep = std::min<std::size_t>(target.size(), 200);
  // Backs off continuation bytes: with byte 200 a continuation of a character starting at 199,
  // keep becomes 199 and that whole character is dropped. A target of 200 bytes or fewer is kept
  // whole.
  while (keep > 0 && keep < target.size() &&
         (static_cast<unsigned char>(target[keep]) & 0xC0) == 0x80)
    --keep;
  return fmt::format(".{}.{:016x}.tmp", std::string_view(target).substr(0, keep), r);
}

}  // namespace

std::expected<std::size_t, IoError> FileOps::read(int fd, std::span<std::uint8_t> buffer) {
  return platform::read(fd, buffer);
}

std::expected<std::size_t, IoError> FileOps::write_at(int fd, std::span<const std::uint8_t> data,
                                                      std::uint64_t offset) {
  return platform::write_at(fd, data, offset);
}

std::expected<void, IoError> FileOps::sync(int fd) {
  return platform::sync(fd);
}

std::expected<void, IoError> FileOps::rename(int dir_fd, const char* from, const char* to,
                                             bool replace) {
  return platform::rename_at(dir_fd, from, to, replace);
}

std::expected<void, IoError> FileOps::close(int fd) {
  return platform::close(fd);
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
    // A write of zero bytes with data left is an error rather than an endless loop.
    if (*n == 0) return std::unexpected(IoError::write_zero());
    data = data.subspan(*n);
    offset += *n;
  }
  return {};
}

std::expected<Bytes, IoError> read_whole_file(const std::filesystem::path& path, FileOps& ops) {
  auto opened = platform::open_regular(path, platform::Access::Read, false);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  struct Closer {
    int fd;
    ~Closer() { platform::close_quietly(fd); }
  } closer{fd};
  auto size = platform::file_length(fd);
  if (!size) return std::unexpected(size.error());
  // One byte more than the reported size, so the read that returns 0 finds room and the buffer
  // need not grow: size 10 gives 11 bytes, one read of 10, then one of 0.
  Bytes out(static_cast<std::size_t>(*size) + 1);
  // Read until the system says end of file: the size from fstat is only a
  // hint, and a short read is not the end.
  std::size_t used = 0;
  for (;;) {
    // Grows by half, at least 4096 bytes: a full buffer of 11 becomes 4107.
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

// The moved-from object is left with no descriptors, no slot and nothing created, so its
// destructor touches nothing.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : ops_(other.ops_),
      dir_fd_(std::exchange(other.dir_fd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      slot_(std::exchange(other.slot_, -1)),
      created_(std::exchange(other.created_, false)),
      target_name_(std::move(other.target_name_)),
      temp_name_(std::move(other.temp_name_)) {}

// An uncommitted file is removed before the directory it lives in is closed.
AtomicFile::~AtomicFile() {
  discard();
  if (dir_fd_ >= 0) platform::close_quietly(dir_fd_);
}

void AtomicFile::discard() {
  if (fd_ >= 0) platform::close_quietly(std::exchange(fd_, -1));
  // After a successful commit created_ is false, so the renamed file is never unlinked.
  if (created_) platform::unlink_at(dir_fd_, temp_name_.c_str());
  created_ = false;
  disarm_cleanup(std::exchange(slot_, -1));
}

std::expected<AtomicFile, IoError> AtomicFile::create(const std::filesystem::path& target,
                                                      FileOps& ops) {
  const auto name = target.filename();
  // A path whose last component is empty, "." or ".." names a directory, not a file to replace.
  if (name.empty() || name == "." || name == "..") return os_error(EISDIR);
  const auto parent = target.has_parent_path() ? target.parent_path() : ".";
  auto dir = platform::open_directory(parent);
  if (!dir) return std::unexpected(dir.error());
  // UTF-8 on every system (the bytes as they are on POSIX).
  auto file = create_at(*dir, platform::utf8_of(name), ops);
  platform::close_quietly(*dir);
  return file;
}

std::expected<AtomicFile, IoError> AtomicFile::create_at(int dir_fd, std::string_view name,
                                                         FileOps& ops) {
  // The name must be a single entry of the directory.
  if (name.empty() || name == "." || name == ".." || name.find('/') != name.npos)
    return os_error(EINVAL);
  std::string target(name);
  // The target's permission bits carry over; negative: what a new file gets.
  int keep_mode = -1;
  auto existing = platform::entry_at(dir_fd, target);
  if (!existing) return std::unexpected(existing.error());
  // A regular target keeps its mode; a symbolic link or no entry gives a new file's mode; anything
  // else is refused.
  if (existing->kind == platform::EntryKind::Regular) {
    keep_mode = static_cast<int>(existing->mode);
  } else if (existing->kind != platform::EntryKind::Link &&
             existing->kind != platform::EntryKind::Missing) {
    return std::unexpected(IoError::other(std::string(NOT_A_REGULAR_FILE)));
  }
  // The AtomicFile closes its own directory descriptor, so it takes a duplicate and the caller's
  // stays open.
  auto dir = platform::duplicate(dir_fd);
  if (!dir) return std::unexpected(dir.error());
  AtomicFile file(ops, *dir, std::move(target));
  for (int attempt = 0;; ++attempt) {
    file.temp_name_ = temporary_name_for(file.target_name_);
    // Armed before the file exists, so no interrupt can fall between the two.
    file.slot_ = arm_cleanup(*dir, file.temp_name_);
    auto fd = platform::create_exclusive_at(*dir, file.temp_name_);
    if (fd) {
      file.fd_ = *fd;
      break;
    }
    disarm_cleanup(std::exchange(file.slot_, -1));
    // Only a name collision is retried, with a fresh random name: nine attempts in all.
    if (fd.error().os_code() != EEXIST || attempt == 8) return std::unexpected(fd.error());
  }
  file.created_ = true;
  // Returning the error destroys `file`, whose destructor unlinks the temporary file.
  if (auto r = platform::set_mode(file.fd_, keep_mode); !r) return std::unexpected(r.error());
  return file;
}

std::expected<void, IoError> AtomicFile::set_mode(unsigned mode) {
  return platform::set_mode(fd_, static_cast<int>(mode));
}

std::expected<void, IoError> AtomicFile::write_at(std::span<const std::uint8_t> data,
                                                  std::uint64_t offset) {
  return write_all_at(*ops_, fd_, data, offset);
}

std::expected<void, IoError> AtomicFile::commit(bool replace,
                                                const std::function<void()>& release_target) && {
  auto fail = [this](const IoError& e) {
    // Each failure closes and unlinks the temporary file and frees its slot.
    discard();
    return std::unexpected(e);
  };
  if (auto r = ops_->sync(fd_); !r) return fail(r.error());
  // fd_ becomes -1 before close runs, so a failing close is not followed by a second one in
  // discard().
  if (auto r = ops_->close(std::exchange(fd_, -1)); !r) return fail(r.error());
  auto renamed = ops_->rename(dir_fd_, temp_name_.c_str(), target_name_.c_str(), replace);
  // When the rename is refused with EACCES and a callback is given, the callback runs once and the
  // rename is tried once more.
  if (!renamed && renamed.error().os_code() == EACCES && release_target) {
    release_target();
    renamed = ops_->rename(dir_fd_, temp_name_.c_str(), target_name_.c_str(), replace);
  }
  if (!renamed) return fail(renamed.error());
  // The temporary name now is the target: nothing remains to unlink or to clean up on a signal.
  created_ = false;
  disarm_cleanup(std::exchange(slot_, -1));
  // Makes the rename itself durable.
  return ops_->sync(dir_fd_);
}

void remove_temporary_files() noexcept {
  for (CleanupSlot& slot : g_cleanup) {
    // Slots still Filling are skipped, since their name may be half written.
    if (slot.state.load() == CleanupSlot::Armed) platform::unlink_at(slot.dir_fd, slot.name.data());
  }
}

}  // namespace marrowvale::dat
