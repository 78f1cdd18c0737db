/*
 * Builds the random-access readers that stand behind FileExtPolyfill: one reads a file descriptor
 * with positioned reads, one reads a read-only memory mapping, and one reads bytes held in memory.
 * The mapped and in-memory readers share ContiguousSource, which does the bounds checks and copies
 * and can also hand out direct pointers through view_at. Files are opened through open_read_only,
 * and its Fd owns the descriptor. A FileSource keeps that Fd until it is destroyed, while
 * open_mapped_source lets its Fd close once the mapping is made and keeps only the mapping.
 */
#include "marrowvale/dat/positional_source.hpp"

#include <cstring>
#include <utility>

#include "marrowvale/dat/platform.hpp"

namespace marrowvale::dat {

namespace {

// Move-only owner of a descriptor: a moved-from Fd is left holding -1, so only one destructor
// closes it, and move assignment is deleted so an open descriptor can never be overwritten.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) platform::close_quietly(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens without blocking (a FIFO would wait for a writer) and checks the type
// on the opened descriptor, so nothing can be swapped in between.
std::expected<Fd, IoError> open_read_only(const std::filesystem::path& path) {
  auto fd = platform::open_regular(path, platform::Access::Read, true);
  if (!fd) return std::unexpected(fd.error());
  return Fd(*fd);
}

class FileSource final : public FileExtPolyfill {
 public:
  explicit FileSource(Fd fd) : fd_(std::move(fd)) {}
  std::expected<std::uint64_t, IoError> len_compat() const override {
    return platform::file_length(fd_.get());
  }
  std::expected<void, IoError> read_exact_at_compat(std::span<std::uint8_t> buf,
                                                    std::uint64_t offset) const override {
    // read_at may return fewer bytes than asked, so the buffer and offset advance until it is
    // full: a 10-byte read at offset 100 that gets 4 bytes asks next for 6 at offset 104.
    while (!buf.empty()) {
      auto n = platform::read_at(fd_.get(), buf, offset);
      if (!n) return std::unexpected(n.error());
      // A zero-byte read means the file ended before the buffer was filled, which would otherwise
      // loop forever.
      if (*n == 0) return std::unexpected(IoError::unexpected_eof());
      buf = buf.subspan(*n);
      offset += *n;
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
    // An empty read succeeds at any offset, even past the end, before the bounds check runs.
    if (buf.empty()) return {};
    // Written as two comparisons so that offset + length cannot overflow: with size 100, offset 90
    // and 20 bytes, 20 > 100 - 90 refuses the read.
    if (offset > size() || buf.size() > size() - offset)
      return std::unexpected(IoError::unexpected_eof());
    std::memcpy(buf.data(), data() + offset, buf.size());
    return {};
  }
  const std::uint8_t* view_at(std::uint64_t offset, std::uint64_t len) const override {
    // Same overflow-free check as the copy; out of range gives nullptr rather than an error, and a
    // zero length at offset == size gives the end pointer.
    if (offset > size() || len > size() - offset) return nullptr;
    return data() + offset;
  }

 protected:
  virtual const std::uint8_t* data() const = 0;
  virtual std::uint64_t size() const = 0;
};

// Owns one mapping and unmaps it on destruction; copying is deleted so the same mapping is never
// unmapped twice. A null base stands for an empty file and is never unmapped.
class MappedSource final : public ContiguousSource {
 public:
  MappedSource(const void* base, std::uint64_t len) : base_(base), len_(len) {}
  ~MappedSource() override {
    if (base_ != nullptr) platform::unmap(base_, len_);
  }
  MappedSource(const MappedSource&) = delete;
  MappedSource& operator=(const MappedSource&) = delete;

 protected:
  const std::uint8_t* data() const override { return static_cast<const std::uint8_t*>(base_); }
  std::uint64_t size() const override { return len_; }

 private:
  const void* base_;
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

// Takes ownership of fd: it is closed when the returned source is destroyed.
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
  auto len = platform::file_length(fd->get());
  if (!len) return std::unexpected(len.error());
  // An empty file is not mapped; with size 0, every non-empty read fails with unexpected_eof.
  if (*len == 0) return std::make_unique<MappedSource>(nullptr, 0);
  auto base = platform::map_read_only(fd->get(), *len);
  if (!base) return std::unexpected(base.error());
  // The descriptor closes when fd leaves scope here; the source keeps only the mapping and its
  // length.
  return std::make_unique<MappedSource>(*base, *len);
}

std::unique_ptr<FileExtPolyfill> memory_source(Bytes bytes) {
  return std::make_unique<MemorySource>(std::move(bytes));
}

}  // namespace marrowvale::dat
