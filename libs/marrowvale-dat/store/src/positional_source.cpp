#include "marrowvale/dat/positional_source.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace marrowvale::dat {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens without blocking (a FIFO would wait for a writer) and checks the type
// on the opened descriptor, so nothing can be swapped in between.
std::expected<Fd, IoError> open_read_only(const std::filesystem::path& path) {
  // A FIFO or device is never opened at all when its type shows first, and
  // one the process may not open is still only "not a regular file".
  struct stat before {};
  const bool known = ::stat(path.c_str(), &before) == 0;
  if (known && !S_ISREG(before.st_mode))
    return std::unexpected(IoError::other(std::string(NOT_A_REGULAR_FILE)));
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(IoError::from_errno(errno));
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::other(std::string(NOT_A_REGULAR_FILE)));
  return fd;
}

std::expected<std::uint64_t, IoError> fd_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

class FileSource final : public FileExtPolyfill {
 public:
  explicit FileSource(Fd fd) : fd_(std::move(fd)) {}
  std::expected<std::uint64_t, IoError> len_compat() const override { return fd_length(fd_.get()); }
  std::expected<void, IoError> read_exact_at_compat(std::span<std::uint8_t> buf,
                                                    std::uint64_t offset) const override {
    while (!buf.empty()) {
      if (offset > static_cast<std::uint64_t>(INT64_MAX))
        return std::unexpected(IoError::unexpected_eof());
      const ssize_t n = ::pread(fd_.get(), buf.data(), buf.size(), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::from_errno(errno));
      }
      if (n == 0) return std::unexpected(IoError::unexpected_eof());
      buf = buf.subspan(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    return {};
  }

 private:
  Fd fd_;
};

// Shared by the mapped and in-memory sources: bounds-checked copies out of a
// contiguous region.
class ContiguousSource : public FileExtPolyfill {
 public:
  std::expected<std::uint64_t, IoError> len_compat() const override { return size(); }
  std::expected<void, IoError> read_exact_at_compat(std::span<std::uint8_t> buf,
                                                    std::uint64_t offset) const override {
    if (buf.empty()) return {};
    if (offset > size() || buf.size() > size() - offset)
      return std::unexpected(IoError::unexpected_eof());
    std::memcpy(buf.data(), data() + offset, buf.size());
    return {};
  }
  const std::uint8_t* view_at(std::uint64_t offset, std::uint64_t len) const override {
    if (offset > size() || len > size() - offset) return nullptr;
    return data() + offset;
  }

 protected:
  virtual const std::uint8_t* data() const = 0;
  virtual std::uint64_t size() const = 0;
};

class MappedSource final : public ContiguousSource {
 public:
  MappedSource(void* base, std::uint64_t len) : base_(base), len_(len) {}
  ~MappedSource() override {
    if (base_ != nullptr) ::munmap(base_, len_);
  }
  MappedSource(const MappedSource&) = delete;
  MappedSource& operator=(const MappedSource&) = delete;

 protected:
  const std::uint8_t* data() const override { return static_cast<const std::uint8_t*>(base_); }
  std::uint64_t size() const override { return len_; }

 private:
  void* base_;
  std::uint64_t len_;
};

class MemorySource final : public ContiguousSource {
 public:
  explicit MemorySource(Bytes bytes) : bytes_(std::move(bytes)) {}

 protected:
  const std::uint8_t* data() const override { return bytes_.data(); }
  std::uint64_t size() const override { return bytes_.size(); }

 private:
  Bytes bytes_;
};

}  // namespace

std::unique_ptr<FileExtPolyfill> fd_source(int fd) {
  return std::make_unique<FileSource>(Fd(fd));
}

std::expected<std::unique_ptr<FileExtPolyfill>, IoError> open_file_source(
    const std::filesystem::path& path) {
  auto fd = open_read_only(path);
  if (!fd) return std::unexpected(fd.error());
  return std::make_unique<FileSource>(std::move(*fd));
}

std::expected<std::unique_ptr<FileExtPolyfill>, IoError> open_mapped_source(
    const std::filesystem::path& path) {
  auto fd = open_read_only(path);
  if (!fd) return std::unexpected(fd.error());
  auto len = fd_length(fd->get());
  if (!len) return std::unexpected(len.error());
  if (*len == 0) return std::make_unique<MappedSource>(nullptr, 0);
  if (*len > SIZE_MAX) return std::unexpected(IoError::from_errno(EFBIG));
  void* base =
      ::mmap(nullptr, static_cast<std::size_t>(*len), PROT_READ, MAP_PRIVATE, fd->get(), 0);
  if (base == MAP_FAILED) return std::unexpected(IoError::from_errno(errno));
  ::madvise(base, static_cast<std::size_t>(*len), MADV_RANDOM);
  return std::make_unique<MappedSource>(base, *len);
}

std::unique_ptr<FileExtPolyfill> memory_source(Bytes bytes) {
  return std::make_unique<MemorySource>(std::move(bytes));
}

}  // namespace marrowvale::dat
