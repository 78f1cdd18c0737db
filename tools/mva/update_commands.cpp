// add, rm and compact: the subcommands that change an archive where it is.

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "commands.hpp"
#include "marrowvale/dat/archive_update.hpp"
#include "marrowvale/dat/file_type.hpp"
#include "update_commands.hpp"
#include "write_commands.hpp"

namespace mva {

namespace dat = marrowvale::dat;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// "cannot {what}", then the error and its cause.
int report_cannot(const std::string& what, const dat::DatError& e) {
  std::vector<std::string> chain{"cannot " + what, e.message()};
  if (auto cause = e.source_message()) chain.push_back(*cause);
  return report_chain(chain);
}

int print_update(const std::string& path, const dat::UpdateStats& s,
                 std::chrono::steady_clock::time_point start) {
  fmt::print(
      "updated {}: {} added, {} replaced, {} removed, {} entries, {} bytes written, {:.2f}s\n",
      path, s.added, s.replaced, s.removed, s.entries, s.bytes_written, seconds_since(start));
  return 0;
}

dat::UpdateOptions update_options(const UpdateArgs& a, dat::FileOps& ops) {
  dat::UpdateOptions options;
  options.compress = !a.no_compress;
  if (a.checksum) options.checksum = true;
  options.limits = read_limits();
  options.ops = &ops;
  return options;
}

}  // namespace

int run_add(const UpdateArgs& a, dat::FileOps& ops) {
  prepare_to_write();
  auto items = gather_sources(a.sources);
  if (!items) return items.error();
  const auto start = std::chrono::steady_clock::now();
  auto updater = dat::MvaUpdater::open(a.archive, update_options(a, ops));
  if (!updater) return report_cannot("update " + a.archive, updater.error());
  std::uint64_t total = 0;
  for (const auto& item : *items) total += item.size;
  Progress progress("add", total);
  for (const auto& item : *items) {
    auto data = dat::read_whole_file(item.path, ops);
    if (!data) {
      return report_chain(
          {fmt::format("cannot read {}: {}", item.path.string(), data.error().message())});
    }
    if (auto r =
            updater->add(item.ns, item.id, dat::DatFileType::from_id(item.id), *data, a.pruned);
        !r)
      return report_cannot("update " + a.archive, r.error());
    progress.advance(data->size());
  }
  auto stats = std::move(*updater).commit();
  if (!stats) return report_cannot("update " + a.archive, stats.error());
  progress.finish();
  return print_update(a.archive, *stats, start);
}

int run_rm(const RmArgs& a, dat::FileOps& ops) {
  std::vector<std::uint32_t> ids;
  for (const auto& text : a.ids) {
    const auto id = parse_file_id(text);
    if (!id)
      return report_chain({fmt::format("not a file id: '{}' (use hex with 0x, or decimal)", text)});
    ids.push_back(*id);
  }
  prepare_to_write();
  const auto start = std::chrono::steady_clock::now();
  UpdateArgs options;
  auto updater = dat::MvaUpdater::open(a.archive, update_options(options, ops));
  if (!updater) return report_cannot("update " + a.archive, updater.error());
  // Every key must be there: a missing one changes nothing, like a failed rm.
  for (const auto id : ids) {
    if (!updater->contains(a.ns, id)) {
      return report_chain(
          {fmt::format("archive {} has no entry {}:0x{:08X}", a.archive, a.ns, id)});
    }
  }
  for (const auto id : ids) {
    if (auto r = updater->remove(a.ns, id); !r)
      return report_cannot("update " + a.archive, r.error());
  }
  auto stats = std::move(*updater).commit();
  if (!stats) return report_cannot("update " + a.archive, stats.error());
  return print_update(a.archive, *stats, start);
}

int run_compact(const std::string& archive, dat::FileOps& ops) {
  prepare_to_write();
  const auto start = std::chrono::steady_clock::now();
  auto stats = dat::compact_archive(archive, read_limits(), ops);
  if (!stats) return report_cannot("compact " + archive, stats.error());
  fmt::print("compacted {}: {} entries, {} bytes before, {} after, {:.2f}s\n", archive,
             stats->entries, stats->bytes_before, stats->bytes_after, seconds_since(start));
  return 0;
}

void register_update_commands(CLI::App& app) {
  auto add = std::make_shared<UpdateArgs>();
  auto* c = app.add_subcommand(
      "add", "Add or replace entries in place from directories of files named by hex file id");
  c->add_option("ARCHIVE", add->archive, "Archive to update")->required();
  c->add_option("SOURCES", add->sources, "NS=DIR pairs")->required();
  c->add_flag("--no-compress", add->no_compress, "Store the new payloads raw");
  c->add_flag("--pruned", add->pruned, "Mark the new entries as pruned");
  c->add_flag("--checksum", add->checksum,
              "Checksum the new payloads (the default when every entry has a checksum)");
  c->callback([add] { set_status(run_add(*add, dat::system_file_ops())); });

  auto rm = std::make_shared<RmArgs>();
  c = app.add_subcommand("rm", "Remove entries in place");
  c->add_option("ARCHIVE", rm->archive, "Archive to update")->required();
  c->add_option("NS", rm->ns, "Namespace label")->required();
  c->add_option("ID", rm->ids, "File ids, hex with 0x or decimal")->required();
  c->callback([rm] { set_status(run_rm(*rm, dat::system_file_ops())); });

  auto compact = std::make_shared<std::string>();
  c = app.add_subcommand("compact", "Rewrite an archive without its dead bytes");
  c->add_option("ARCHIVE", *compact, "Archive to compact")->required();
  c->callback([compact] { set_status(run_compact(*compact, dat::system_file_ops())); });
}

}  // namespace mva
