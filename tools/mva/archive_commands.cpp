// info, ls, get, verify, pack and unpack: the archive-level subcommands.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "marrowvale/dat/file_type.hpp"
#include "paths.hpp"

namespace mva {

namespace fs = std::filesystem;
namespace dat = marrowvale::dat;

namespace {

std::string flags_text(const dat::MvaEntry& e) {
  std::string out;
  if (e.compressed()) out = "compressed";
  if (e.pruned()) out += out.empty() ? "pruned" : ",pruned";
  return out.empty() ? "-" : out;
}

std::string label_of(const dat::MvaEntry& e) {
  auto ns = dat::ResourceNamespace::from_bytes(e.namespace_);
  if (ns) return std::string(ns->as_str());
  return "<invalid namespace>";
}

// ---- info ----

int run_info(const std::string& path) {
  auto r = dat::MvaReader::open(path, read_limits());
  if (!r) return report_error(r.error());
  const auto& h = r->header();
  fmt::print("archive:       {}\n", path);
  fmt::print("version:       {}\n", h.version);
  fmt::print("entries:       {}\n", h.entry_count);
  fmt::print("index offset:  {}\n", h.index_offset);
  fmt::print("metadata size: {}\n", h.metadata_size);
  fmt::print("file length:   {}\n", r->file_len());
  fmt::print("namespaces:    {}\n", r->namespaces().size());
  for (const auto& ns : r->namespaces()) {
    fmt::print("  {:<32} start {:>10}  entries {:>10}\n", ns.namespace_.as_str(), ns.start_index,
               ns.entry_count);
  }
  return 0;
}

// ---- ls ----

struct LsArgs {
  std::string archive;
  std::string ns;
  bool json = false;
};

int run_ls(const LsArgs& a) {
  auto r = dat::MvaReader::open(a.archive, read_limits());
  if (!r) return report_error(r.error());
  std::uint32_t first = 0, count = r->header().entry_count;
  if (!a.ns.empty()) {
    auto it = std::ranges::find_if(r->namespaces(),
                                   [&](const auto& s) { return s.namespace_.as_str() == a.ns; });
    if (it == r->namespaces().end())
      return report_chain({fmt::format("archive {} has no namespace '{}'", a.archive, a.ns)});
    first = it->start_index;
    count = it->entry_count;
  }
  if (!a.json)
    fmt::print("{:<32} {:<10} {:>10} {:>10} {:>10} {}\n", "NAMESPACE", "FILE_ID", "TYPE", "SIZE",
               "STORED", "FLAGS");
  for (std::uint32_t i = first; i < first + count; ++i) {
    auto e = r->entry_at(i);
    if (!e) return report_error(e.error());
    if (a.json) {
      nlohmann::ordered_json line{
          {"namespace", label_of(*e)},     {"file_id", e->file_id}, {"type_id", e->type_id},
          {"offset", e->offset},           {"size", e->size},       {"stored_size", e->comp_size},
          {"compressed", e->compressed()}, {"pruned", e->pruned()}};
      fmt::print("{}\n", line.dump());
    } else {
      fmt::print("{:<32} 0x{:08X} 0x{:08X} {:>10} {:>10} {}\n", label_of(*e), e->file_id,
                 e->type_id, e->size, e->comp_size, flags_text(*e));
    }
  }
  return 0;
}

// ---- get ----

struct GetArgs {
  std::string archive, ns, id, output;
};

bool write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

int run_get(const GetArgs& a) {
  const auto id = parse_file_id(a.id);
  if (!id)
    return report_chain({fmt::format("not a file id: '{}' (use hex with 0x, or decimal)", a.id)});
  auto r = dat::MvaReader::open(a.archive, read_limits());
  if (!r) return report_error(r.error());
  auto bytes = r->get_file_in_namespace(a.ns, *id);
  if (!bytes) return report_error(bytes.error());
  if (a.output.empty()) {
    if (!write_all(STDOUT_FILENO, *bytes))
      return report_chain(
          {fmt::format("cannot write to standard output: {}", std::strerror(errno))});
    return 0;
  }
  std::ofstream out(a.output, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes->data()),
            static_cast<std::streamsize>(bytes->size()));
  out.close();
  if (!out)
    return report_chain({fmt::format("cannot write {}: {}", a.output, std::strerror(errno))});
  return 0;
}

// ---- verify ----

int run_verify(const std::string& path) {
  auto r = dat::MvaReader::open(path, read_limits());
  if (!r) return report_error(r.error());
  std::size_t bad = 0;
  std::uint64_t bytes = 0;
  Progress progress("verify", r->file_len());
  for (const auto& span : r->namespaces()) {
    std::optional<std::uint32_t> previous;
    for (std::uint32_t i = span.start_index; i < span.start_index + span.entry_count; ++i) {
      auto e = r->entry_at(i);
      if (!e) {
        std::fprintf(stdout, "bad index record %u: %s\n", i, e.error().message().c_str());
        ++bad;
        continue;
      }
      const std::string where = fmt::format("{}:0x{:08X}", span.namespace_.as_str(), e->file_id);
      std::string problem;
      if (e->namespace_ != span.namespace_.bytes()) {
        problem = fmt::format("index record names namespace '{}'", label_of(*e));
      } else if (previous && *previous >= e->file_id) {
        problem = "index records are not sorted by file id";
      } else if (auto data = r->read_entry_data(*e); !data) {
        problem = data.error().message();
      } else {
        bytes += data->size();
      }
      previous = e->file_id;
      progress.advance(e->comp_size);
      if (!problem.empty()) {
        fmt::print("bad entry {}: {}\n", where, problem);
        ++bad;
      }
    }
  }
  progress.finish();
  fmt::print("{}: {} entries, {} bad, {} payload bytes checked\n", path, r->header().entry_count,
             bad, bytes);
  return bad == 0 ? 0 : 1;
}

// ---- pack ----

struct PackArgs {
  std::string output;
  std::vector<std::string> sources;  // NS=DIR
  bool no_compress = false;
  bool pruned = false;
  bool force = false;
};

struct PackItem {
  std::string ns;
  std::uint32_t id;
  fs::path path;
  std::uint64_t size;
};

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

int run_pack(const PackArgs& a) {
  std::error_code ec;
  if (!a.force && fs::exists(fs::symlink_status(a.output, ec))) {
    return report_chain({fmt::format("{} already exists (use --force to overwrite it)", a.output)});
  }
  std::vector<PackItem> items;
  std::uint64_t total = 0;
  for (const auto& source : a.sources) {
    const auto eq = source.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == source.size()) {
      return report_chain({fmt::format("expected NS=DIR, got '{}'", source)});
    }
    const std::string ns = source.substr(0, eq);
    if (auto valid = dat::ResourceNamespace::create(ns); !valid) return report_error(valid.error());
    const fs::path dir = source.substr(eq + 1);
    std::vector<PackItem> found;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      if (auto id = id_from_name(it->path().filename().string())) {
        found.push_back({ns, *id, it->path(), it->file_size(ec)});
      }
    }
    if (ec) return report_chain({fmt::format("cannot list {}: {}", dir.string(), ec.message())});
    std::ranges::sort(found, {}, &PackItem::id);
    for (std::size_t i = 1; i < found.size(); ++i) {
      if (found[i].id == found[i - 1].id) {
        return report_chain(
            {fmt::format("{} and {} both hold file id 0x{:08X}", found[i - 1].path.string(),
                         found[i].path.string(), found[i].id)});
      }
    }
    for (auto& f : found) total += f.size;
    items.insert(items.end(), found.begin(), found.end());
  }

  // Write beside the target and rename at the end, so a failed pack never
  // leaves a half-written archive under the requested name.
  const fs::path tmp = fs::path(a.output).concat(fmt::format(".partial-{}", ::getpid()));
  const auto start = std::chrono::steady_clock::now();
  auto writer = dat::MvaStreamWriter::create(tmp, !a.no_compress);
  if (!writer) return report_error(writer.error());
  auto fail = [&](auto&& error) {
    fs::remove(tmp, ec);
    if constexpr (std::is_same_v<std::decay_t<decltype(error)>, std::vector<std::string>>) {
      return report_chain(error);
    } else {
      return report_error(error);
    }
  };
  Progress progress("pack", total);
  std::uint64_t bytes_in = 0;
  for (const auto& item : items) {
    std::ifstream in(item.path, std::ios::binary);
    dat::Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
      return fail(std::vector<std::string>{fmt::format("cannot read {}", item.path.string())});
    const std::uint32_t type_id = dat::DatFileType::from_id(item.id);
    auto r = a.pruned ? writer->add_pruned(item.ns, item.id, type_id, data)
                      : writer->add(item.ns, item.id, type_id, data);
    if (!r) return fail(r.error());
    bytes_in += data.size();
    progress.advance(data.size());
  }
  const std::uint64_t stored = writer->position();
  if (auto r = std::move(*writer).finish(); !r) return fail(r.error());
  fs::rename(tmp, a.output, ec);
  if (ec)
    return fail(std::vector<std::string>{
        fmt::format("cannot rename {} to {}: {}", tmp.string(), a.output, ec.message())});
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

// ---- unpack ----

struct UnpackArgs {
  std::string archive, dir;
  bool force = false;
};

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
// symbolic link, so nothing can be written outside the root.
std::expected<DirFd, std::string> open_below(const DirFd& root,
                                             const std::vector<std::string>& components) {
  DirFd current(::dup(root.fd));
  for (const auto& part : components) {
    if (::mkdirat(current.fd, part.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(
          fmt::format("cannot create directory {}: {}", part, std::strerror(errno)));
    }
    const int next =
        ::openat(current.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0)
      return std::unexpected(
          fmt::format("cannot open directory {}: {}", part, std::strerror(errno)));
    current = DirFd(next);
  }
  return current;
}

int run_unpack(const UnpackArgs& a) {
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
    return report_chain({fmt::format("cannot create {}: {}", a.dir, std::strerror(errno))});
  }
  DirFd root(::open(a.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0)
    return report_chain({fmt::format("cannot open {}: {}", a.dir, std::strerror(errno))});
  Progress progress("unpack", r->file_len());
  std::size_t written = 0;
  for (std::size_t s = 0; s < r->namespaces().size(); ++s) {
    const auto& span = r->namespaces()[s];
    auto dir = open_below(root, components[s]);
    if (!dir) return report_chain({dir.error()});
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
      const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (a.force ? O_TRUNC : O_EXCL);
      const int fd = ::openat(dir->fd, name.c_str(), flags, 0666);
      if (fd < 0) {
        const std::string why =
            errno == EEXIST ? "it exists (use --force to overwrite)" : std::strerror(errno);
        return report_chain(
            {fmt::format("cannot write {}/{}/{}: {}", a.dir, span.namespace_.as_str(), name, why)});
      }
      const bool ok = write_all(fd, *data);
      const bool closed = ::close(fd) == 0;
      if (!ok || !closed) {
        return report_chain({fmt::format("cannot write {}/{}/{}: {}", a.dir,
                                         span.namespace_.as_str(), name, std::strerror(errno))});
      }
      ++written;
      progress.advance(e->comp_size);
    }
  }
  progress.finish();
  fmt::print("unpacked {} entries into {}\n", written, a.dir);
  return 0;
}

}  // namespace

void register_archive_commands(CLI::App& app) {
  auto info = std::make_shared<std::string>();
  auto* c = app.add_subcommand("info", "Validate an archive and print its header and namespaces");
  c->add_option("ARCHIVE", *info, "Archive to inspect")->required();
  c->callback([info] { set_status(run_info(*info)); });

  auto ls = std::make_shared<LsArgs>();
  c = app.add_subcommand("ls", "List the index records in index order");
  c->add_option("ARCHIVE", ls->archive, "Archive to list")->required();
  c->add_option("--namespace", ls->ns, "Only this namespace");
  c->add_flag("--json", ls->json, "One JSON object per record");
  c->callback([ls] { set_status(run_ls(*ls)); });

  auto get = std::make_shared<GetArgs>();
  c = app.add_subcommand("get", "Write one payload, decompressed, to standard output or a file");
  c->add_option("ARCHIVE", get->archive, "Archive to read")->required();
  c->add_option("NS", get->ns, "Namespace label")->required();
  c->add_option("ID", get->id, "File id, hex with 0x or decimal")->required();
  c->add_option("-o,--output", get->output, "Write to this file instead");
  c->callback([get] { set_status(run_get(*get)); });

  auto verify = std::make_shared<std::string>();
  c = app.add_subcommand("verify",
                         "Read and decompress every entry; exit 0 only when all are sound");
  c->add_option("ARCHIVE", *verify, "Archive to check")->required();
  c->callback([verify] { set_status(run_verify(*verify)); });

  auto pack = std::make_shared<PackArgs>();
  c = app.add_subcommand("pack", "Pack directories of files named by hex file id into an archive");
  c->add_option("OUTPUT", pack->output, "Archive to write")->required();
  c->add_option("SOURCES", pack->sources, "NS=DIR pairs")->required();
  c->add_flag("--no-compress", pack->no_compress, "Store every payload raw");
  c->add_flag("--pruned", pack->pruned, "Mark every entry as pruned");
  c->add_flag("--force", pack->force, "Overwrite OUTPUT if it exists");
  c->callback([pack] { set_status(run_pack(*pack)); });

  auto unpack = std::make_shared<UnpackArgs>();
  c = app.add_subcommand("unpack", "Write every payload to DIR/<namespace>/<FILE_ID>.bin");
  c->add_option("ARCHIVE", unpack->archive, "Archive to unpack")->required();
  c->add_option("DIR", unpack->dir, "Target directory")->required();
  c->add_flag("--force", unpack->force, "Overwrite existing files");
  c->callback([unpack] { set_status(run_unpack(*unpack)); });
}

}  // namespace mva
