// pack and unpack: the subcommands that write archives and files.

#include "write_commands.hpp"
#include "entries.hpp"
#include "progress.hpp"
#include "sources.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <tuple>
#include <utility>

#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "marrowvale/dat/file_type.hpp"
#include "marrowvale/dat/platform.hpp"
#include "marrowvale/dat/signal_cleanup.hpp"
#include "paths.hpp"

namespace mva {

namespace fs = std::filesystem;
namespace dat = marrowvale::dat;
using marrowvale::common::IoError;

namespace {

// ---- pack ----

// A file name that is a file id as unpack writes it: ID or ID.bin, the id in
// hex ("0x" optional). Any other name maps to no id: cafe.txt is not 0xCAFE.
std::optional<std::uint32_t> id_from_name(std::string_view name) {
  if (name.ends_with(".bin")) name.remove_suffix(4);
  return parse_file_id(name);
}

// Names that map to no entry, each with why; listed before the failure they cause.
using Unmapped = std::vector<std::pair<std::string, std::string>>;

std::unexpected<Failure> refuse_unmapped(Unmapped unmapped, const std::string& dir,
                                         const Context& cx) {
  std::ranges::sort(unmapped);
  std::fflush(cx.out);
  for (const auto& [path, why] : unmapped)
    std::fprintf(cx.err, "mva: cannot map %s: %s\n", path.c_str(), why.c_str());
  return fail(fmt::format("cannot pack {}: {} {} no entry (listed above)", dir, unmapped.size(),
                          unmapped.size() == 1 ? "name maps to" : "names map to"));
}

// The files of `dir`, each named by a file id (NS=DIR). Everything else in
// the folder is refused and listed: skipping it would pack an archive short
// of what the folder holds.
Result<std::vector<PackItem>> list_source(const std::string& ns, const fs::path& dir,
                                          const Context& cx) {
  std::vector<PackItem> found;
  Unmapped unmapped;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    const auto id = id_from_name(dat::platform::utf8_of(it->path().filename()));
    const bool regular = it->is_regular_file(entry_ec);
    if (id && (entry_ec || !regular)) {
      // Named as a record but unreadable: a failure to read, not a name to map.
      return fail(fmt::format("cannot read {}: {}", dat::platform::utf8_of(it->path()),
                              entry_ec ? IoError::from_errno(entry_ec.value()).message()
                                       : std::string(dat::NOT_A_REGULAR_FILE)));
    }
    if (entry_ec) {
      unmapped.emplace_back(dat::platform::utf8_of(it->path()),
                            IoError::from_errno(entry_ec.value()).message());
    } else if (!regular) {
      unmapped.emplace_back(dat::platform::utf8_of(it->path()),
                            std::string(dat::NOT_A_REGULAR_FILE));
    } else if (!id) {
      unmapped.emplace_back(dat::platform::utf8_of(it->path()),
                            "not named by a file id (hex ID or ID.bin)");
    } else {
      const auto size = it->file_size(entry_ec);
      found.push_back(
          {ns, *id, it->path(), entry_ec ? 0 : size, dat::DatFileType::from_id(*id), std::nullopt});
    }
  }
  if (ec) {
    return fail(fmt::format("cannot list {}: {}", dat::platform::utf8_of(dir),
                            IoError::from_errno(ec.value()).message()));
  }
  if (!unmapped.empty())
    return refuse_unmapped(std::move(unmapped), dat::platform::utf8_of(dir), cx);
  return found;
}

// The flags of a manifest line: "-" or words of flags_text() joined by commas.
std::optional<std::uint8_t> parse_flags(std::string_view text) {
  if (text == "-") return 0;
  std::uint8_t flags = 0;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view word = text.substr(0, comma);
    if (word == "compressed") {
      flags |= dat::MVA_FLAG_COMPRESSED;
    } else if (word == "pruned") {
      flags |= dat::MVA_FLAG_PRUNED;
    } else if (word == "checksum") {
      flags |= dat::MVA_FLAG_CHECKSUM;
    } else {
      return std::nullopt;
    }
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return flags;
}

// The payload file of an entry below a folder unpack writes: NS/FILE_ID.bin.
std::optional<fs::path> payload_path(std::string_view ns, std::uint32_t id) {
  auto lp = label_components(ns);
  if (!lp.error.empty()) return std::nullopt;
  fs::path path;
  for (const auto& part : lp.components) path /= dat::path_from_utf8(part);
  return path / fmt::format("{:08X}.bin", id);
}

// The first symbolic link on the way from `dir` down to `relative`, if any: a
// manifest's payloads are read only from inside its folder.
std::optional<fs::path> link_below(const fs::path& dir, const fs::path& relative) {
  fs::path at = dir;
  for (const auto& part : relative) {
    at /= part;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(at, ec))) return at;
  }
  return std::nullopt;
}

// One manifest line as an item, or what is wrong with it.
std::expected<PackItem, std::string> manifest_item(std::string_view line, const fs::path& dir) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const auto tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? line.npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (fields.size() != 4)
    return std::unexpected("expected NAMESPACE, FILE_ID, TYPE_ID and FLAGS separated by tabs");
  if (auto ns = dat::ResourceNamespace::create(fields[0]); !ns)
    return std::unexpected(ns.error().message());
  const auto id = parse_file_id(fields[1]);
  if (!id) return std::unexpected(fmt::format("not a file id: '{}'", fields[1]));
  const auto type_id = parse_file_id(fields[2]);
  if (!type_id) return std::unexpected(fmt::format("not a type id: '{}'", fields[2]));
  const auto flags = parse_flags(fields[3]);
  if (!flags) return std::unexpected(fmt::format("not a list of flags: '{}'", fields[3]));
  const auto relative = payload_path(fields[0], *id);
  if (!relative)
    return std::unexpected(fmt::format("namespace '{}' names no folder below {}", fields[0],
                                       dat::platform::utf8_of(dir)));
  if (const auto link = link_below(dir, *relative))
    return std::unexpected(
        fmt::format("refusing to read through {}: a symbolic link", link->string()));
  return PackItem{std::string(fields[0]), *id, dir / *relative, 0, *type_id, *flags};
}

// The entries of a folder unpack wrote, as its manifest lists them. A file
// below it that the manifest does not name is refused, as in list_source().
Result<std::vector<PackItem>> read_manifest(const fs::path& dir, const Context& cx) {
  const fs::path manifest = dir / MANIFEST_NAME;
  auto text = dat::read_whole_file(manifest, *cx.ops);
  if (!text)
    return fail(fmt::format("cannot read {}: {}", dat::platform::utf8_of(manifest),
                            text.error().message()));
  std::vector<PackItem> items;
  std::set<fs::path> listed{manifest};
  const std::string_view all(reinterpret_cast<const char*>(text->data()), text->size());
  std::size_t number = 0;
  for (std::size_t start = 0; start < all.size();) {
    const auto newline = all.find('\n', start);
    std::string_view line =
        all.substr(start, newline == std::string_view::npos ? all.npos : newline - start);
    // A manifest saved by an editor that ends lines with CR LF reads the same.
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = newline == std::string_view::npos ? all.size() : newline + 1;
    ++number;
    if (line.empty() || line.starts_with('#')) continue;
    auto item = manifest_item(line, dir);
    if (!item)
      return fail(fmt::format("{}:{}: {}", dat::platform::utf8_of(manifest), number, item.error()));
    std::error_code ec;
    if (!fs::is_regular_file(item->path, ec)) {
      return fail(fmt::format(
          "{}:{}: cannot read {}: {}", dat::platform::utf8_of(manifest), number,
          dat::platform::utf8_of(item->path),
          ec ? IoError::from_errno(ec.value()).message() : std::string(dat::NOT_A_REGULAR_FILE)));
    }
    item->size = fs::file_size(item->path, ec);
    listed.insert(item->path);
    items.push_back(std::move(*item));
  }
  Unmapped unmapped;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) continue;
    if (!listed.contains(it->path()))
      unmapped.emplace_back(dat::platform::utf8_of(it->path()),
                            fmt::format("not listed in {}", MANIFEST_NAME));
  }
  if (ec) {
    return fail(fmt::format("cannot list {}: {}", dat::platform::utf8_of(dir),
                            IoError::from_errno(ec.value()).message()));
  }
  if (!unmapped.empty())
    return refuse_unmapped(std::move(unmapped), dat::platform::utf8_of(dir), cx);
  return items;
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
    if (fd >= 0) dat::platform::close_quietly(fd);
  }
};

// Whether anything, a link included, has the name `name` in `dir`.
bool name_taken(const DirFd& dir, std::string_view name) {
  auto entry = dat::platform::entry_at(dir.fd, name);
  return entry && entry->kind != dat::platform::EntryKind::Missing;
}

// Opens (creating as needed) each component below `root`, never following a
// symbolic link, so nothing can be written outside the root. `shown` is the
// root's path as the user gave it; a failure carries the path it reached.
std::expected<DirFd, std::pair<std::string, IoError>> open_below(
    const DirFd& root, std::string shown, const std::vector<std::string>& components) {
  auto copy = dat::platform::duplicate(root.fd);
  if (!copy) return std::unexpected(std::pair(std::move(shown), copy.error()));
  DirFd current(*copy);
  for (const auto& part : components) {
    shown += "/" + part;
    auto next = dat::platform::make_directory_at(current.fd, part);
    if (!next) return std::unexpected(std::pair(std::move(shown), next.error()));
    current = DirFd(*next);
  }
  return current;
}

}  // namespace

void prepare_to_write() {
  dat::platform::on_interrupt(dat::remove_temporary_files);
}

Error already_exists(const std::string& path) {
  return Error(fmt::format("{} already exists (use --force to overwrite it)", path));
}

Result<void> refuse_existing(const std::string& output, bool force) {
  if (output == STDIO_NAME) {
    // An archive's header is written last, over its start: it needs a file.
    return usage_error(
        "cannot write an archive to standard output (-): name a file, or ./- "
        "for a file named -");
  }
  std::error_code ec;
  if (!force && fs::exists(fs::symlink_status(dat::path_from_utf8(output), ec)))
    return fail(already_exists(output));
  return {};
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
      return Error(fmt::format("{} and {} both hold {}", dat::platform::utf8_of(keyed[i - 1]->path),
                               dat::platform::utf8_of(keyed[i]->path),
                               key_text(keyed[i]->ns, keyed[i]->id)));
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<PackItem>> gather_sources(const std::vector<std::string>& sources,
                                             const Context& cx) {
  // Every argument is checked before any folder is listed: a misuse is
  // reported as such, whatever the folders hold.
  for (const auto& source : sources) {
    const auto eq = source.find('=');
    std::error_code ec;
    if (eq == std::string::npos &&
        fs::exists(fs::symlink_status(dat::path_from_utf8(source) / MANIFEST_NAME, ec)))
      continue;
    if (eq == std::string::npos || eq + 1 == source.size()) {
      return usage_error(
          fmt::format("expected NS=DIR, or a folder that unpack wrote (with its {}), got '{}'",
                      MANIFEST_NAME, source));
    }
    if (auto valid = namespace_arg(source.substr(0, eq)); !valid)
      return fail(std::move(valid).error());
  }
  std::vector<PackItem> items;
  for (const auto& source : sources) {
    const auto eq = source.find('=');
    std::error_code ec;
    Result<std::vector<PackItem>> found;
    if (eq == std::string::npos &&
        fs::exists(fs::symlink_status(dat::path_from_utf8(source) / MANIFEST_NAME, ec))) {
      found = read_manifest(dat::path_from_utf8(source), cx);
    } else {
      found = list_source(source.substr(0, eq), dat::path_from_utf8(source.substr(eq + 1)), cx);
    }
    if (!found) return fail(std::move(found).error());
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

// Writes the items into a new archive that replaces a.output when whole. A
// manifest's flags are kept; the options add to them.
Result<PackTotals> write_archive(const PackArgs& a, const Context& cx,
                                 const std::vector<PackItem>& items, std::uint64_t total) {
  auto key = signing_key_arg(a.write.sign);
  if (!key) return std::unexpected(std::move(key).error());
  auto writer = dat::MvaStreamWriter::create_replacing(dat::path_from_utf8(a.output),
                                                       write_options(a.write, *key),
                                                       {.overwrite = a.force, .ops = cx.ops});
  if (!writer) return fail(cannot_create(a.output, writer.error()));
  Progress progress(cx, "pack", total);
  PackTotals totals;
  for (const auto& item : items) {
    auto data = dat::read_whole_file(item.path, *cx.ops);
    if (!data) {
      return fail(fmt::format("cannot read {}: {}", dat::platform::utf8_of(item.path),
                              data.error().message()));
    }
    const std::uint8_t flags = item.flags.value_or(dat::MVA_FLAG_COMPRESSED);
    writer->set_compress(!a.write.no_compress && (flags & dat::MVA_FLAG_COMPRESSED) != 0);
    writer->set_checksum(a.write.checksum || (flags & dat::MVA_FLAG_CHECKSUM) != 0);
    const std::size_t size = data->size();
    // Handed over, not copied: the compressing threads keep it until written.
    auto r = writer->insert(item.ns, item.id, item.type_id, std::move(*data),
                            a.pruned || (flags & dat::MVA_FLAG_PRUNED) != 0);
    if (!r) return fail(cannot_create(a.output, r.error()));
    if (cx.verbose())
      fmt::print(cx.err, "{} {}\n", key_text(item.ns, item.id), dat::platform::utf8_of(item.path));
    totals.bytes_in += size;
    progress.advance(size);
  }
  if (auto r = writer->flush(); !r) return fail(cannot_create(a.output, r.error()));
  totals.stored = writer->position();
  if (auto r = std::move(*writer).finish(); !r) return fail(cannot_create(a.output, r.error()));
  progress.finish();
  return totals;
}

}  // namespace

Status run_pack(const PackArgs& a, const Context& cx) {
  prepare_to_write();
  if (auto r = refuse_existing(a.output, a.force); !r) return fail(std::move(r).error());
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
  if (cx.quiet()) return 0;
  fmt::print(cx.out, "packed {} into {}: {} bytes in, {} bytes stored ({}), {:.2f}s\n",
             counted(items->size(), "entry", "entries"), a.output, totals->bytes_in, stored,
             stored_share(totals->bytes_in, stored), secs);
  return 0;
}

namespace {

// Writes one entry's payload as {FILE_ID}.bin in `dir`, replacing a file only under --force.
Status unpack_entry(const UnpackArgs& a, const Context& cx, const dat::MvaReader& r,
                    const dat::MvaEntry& e, std::string_view label, const DirFd& dir) {
  auto data = r.read_entry_data(e);
  if (!data) {
    return fail(Error::wrap(
        fmt::format("cannot read {} from {}", key_text(label, e.file_id), shown_path(a.archive)),
        Error(std::move(data).error())));
  }
  const std::string name = fmt::format("{:08X}.bin", e.file_id);
  const std::string shown = fmt::format("{}/{}/{}", a.dir, label, name);
  if (!a.force && name_taken(dir, name)) return fail(already_exists(shown));
  // The new content goes beside the old and is renamed over it, so the
  // old file (or whatever a link at the name points to) is never written.
  auto file = dat::AtomicFile::create_at(dir.fd, name, *cx.ops);
  if (!file) return fail(cannot_create(shown, file.error()));
  if (auto w = file->write_at(*data, 0); !w) return fail(cannot_create(shown, w.error()));
  if (auto c = std::move(*file).commit(a.force); !c) return fail(cannot_create(shown, c.error()));
  if (cx.verbose()) fmt::print(cx.err, "{}\n", shown);
  return 0;
}

// The entries of one namespace that unpack writes, and the folder they go to.
struct UnpackGroup {
  std::string label;
  std::vector<std::string> components;
  std::vector<dat::MvaEntry> entries;
};

// What the arguments select, every folder checked before anything is written.
Result<std::vector<UnpackGroup>> unpack_selection(const UnpackArgs& a, const dat::MvaReader& r) {
  std::vector<IdRange> ranges;
  for (const auto& text : a.ids) {
    auto range = id_range_arg(text);
    if (!range) return fail(std::move(range).error());
    ranges.push_back(*range);
  }
  std::vector<UnpackGroup> groups;
  if (a.ns) {
    groups.push_back({*a.ns, {}, {}});
  } else {
    for (const auto& span : r.namespaces())
      groups.push_back({std::string(span.namespace_.as_str()), {}, {}});
  }
  for (auto& g : groups) {
    auto lp = label_components(g.label);
    if (!lp.error.empty())
      return fail(fmt::format("refusing to unpack namespace '{}': {}", g.label, lp.error));
    g.components = std::move(lp.components);
    auto entries = select_entries(r, a.archive, g.label, ranges);
    if (!entries) return fail(std::move(entries).error());
    g.entries = std::move(*entries);
  }
  return groups;
}

// Writes the manifest that lets `pack DIR` rebuild the entries just written.
Status write_manifest(const UnpackArgs& a, const Context& cx, const DirFd& root,
                      const std::vector<UnpackGroup>& groups) {
  std::string text =
      "# NAMESPACE\tFILE_ID\tTYPE_ID\tFLAGS; each payload is NAMESPACE/FILE_ID.bin\n";
  for (const auto& g : groups) {
    for (const auto& e : g.entries)
      text += fmt::format("{}\t{:08X}\t{:08X}\t{}\n", g.label, e.file_id, e.type_id,
                          flags_text(e.flags));
  }
  const std::string shown = fmt::format("{}/{}", a.dir, MANIFEST_NAME);
  auto file = dat::AtomicFile::create_at(root.fd, std::string(MANIFEST_NAME), *cx.ops);
  if (!file) return fail(cannot_create(shown, file.error()));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  if (auto w = file->write_at(std::span(bytes, text.size()), 0); !w)
    return fail(cannot_create(shown, w.error()));
  if (auto c = std::move(*file).commit(a.force); !c) return fail(cannot_create(shown, c.error()));
  return 0;
}

}  // namespace

Status run_unpack(const UnpackArgs& a, const Context& cx) {
  if (a.ns) {
    if (auto valid = namespace_arg(*a.ns); !valid) return fail(std::move(valid).error());
  }
  prepare_to_write();
  auto r = open_archive_arg(a.archive, cx.mount_options());
  if (!r) return fail(std::move(r).error());
  auto groups = unpack_selection(a, *r);
  if (!groups) return fail(std::move(groups).error());
  if (auto made = dat::platform::make_directory(dat::path_from_utf8(a.dir)); !made)
    return fail(cannot_create(a.dir, made.error()));
  auto opened = dat::platform::open_directory(dat::path_from_utf8(a.dir));
  if (!opened) return fail(cannot_create(a.dir, opened.error()));
  DirFd root(*opened);
  if (!a.force && name_taken(root, MANIFEST_NAME))
    return fail(already_exists(fmt::format("{}/{}", a.dir, MANIFEST_NAME)));
  std::uint64_t total = 0;
  for (const auto& g : *groups) {
    for (const auto& e : g.entries) total += e.comp_size;
  }
  Progress progress(cx, "unpack", total);
  std::size_t written = 0;
  for (const auto& g : *groups) {
    auto dir = open_below(root, a.dir, g.components);
    if (!dir) return fail(cannot_create(dir.error().first, dir.error().second));
    for (const auto& e : g.entries) {
      auto done = unpack_entry(a, cx, *r, e, g.label, *dir);
      if (!done) return done;
      ++written;
      progress.advance(e.comp_size);
    }
  }
  if (auto m = write_manifest(a, cx, root, *groups); !m) return m;
  progress.finish();
  if (!cx.quiet())
    fmt::print(cx.out, "unpacked {} into {}\n", counted(written, "entry", "entries"), a.dir);
  return 0;
}

}  // namespace mva
