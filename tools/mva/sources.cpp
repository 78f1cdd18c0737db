#include "sources.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <vector>

namespace mva {

std::string shown_path(const std::string& path) {
  return path == STDIO_NAME ? "standard input" : path;
}

namespace {

// An unnamed temporary file holding all of standard input, so that the
// reader's positional reads work on a pipe too; closed when released.
struct SpooledInput {
  int fd = -1;
  SpooledInput() = default;
  SpooledInput(const SpooledInput&) = delete;
  SpooledInput& operator=(const SpooledInput&) = delete;
  ~SpooledInput() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<void, std::string> spool_stdin(SpooledInput& spool) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = tmp != nullptr && *tmp != 0 ? tmp : "/tmp";
  spool.fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (spool.fd < 0) {
    return std::unexpected(fmt::format("cannot create a temporary file in {}: {}", dir,
                                       marrowvale::common::IoError::from_errno(errno).message()));
  }
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("cannot read standard input: {}",
                                         marrowvale::common::IoError::from_errno(errno).message()));
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(spool.fd, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        return std::unexpected(
            fmt::format("cannot copy standard input to {}: {}", dir,
                        marrowvale::common::IoError::from_errno(w < 0 ? errno : ENOSPC).message()));
      }
      done += w;
    }
  }
}

}  // namespace

Result<marrowvale::dat::MvaReader> open_archive_arg(
    const std::string& path, const marrowvale::content::MountOptions& options) {
  std::string opened = path;
  SpooledInput spool;
  if (path == STDIO_NAME) {
    // Waiting for an archive to be typed helps no one.
    if (::isatty(STDIN_FILENO) == 1)
      return usage_error("standard input (-) is a terminal: pipe or redirect an archive into it");
    struct stat st {};
    if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
      opened = "/dev/stdin";
    } else {
      if (auto s = spool_stdin(spool); !s) return fail(std::move(s).error());
      // The reader opens its own descriptor of the unnamed file.
      opened = fmt::format("/proc/self/fd/{}", spool.fd);
    }
  }
  auto reader = marrowvale::content::open_archive(opened, options);
  if (!reader) {
    // "Failed to open file at {path}: ..." names the file already.
    if (path != STDIO_NAME &&
        reader.error().get<marrowvale::dat::dat_error::PathError>() != nullptr)
      return fail(std::move(reader).error());
    return fail(Error::wrap(fmt::format("cannot open archive {}", shown_path(path)),
                            Error(std::move(reader).error())));
  }
  return std::move(*reader);
}

Result<marrowvale::content::ContentRepository> open_repository(const std::string& source,
                                                               const Context& cx) {
  using marrowvale::content::ContentRepository;
  auto repo = marrowvale::content::is_url(source)
                  ? ContentRepository::from_sources({&source, 1}, cx.mount_options())
                  : ContentRepository::from_mva_dir(source, cx.mount_options());
  if (!repo) return fail(std::move(repo).error());
  return std::move(*repo);
}

Result<OpenedSource> open_source(const std::string& source, const Context& cx) {
  OpenedSource opened;
  std::error_code ec;
  if (!marrowvale::content::is_url(source) && std::filesystem::is_directory(source, ec)) {
    auto repo = open_repository(source, cx);
    if (!repo) return fail(std::move(repo).error());
    opened.repo = std::move(*repo);
    return opened;
  }
  auto reader = open_archive_arg(source, cx.mount_options());
  if (!reader) return fail(std::move(reader).error());
  opened.reader = std::make_shared<const marrowvale::dat::MvaReader>(std::move(*reader));
  return opened;
}

}  // namespace mva
