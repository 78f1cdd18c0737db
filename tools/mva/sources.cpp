#include "sources.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <vector>

#include "marrowvale/dat/platform.hpp"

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
    if (fd >= 0) marrowvale::dat::platform::close_quietly(fd);
  }
};

std::expected<void, std::string> spool_stdin(SpooledInput& spool) {
  namespace platform = marrowvale::dat::platform;
  const auto dir = platform::temporary_directory();
  auto fd = platform::open_unnamed_temporary(dir);
  if (!fd) {
    return std::unexpected(fmt::format("cannot create a temporary file in {}: {}",
                                       platform::utf8_of(dir), fd.error().message()));
  }
  spool.fd = *fd;
  std::vector<std::uint8_t> buffer(1 << 16);
  for (std::uint64_t offset = 0;;) {
    auto n = platform::read(platform::standard_input(), buffer);
    if (!n)
      return std::unexpected(fmt::format("cannot read standard input: {}", n.error().message()));
    if (*n == 0) return {};
    for (std::size_t done = 0; done < *n;) {
      auto w = platform::write_at(spool.fd, std::span(buffer).subspan(done, *n - done), offset);
      if (!w || *w == 0) {
        return std::unexpected(fmt::format(
            "cannot copy standard input to {}: {}", platform::utf8_of(dir),
            (w ? marrowvale::common::IoError::from_errno(ENOSPC) : w.error()).message()));
      }
      done += *w;
      offset += *w;
    }
  }
}

}  // namespace

Result<marrowvale::dat::MvaReader> open_archive_arg(
    const std::string& path, const marrowvale::content::MountOptions& options) {
  // Standard input's file stays a path: on Windows a path made back into a
  // string and again into a path does not survive a name outside ASCII.
  std::filesystem::path stdin_file;
  SpooledInput spool;
  if (path == STDIO_NAME) {
    // Waiting for an archive to be typed helps no one.
    namespace platform = marrowvale::dat::platform;
    if (platform::is_terminal(platform::standard_input()))
      return usage_error("standard input (-) is a terminal: pipe or redirect an archive into it");
    // A file is read in place where the system names it; anything else is spooled.
    const auto direct = platform::is_regular(platform::standard_input())
                            ? platform::reopenable_path(platform::standard_input())
                            : std::filesystem::path();
    if (!direct.empty()) {
      stdin_file = direct;
    } else {
      if (auto s = spool_stdin(spool); !s) return fail(std::move(s).error());
      // The reader opens its own descriptor of the unnamed file.
      stdin_file = platform::reopenable_path(spool.fd);
    }
  }
  auto reader = path == STDIO_NAME ? marrowvale::content::open_archive_file(stdin_file, options)
                                   : marrowvale::content::open_archive(path, options);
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
                  : ContentRepository::from_mva_dir(marrowvale::dat::path_from_utf8(source),
                                                    cx.mount_options());
  if (!repo) return fail(std::move(repo).error());
  return std::move(*repo);
}

Result<OpenedSource> open_source(const std::string& source, const Context& cx) {
  OpenedSource opened;
  std::error_code ec;
  if (!marrowvale::content::is_url(source) &&
      std::filesystem::is_directory(marrowvale::dat::path_from_utf8(source), ec)) {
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
