// info, ls, get and verify: the archive-level subcommands that read.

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
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "layer_commands.hpp"
#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/archive_update.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "marrowvale/dat/file_type.hpp"
#include "paths.hpp"
#include "write_commands.hpp"

namespace mva {

namespace fs = std::filesystem;
namespace dat = marrowvale::dat;

namespace {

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
  auto space = dat::measure_space(*r);
  if (!space) return report_error(space.error());
  fmt::print("live bytes:    {}\n", space->live);
  fmt::print("dead bytes:    {}\n", space->dead);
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
  bool hidden = false;
};

int run_ls(const LsArgs& a) {
  std::error_code ec;
  if (fs::is_directory(a.archive, ec)) return run_ls_merged(a.archive, a.ns, a.json, a.hidden);
  if (a.hidden) {
    report_chain(
        {fmt::format("--hidden lists what the layers of a directory hide, and {} is "
                     "one archive",
                     a.archive)});
    return 2;
  }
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
      if (e->has_checksum()) line["checksum"] = fmt::format("{:06X}", e->checksum());
      fmt::print("{}\n", line.dump());
    } else {
      fmt::print("{:<32} 0x{:08X} 0x{:08X} {:>10} {:>10} {}\n", label_of(*e), e->file_id,
                 e->type_id, e->size, e->comp_size, flags_text(e->flags));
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
  // Like pack: a file already there is replaced whole or left as it was.
  prepare_to_write();
  auto file = dat::AtomicFile::create(a.output);
  if (!file) return report_cannot_create(a.output, file.error());
  if (auto w = file->write_at(*bytes, 0); !w) return report_cannot_create(a.output, w.error());
  if (auto c = std::move(*file).commit(); !c) return report_cannot_create(a.output, c.error());
  return 0;
}

// ---- verify ----

int run_verify(const std::string& path) {
  // Whatever checksums are stored are always checked here.
  auto limits = read_limits();
  limits.verify_checksums = true;
  auto r = dat::MvaReader::open(path, limits);
  if (!r) return report_error(r.error());
  std::size_t bad = 0, checksummed = 0;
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
      if (e->has_checksum()) ++checksummed;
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
  const std::uint32_t entries = r->header().entry_count;
  if (entries > 0 && checksummed == 0) {
    fmt::print("no entry carries a checksum: only structure and decompression were checked\n");
  } else if (checksummed < entries) {
    fmt::print(
        "{} of {} entries carry a checksum: only structure and decompression were checked for "
        "the others\n",
        checksummed, entries);
  }
  return bad == 0 ? 0 : 1;
}

}  // namespace

void register_archive_commands(CLI::App& app) {
  auto info = std::make_shared<std::string>();
  auto* c = app.add_subcommand("info", "Validate an archive and print its header and namespaces");
  c->add_option("ARCHIVE", *info, "Archive to inspect")->required();
  c->callback([info] { set_status(run_info(*info)); });

  auto ls = std::make_shared<LsArgs>();
  c = app.add_subcommand("ls",
                         "List the index records of an archive in index order, or the merged "
                         "view of a directory: every key once, with the layer that wins it");
  c->add_option("ARCHIVE", ls->archive, "Archive, or directory of archives, to list")->required();
  c->add_option("--namespace", ls->ns, "Only this namespace");
  c->add_flag("--json", ls->json, "One JSON object per record");
  c->add_flag("--hidden", ls->hidden, "Directory: also list the entries each winner hides");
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
}

}  // namespace mva
