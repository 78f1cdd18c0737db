// pack and unpack: the subcommands that write archives and files.

#include "write_commands.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <tuple>
#include <utility>

#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "marrowvale/dat/file_type.hpp"
#include "paths.hpp"

namespace mva {

namespace fs = std::filesystem;
namespace dat = marrowvale::dat;
using marrowvale::common::IoError;

namespace {

void remove_temporaries_and_die(int sig) {
  dat::remove_temporary_files();
  // The handler was reset on entry (SA_RESETHAND): the signal now ends the
  // process as it would have, once this handler returns.
  std::raise(sig);
}

// ---- pack ----

// A file name that is a file id in hex, optionally with an extension.
std::optional<std::uint32_t> id_from_name(const std::string& name) {
  const std::string stem = name.substr(0, name.find('.'));
  std::string_view hex = stem;
  if (hex.starts_with("0x") || hex.starts_with("0X")) hex.remove_prefix(2);
  if (hex.empty() || hex.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
  if (ec != std::errc() || p != hex.data() + hex.size()) return std::nullopt;
  return v;
}

// The files of `dir` named by a file id. The entries it skips are listed on
// standard error; a folder with entries but no file id among them, or an
// entry named by a file id that is not a readable regular file, is an error
// (an empty folder is not).
std::expected<std::vector<PackItem>, std::string> list_source(const std::string& ns,
                                                              const fs::path& dir,
                                                              const Context& cx) {
  std::vector<PackItem> found;
  std::vector<std::pair<std::string, const char*>> skipped;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    const auto id = id_from_name(it->path().filename().string());
    const bool regular = it->is_regular_file(entry_ec);
    if (id && (entry_ec || !regular)) {
      // Named as a record but unreadable: skipping it would pack an archive
      // short of what the folder says it holds.
      return std::unexpected(fmt::format("cannot read {}: {}", it->path().string(),
                                         entry_ec ? IoError::from_errno(entry_ec.value()).message()
                                                  : std::string(dat::NOT_A_REGULAR_FILE)));
    }
    if (!regular) {
      skipped.emplace_back(it->path().string(), dat::NOT_A_REGULAR_FILE.data());
    } else if (!id) {
      skipped.emplace_back(it->path().string(), "not named by a hex file id");
    } else {
      const auto size = it->file_size(entry_ec);
      found.push_back({ns, *id, it->path(), entry_ec ? 0 : size});
    }
  }
  if (ec) {
    return std::unexpected(
        fmt::format("cannot list {}: {}", dir.string(), IoError::from_errno(ec.value()).message()));
  }
  std::ranges::sort(skipped);
  std::fflush(cx.out);
  for (const auto& [path, why] : skipped)
    std::fprintf(cx.err, "mva: skipped %s: %s\n", path.c_str(), why);
  if (found.empty() && !skipped.empty())
    return std::unexpected(fmt::format("{} holds no file named by a hex file id", dir.string()));
  return found;
}

// ---- unpack ----

// An open directory descriptor, closed when released.
struct DirFd {
  int fd = -1;
  explicit DirFd(int f) : fd(f) {}
  DirFd(DirFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  DirFd& operator=(DirFd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~DirFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens (creating as needed) each component below `root`, never following a
// symbolic link, so nothing can be written outside the root. `shown` is the
// root's path as the user gave it; a failure carries the path it reached.
std::expected<DirFd, std::pair<std::string, IoError>> open_below(
    const DirFd& root, std::string shown, const std::vector<std::string>& components) {
  DirFd current(::dup(root.fd));
  for (const auto& part : components) {
    shown += "/" + part;
    int next = -1;
    if (::mkdirat(current.fd, part.c_str(), 0777) == 0 || errno == EEXIST)
      next = ::openat(current.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(std::pair(std::move(shown), IoError::from_errno(errno)));
    current = DirFd(next);
  }
  return current;
}

}  // namespace

void prepare_to_write() {
  std::signal(SIGXFSZ, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = remove_temporaries_and_die;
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

Error already_exists(const std::string& path) {
  return Error(fmt::format("{} already exists (use --force to overwrite it)", path));
}

Error cannot_create(const std::string& path, const IoError& error) {
  if (error.os_code() == EEXIST) return already_exists(path);
  return Error(fmt::format("cannot create {}: {}", path, error.message()));
}

Error cannot_create(const std::string& path, const dat::DatError& error) {
  if (const auto* io = error.get<dat::dat_error::Io>()) return cannot_create(path, io->error);
  // The reason is the innermost text: the I/O failure under BinRead or PathError.
  return cannot_create(path, IoError::other(error.source_message().value_or(error.message())));
}

namespace {

// Two names for one key, in one folder or two of the same namespace, are
// refused before anything is written; sorted by name so the same pair is
// reported every time.
std::optional<Error> find_duplicate_key(const std::vector<PackItem>& items) {
  std::vector<const PackItem*> keyed;
  for (const auto& item : items) keyed.push_back(&item);
  std::ranges::sort(keyed, {}, [](const PackItem* f) { return std::tie(f->ns, f->id, f->path); });
  for (std::size_t i = 1; i < keyed.size(); ++i) {
    if (keyed[i]->ns == keyed[i - 1]->ns && keyed[i]->id == keyed[i - 1]->id) {
      return Error(fmt::format("{} and {} both hold {}:0x{:08X}", keyed[i - 1]->path.string(),
                               keyed[i]->path.string(), keyed[i]->ns, keyed[i]->id));
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<PackItem>> gather_sources(const std::vector<std::string>& sources,
                                             const Context& cx) {
  std::vector<PackItem> items;
  for (const auto& source : sources) {
    const auto eq = source.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == source.size()) {
      return usage_error(fmt::format("expected NS=DIR, got '{}'", source));
    }
    const std::string ns = source.substr(0, eq);
    if (auto valid = dat::ResourceNamespace::create(ns); !valid) return fail(valid.error());
    auto found = list_source(ns, source.substr(eq + 1), cx);
    if (!found) return fail(found.error());
    items.insert(items.end(), found->begin(), found->end());
  }
  if (auto duplicate = find_duplicate_key(items)) return fail(std::move(*duplicate));
  return items;
}

namespace {

struct PackTotals {
  std::uint64_t bytes_in = 0;
  std::uint64_t stored = 0;  ///< the archive's length
};

// Writes the items into a new archive that replaces a.output when whole.
Result<PackTotals> write_archive(const PackArgs& a, const Context& cx,
                                 const std::vector<PackItem>& items, std::uint64_t total) {
  auto writer = dat::MvaStreamWriter::create_replacing(a.output, !a.no_compress,
                                                       {.overwrite = a.force, .ops = cx.ops});
  if (!writer) return fail(cannot_create(a.output, writer.error()));
  writer->set_checksum(a.checksum);
  Progress progress(cx.err, "pack", total);
  PackTotals totals;
  for (const auto& item : items) {
    auto data = dat::read_whole_file(item.path, *cx.ops);
    if (!data) {
      return fail(fmt::format("cannot read {}: {}", item.path.string(), data.error().message()));
    }
    const std::uint32_t type_id = dat::DatFileType::from_id(item.id);
    auto r = a.pruned ? writer->add_pruned(item.ns, item.id, type_id, *data)
                      : writer->add(item.ns, item.id, type_id, *data);
    if (!r) return fail(cannot_create(a.output, r.error()));
    totals.bytes_in += data->size();
    progress.advance(data->size());
  }
  totals.stored = writer->position();
  if (auto r = std::move(*writer).finish(); !r) return fail(cannot_create(a.output, r.error()));
  progress.finish();
  return totals;
}

}  // namespace

Status run_pack(const PackArgs& a, const Context& cx) {
  prepare_to_write();
  std::error_code ec;
  if (!a.force && fs::exists(fs::symlink_status(a.output, ec)))
    return fail(already_exists(a.output));
  auto items = gather_sources(a.sources, cx);
  if (!items) return fail(std::move(items).error());
  std::uint64_t total = 0;
  for (const auto& item : *items) total += item.size;
  const auto start = std::chrono::steady_clock::now();
  auto totals = write_archive(a, cx, *items, total);
  if (!totals) return fail(std::move(totals).error());
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::uint64_t stored = totals->stored - dat::MVA_HEADER_SIZE;
  fmt::print(cx.out, "packed {} entries into {}: {} bytes in, {} bytes stored ({:.1f}%), {:.2f}s\n",
             items->size(), a.output, totals->bytes_in, stored,
             totals->bytes_in
                 ? 100.0 * static_cast<double>(stored) / static_cast<double>(totals->bytes_in)
                 : 0.0,
             secs);
  return 0;
}

namespace {

// The directory of each namespace below the target, checked before anything is written.
Result<std::vector<std::vector<std::string>>> unpack_components(const dat::MvaReader& r) {
  std::vector<std::vector<std::string>> components;
  for (const auto& span : r.namespaces()) {
    auto lp = label_components(span.namespace_.as_str());
    if (!lp.error.empty()) {
      return fail(
          fmt::format("refusing to unpack namespace '{}': {}", span.namespace_.as_str(), lp.error));
    }
    components.push_back(std::move(lp.components));
  }
  return components;
}

// Writes one entry's payload as {FILE_ID}.bin in `dir`, replacing a file only under --force.
Status unpack_entry(const UnpackArgs& a, const Context& cx, const dat::MvaReader& r,
                    const dat::MvaEntry& e, std::string_view label, const DirFd& dir) {
  auto data = r.read_entry_data(e);
  if (!data) {
    return fail(Error::wrap(fmt::format("cannot read {}:0x{:08X}", label, e.file_id),
                            Error(std::move(data).error())));
  }
  const std::string name = fmt::format("{:08X}.bin", e.file_id);
  const std::string shown = fmt::format("{}/{}/{}", a.dir, label, name);
  struct stat st {};
  if (!a.force && ::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return fail(already_exists(shown));
  // The new content goes beside the old and is renamed over it, so the
  // old file (or whatever a link at the name points to) is never written.
  auto file = dat::AtomicFile::create_at(dir.fd, name, *cx.ops);
  if (!file) return fail(cannot_create(shown, file.error()));
  if (auto w = file->write_at(*data, 0); !w) return fail(cannot_create(shown, w.error()));
  if (auto c = std::move(*file).commit(a.force); !c) return fail(cannot_create(shown, c.error()));
  return 0;
}

}  // namespace

Status run_unpack(const UnpackArgs& a, const Context& cx) {
  prepare_to_write();
  auto r = open_archive(a.archive, cx.limits);
  if (!r) return fail(std::move(r).error());
  auto components = unpack_components(*r);
  if (!components) return fail(std::move(components).error());
  if (::mkdir(a.dir.c_str(), 0777) != 0 && errno != EEXIST) {
    return fail(cannot_create(a.dir, IoError::from_errno(errno)));
  }
  DirFd root(::open(a.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) return fail(cannot_create(a.dir, IoError::from_errno(errno)));
  Progress progress(cx.err, "unpack", r->file_len());
  std::size_t written = 0;
  for (std::size_t s = 0; s < r->namespaces().size(); ++s) {
    const auto& span = r->namespaces()[s];
    auto dir = open_below(root, a.dir, (*components)[s]);
    if (!dir) return fail(cannot_create(dir.error().first, dir.error().second));
    for (std::uint32_t i = span.start_index; i < span.start_index + span.entry_count; ++i) {
      auto e = r->entry_at(i);
      if (!e) return fail(std::move(e).error());
      auto done = unpack_entry(a, cx, *r, *e, span.namespace_.as_str(), *dir);
      if (!done) return done;
      ++written;
      progress.advance(e->comp_size);
    }
  }
  progress.finish();
  fmt::print(cx.out, "unpacked {} entries into {}\n", written, a.dir);
  return 0;
}

}  // namespace mva
