// add, rm and compact: the subcommands that change an archive where it is.

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "commands.hpp"
#include "entries.hpp"
#include "marrowvale/dat/archive_update.hpp"
#include "marrowvale/dat/file_type.hpp"
#include "marrowvale/dat/platform.hpp"
#include "progress.hpp"
#include "sources.hpp"
#include "text.hpp"
#include "write_commands.hpp"

namespace mva {

namespace dat = marrowvale::dat;

namespace {

// Elapsed seconds on the steady clock, so the times in reports cannot jump when the system clock
// is changed; the callers print it to two decimals.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// "cannot {what}", then the error and its cause.
// An update in place needs the archive's file.
Result<void> refuse_stdin(const std::string& archive) {
  // The name is compared exactly as given, so "./-" names a file called - and passes; the refusal
  // is a usage error, not a failure of the run.
  if (archive == STDIO_NAME)
    return usage_error("cannot update standard input (-) in place: name the archive's file");
  return {};
}

std::unexpected<Failure> cannot(const std::string& what, dat::DatError e) {
  // The DatError becomes the cause of an outer Error whose text starts "cannot "; for example,
  // cannot("update a.mva", e) reads "cannot update a.mva", followed by e.
  return fail(Error::wrap("cannot " + what, Error(std::move(e))));
}

Status print_update(const std::string& path, const dat::UpdateStats& s,
                    std::chrono::steady_clock::time_point start, const Context& cx) {
  // Quiet mode prints nothing but still returns 0: the status never depends on the report.
  if (cx.quiet()) return 0;
  fmt::print(
      cx.out,
      "updated {}: {} added, {} replaced, {} removed, {} entries, {} bytes written, {:.2f}s\n",
      path, s.added, s.replaced, s.removed, s.entries, s.bytes_written, seconds_since(start));
  return 0;
}

dat::UpdateOptions update_options(const WriteFlags& flags, const Context& cx,
                                  const std::optional<dat::SigningKey>& key) {
  // Joins the write options built from the flags and key with the context's limits and file
  // operations.
  return dat::UpdateOptions{write_options(flags, key), cx.limits, cx.ops};
}

}  // namespace

Result<std::optional<dat::SigningKey>> signing_key_arg(const std::string& path) {
  // An empty path means no key was asked for: an empty optional, not an error, so callers pass the
  // result straight on.
  if (path.empty()) return std::optional<dat::SigningKey>();
  auto key = dat::SigningKey::load(dat::path_from_utf8(path));
  // A key that fails to load stops the command before any archive is opened.
  if (!key) return fail(Error::wrap("cannot read the signing key", Error(std::move(key).error())));
  return std::optional<dat::SigningKey>(std::move(*key));
}

dat::WriteOptions write_options(const WriteFlags& flags,
                                const std::optional<dat::SigningKey>& key) {
  // Designated initializers, so the fields must stay in dat::WriteOptions' declaration order.
  // Without --checksum the field is left nullopt rather than forced off, and .sign points into
  // `key`, which must outlive the options.
  return dat::WriteOptions{
      .compress = !flags.no_compress,
      .level = flags.level,
      .checksum = flags.checksum ? std::optional<bool>(true) : std::nullopt,
      .hints = flags.hints,
      .sign = key ? &*key : nullptr,
      .jobs = flags.jobs,
  };
}

void note_signature(const std::string& archive, bool was_signed, bool signing, const Context& cx) {
  // Nothing to report when the state is unchanged (signed before and signing now, or neither), or
  // when quiet.
  if (was_signed == signing || cx.quiet()) return;
  if (was_signed) {
    fmt::print(cx.err,
               "mva: note: {} was signed and is now unsigned: sign it again with mva sign or "
               "--sign\n",
               archive);
  } else {
    // Nothing vouched for the content before: a signature stripped on the
    // way would otherwise go unnoticed.
    fmt::print(cx.err,
               "mva: note: {} was not signed: its content is signed as it stands, unchecked\n",
               archive);
  }
}

namespace {

// What a change in place starts with: the archive's file, the key to sign
// with if any, and writes set to leave nothing half done.
Result<std::optional<dat::SigningKey>> start_in_place(const std::string& archive,
                                                      const std::string& key_path) {
  // The stdin check runs first, so a misuse is reported before any key file is read;
  // prepare_to_write then sets interrupts to remove temporary files before anything is written.
  if (auto r = refuse_stdin(archive); !r) return std::unexpected(std::move(r).error());
  auto key = signing_key_arg(key_path);
  if (!key) return std::unexpected(std::move(key).error());
  prepare_to_write();
  return key;
}

}  // namespace

Status run_keygen(const KeygenArgs& a, const Context& cx) {
  auto key = dat::SigningKey::generate();
  if (!key) return fail(std::move(key).error());
  if (auto r = key->save(dat::path_from_utf8(a.key), a.force); !r)
    return cannot("write the key " + a.key, std::move(r).error());
  if (!cx.quiet()) {
    // The message names both files written, KEY and KEY.pub, with the new key's id.
    fmt::print(cx.out, "wrote {} and {}.pub: key id {}\n", a.key, a.key,
               dat::key_id_text(key->id()));
  }
  return 0;
}

Status run_sign(const SignArgs& a, const Context& cx) {
  // sign reads its key path from a.key rather than from --sign.
  auto key = start_in_place(a.archive, a.key);
  if (!key) return std::unexpected(std::move(key).error());
  const auto start = std::chrono::steady_clock::now();
  auto updater =
      dat::MvaUpdater::open(dat::path_from_utf8(a.archive), update_options({}, cx, *key));
  if (!updater) return cannot("sign " + a.archive, std::move(updater).error());
  auto stats = std::move(*updater).commit();
  if (!stats) return cannot("sign " + a.archive, std::move(stats).error());
  // Signing is always true here, so only an archive that was unsigned before produces a note.
  note_signature(a.archive, stats->was_signed, true, cx);
  if (cx.quiet()) return 0;
  fmt::print(cx.out, "signed {} with key {}: {}, {} bytes written, {:.2f}s\n", a.archive,
             dat::key_id_text((*key)->id()), counted(stats->entries, "entry", "entries"),
             stats->bytes_written, seconds_since(start));
  return 0;
}

Status run_add(const AddArgs& a, const Context& cx) {
  // Unlike sign and compact, add gathers its sources, which may fail, before the key is read.
  if (auto r = refuse_stdin(a.archive); !r) return fail(std::move(r).error());
  prepare_to_write();
  auto items = gather_sources(a.sources, cx);
  if (!items) return fail(std::move(items).error());
  auto key = signing_key_arg(a.write.sign);
  if (!key) return std::unexpected(std::move(key).error());
  const auto start = std::chrono::steady_clock::now();
  auto updater =
      dat::MvaUpdater::open(dat::path_from_utf8(a.archive), update_options(a.write, cx, *key));
  if (!updater) return cannot("update " + a.archive, std::move(updater).error());
  std::uint64_t total = 0;
  // Progress counts bytes: the total is the sum of the listed sizes, and each file advances it by
  // the bytes actually read.
  for (const auto& item : *items) total += item.size;
  Progress progress(cx, "add", total);
  for (const auto& item : *items) {
    auto data = dat::read_whole_file(item.path, *cx.ops);
    if (!data) {
      return fail(fmt::format("cannot read {}: {}", dat::platform::utf8_of(item.path),
                              data.error().message()));
    }
    // An entry is pruned if --pruned is given or its manifest line lists "pruned"; items from an
    // NS=DIR folder carry no flags, so they fall back to 0.
    const bool pruned = a.pruned || (item.flags.value_or(0) & dat::MVA_FLAG_PRUNED) != 0;
    if (auto r = updater->add(item.ns, item.id, item.type_id, *data, pruned); !r)
      return cannot("update " + a.archive, std::move(r).error());
    progress.advance(data->size());
  }
  // commit consumes the updater, so it runs once, after every add has succeeded.
  auto stats = std::move(*updater).commit();
  if (!stats) return cannot("update " + a.archive, std::move(stats).error());
  progress.finish();
  // Nothing to add rewrote nothing: the archive keeps whatever signature it had.
  if (stats->bytes_written != 0) note_signature(a.archive, stats->was_signed, key->has_value(), cx);
  return print_update(a.archive, *stats, start, cx);
}

Status run_rm(const RmArgs& a, const Context& cx) {
  // The namespace, the archive name and every id are checked before the key is loaded or the
  // archive opened.
  if (auto valid = namespace_arg(a.ns); !valid) return fail(std::move(valid).error());
  if (auto r = refuse_stdin(a.archive); !r) return fail(std::move(r).error());
  std::vector<std::uint32_t> ids;
  for (const auto& text : a.ids) {
    auto id = file_id_arg(text);
    if (!id) return fail(std::move(id).error());
    ids.push_back(*id);
  }
  auto key = signing_key_arg(a.write.sign);
  if (!key) return std::unexpected(std::move(key).error());
  prepare_to_write();
  const auto start = std::chrono::steady_clock::now();
  auto updater =
      dat::MvaUpdater::open(dat::path_from_utf8(a.archive), update_options(a.write, cx, *key));
  if (!updater) return cannot("update " + a.archive, std::move(updater).error());
  // Every key must be there: a missing one changes nothing, like a failed rm.
  for (const auto id : ids) {
    if (!updater->contains(a.ns, id))
      return fail(fmt::format("archive {} has no entry {}", a.archive, key_text(a.ns, id)));
  }
  // Removal starts only after the loop above found every id, so a missing id returns before any
  // remove is queued.
  for (const auto id : ids) {
    if (auto r = updater->remove(a.ns, id); !r)
      return cannot("update " + a.archive, std::move(r).error());
  }
  auto stats = std::move(*updater).commit();
  if (!stats) return cannot("update " + a.archive, std::move(stats).error());
  // The note is printed even when the removals leave the archive empty.
  note_signature(a.archive, stats->was_signed, key->has_value(), cx);
  return print_update(a.archive, *stats, start, cx);
}

Status run_compact(const CompactArgs& a, const Context& cx) {
  auto key = start_in_place(a.archive, a.write.sign);
  if (!key) return std::unexpected(std::move(key).error());
  const auto start = std::chrono::steady_clock::now();
  // compact goes through compact_archive rather than MvaUpdater, taking the write options directly
  // along with the limits and file operations.
  auto stats = dat::compact_archive(dat::path_from_utf8(a.archive), write_options(a.write, *key),
                                    cx.limits, *cx.ops);
  if (!stats) return cannot("compact " + a.archive, std::move(stats).error());
  note_signature(a.archive, stats->was_signed, key->has_value(), cx);
  if (cx.quiet()) return 0;
  // The sizes are printed raw; their difference is what compacting saved, e.g. 1048576 before and
  // 786432 after frees 262144 bytes.
  fmt::print(cx.out, "compacted {}: {} entries, {} bytes before, {} after, {:.2f}s\n", a.archive,
             stats->entries, stats->bytes_before, stats->bytes_after, seconds_since(start));
  return 0;
}

}  // namespace mva
