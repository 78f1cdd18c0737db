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

#include "commands.hpp"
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

int report_exists(const std::string& path) {
  return report_chain({fmt::format("{} already exists (use --force to overwrite it)", path)});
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
                                                              const fs::path& dir) {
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
  std::fflush(stdout);
  for (const auto& [path, why] : skipped)
    std::fprintf(stderr, "mva: skipped %s: %s\n", path.c_str(), why);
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

int report_cannot_create(const std::string& path, const IoError& error) {
  if (error.os_code() == EEXIST) return report_exists(path);
  return report_chain({fmt::format("cannot create {}: {}", path, error.message())});
}

int report_cannot_create(const std::string& path, const dat::DatError& error) {
  if (const auto* io = error.get<dat::dat_error::Io>())
    return report_cannot_create(path, io->error);
  // The reason is the innermost text: the I/O failure under BinRead or PathError.
  return report_cannot_create(path,
                              IoError::other(error.source_message().value_or(error.message())));
}

std::expected<std::vector<PackItem>, int> gather_sources(const std::vector<std::string>& sources) {
  std::vector<PackItem> items;
  for (const auto& source : sources) {
    const auto eq = source.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == source.size()) {
      return std::unexpected(report_chain({fmt::format("expected NS=DIR, got '{}'", source)}));
    }
    const std::string ns = source.substr(0, eq);
    if (auto valid = dat::ResourceNamespace::create(ns); !valid)
      return std::unexpected(report_error(valid.error()));
    auto found = list_source(ns, source.substr(eq + 1));
    if (!found) return std::unexpected(report_chain({found.error()}));
    items.insert(items.end(), found->begin(), found->end());
  }

  // Two names for one key, in one folder or two of the same namespace, are
  // refused before anything is written; sorted by name so the same pair is
  // reported every time.
  {
    std::vector<const PackItem*> keyed;
    for (const auto& item : items) keyed.push_back(&item);
    std::ranges::sort(keyed, {}, [](const PackItem* f) { return std::tie(f->ns, f->id, f->path); });
    for (std::size_t i = 1; i < keyed.size(); ++i) {
      if (keyed[i]->ns == keyed[i - 1]->ns && keyed[i]->id == keyed[i - 1]->id) {
        return std::unexpected(report_chain(
            {fmt::format("{} and {} both hold {}:0x{:08X}", keyed[i - 1]->path.string(),
                         keyed[i]->path.string(), keyed[i]->ns, keyed[i]->id)}));
      }
    }
  }
  return items;
}

int run_pack(const PackArgs& a, dat::FileOps& ops) {
  prepare_to_write();
  std::error_code ec;
  if (!a.force && fs::exists(fs::symlink_status(a.output, ec))) return report_exists(a.output);
  auto gathered = gather_sources(a.sources);
  if (!gathered) return gathered.error();
  const auto& items = *gathered;
  std::uint64_t total = 0;
  for (const auto& item : items) total += item.size;
  const auto start = std::chrono::steady_clock::now();
  auto writer = dat::MvaStreamWriter::create_replacing(a.output, !a.no_compress,
                                                       {.overwrite = a.force, .ops = &ops});
  if (!writer) return report_cannot_create(a.output, writer.error());
  writer->set_checksum(a.checksum);
  Progress progress("pack", total);
  std::uint64_t bytes_in = 0;
  for (const auto& item : items) {
    auto data = dat::read_whole_file(item.path, ops);
    if (!data) {
      return report_chain(
          {fmt::format("cannot read {}: {}", item.path.string(), data.error().message())});
    }
    const std::uint32_t type_id = dat::DatFileType::from_id(item.id);
    auto r = a.pruned ? writer->add_pruned(item.ns, item.id, type_id, *data)
                      : writer->add(item.ns, item.id, type_id, *data);
    if (!r) return report_cannot_create(a.output, r.error());
    bytes_in += data->size();
    progress.advance(data->size());
  }
  const std::uint64_t stored = writer->position();
  if (auto r = std::move(*writer).finish(); !r) return report_cannot_create(a.output, r.error());
  progress.finish();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("packed {} entries into {}: {} bytes in, {} bytes stored ({:.1f}%), {:.2f}s\n",
             items.size(), a.output, bytes_in, stored - dat::MVA_HEADER_SIZE,
             bytes_in ? 100.0 * static_cast<double>(stored - dat::MVA_HEADER_SIZE) /
                            static_cast<double>(bytes_in)
                      : 0.0,
             secs);
  return 0;
}

int run_unpack(const UnpackArgs& a, dat::FileOps& ops) {
  prepare_to_write();
  auto r = dat::MvaReader::open(a.archive, read_limits());
  if (!r) return report_error(r.error());
  // Check every label before writing anything.
  std::vector<std::vector<std::string>> components;
  for (const auto& span : r->namespaces()) {
    auto lp = label_components(span.namespace_.as_str());
    if (!lp.error.empty()) {
      return report_chain({fmt::format("refusing to unpack namespace '{}': {}",
                                       span.namespace_.as_str(), lp.error)});
    }
    components.push_back(std::move(lp.components));
  }
  if (::mkdir(a.dir.c_str(), 0777) != 0 && errno != EEXIST) {
    return report_cannot_create(a.dir, IoError::from_errno(errno));
  }
  DirFd root(::open(a.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) return report_cannot_create(a.dir, IoError::from_errno(errno));
  Progress progress("unpack", r->file_len());
  std::size_t written = 0;
  for (std::size_t s = 0; s < r->namespaces().size(); ++s) {
    const auto& span = r->namespaces()[s];
    auto dir = open_below(root, a.dir, components[s]);
    if (!dir) return report_cannot_create(dir.error().first, dir.error().second);
    for (std::uint32_t i = span.start_index; i < span.start_index + span.entry_count; ++i) {
      auto e = r->entry_at(i);
      if (!e) return report_error(e.error());
      auto data = r->read_entry_data(*e);
      if (!data) {
        return report_chain(
            {fmt::format("cannot read {}:0x{:08X}", span.namespace_.as_str(), e->file_id),
             data.error().message()});
      }
      const std::string name = fmt::format("{:08X}.bin", e->file_id);
      const std::string shown = fmt::format("{}/{}/{}", a.dir, span.namespace_.as_str(), name);
      struct stat st {};
      if (!a.force && ::fstatat(dir->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return report_exists(shown);
      // The new content goes beside the old and is renamed over it, so the
      // old file (or whatever a link at the name points to) is never written.
      auto file = dat::AtomicFile::create_at(dir->fd, name, ops);
      if (!file) return report_cannot_create(shown, file.error());
      if (auto w = file->write_at(*data, 0); !w) return report_cannot_create(shown, w.error());
      if (auto c = std::move(*file).commit(a.force); !c)
        return report_cannot_create(shown, c.error());
      ++written;
      progress.advance(e->comp_size);
    }
  }
  progress.finish();
  fmt::print("unpacked {} entries into {}\n", written, a.dir);
  return 0;
}

void register_write_commands(CLI::App& app) {
  auto pack = std::make_shared<PackArgs>();
  auto* c =
      app.add_subcommand("pack", "Pack directories of files named by hex file id into an archive");
  c->add_option("OUTPUT", pack->output, "Archive to write")->required();
  c->add_option("SOURCES", pack->sources, "NS=DIR pairs")->required();
  c->add_flag("--no-compress", pack->no_compress, "Store every payload raw");
  c->add_flag("--pruned", pack->pruned, "Mark every entry as pruned");
  c->add_flag("--force", pack->force, "Replace OUTPUT if it exists");
  c->add_flag("--checksum", pack->checksum,
              "Store a CRC-24 of each payload, checked by verify (older readers ignore it)");
  c->callback([pack] { set_status(run_pack(*pack, dat::system_file_ops())); });

  auto unpack = std::make_shared<UnpackArgs>();
  c = app.add_subcommand("unpack", "Write every payload to DIR/<namespace>/<FILE_ID>.bin");
  c->add_option("ARCHIVE", unpack->archive, "Archive to unpack")->required();
  c->add_option("DIR", unpack->dir, "Target directory")->required();
  c->add_flag("--force", unpack->force, "Replace existing files");
  c->callback([unpack] { set_status(run_unpack(*unpack, dat::system_file_ops())); });
}

}  // namespace mva
