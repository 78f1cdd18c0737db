// info, ls, get and verify: the archive-level subcommands that read.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <set>

#include "commands.hpp"
#include "entries.hpp"
#include "layer_commands.hpp"
#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/archive_update.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "marrowvale/dat/file_type.hpp"
#include "paths.hpp"
#include "progress.hpp"
#include "sources.hpp"
#include "write_commands.hpp"

namespace mva {

namespace fs = std::filesystem;
namespace dat = marrowvale::dat;

// ---- info ----

Status run_info(const InfoArgs& a, const Context& cx) {
  // Opens with the context's mount options and their limits, so the same read limits apply here as
  // to every other command; an archive that fails to open ends the command before any line is
  // printed.
  auto r = open_archive_arg(a.archive, cx.mount_options());
  if (!r) return fail(std::move(r).error());
  const auto& h = r->header();
  fmt::print(cx.out, "archive:       {}\n", a.archive);
  fmt::print(cx.out, "version:       {}\n", h.version);
  fmt::print(cx.out, "entries:       {}\n", h.entry_count);
  fmt::print(cx.out, "index offset:  {}\n", h.index_offset);
  fmt::print(cx.out, "metadata size: {}\n", size_text(h.metadata_size, a.bytes));
  fmt::print(cx.out, "file length:   {}\n", size_text(r->file_len(), a.bytes));
  // Live and dead byte counts come from the library's measure of the whole archive; a failure
  // there is reported as an unreadable index of this archive, after the header lines are already
  // out.
  auto space = dat::measure_space(*r);
  if (!space) return fail(index_error(a.archive, std::move(space).error()));
  fmt::print(cx.out, "live bytes:    {}\n", size_text(space->live, a.bytes));
  fmt::print(cx.out, "dead bytes:    {}\n", size_text(space->dead, a.bytes));
  // The extension line appears only when there are extension bytes; hint spacing and signer are
  // appended to that same line, and the final newline closes it.
  if (r->extension_size() > 0) {
    fmt::print(cx.out, "extension:     {}", size_text(r->extension_size(), a.bytes));
    if (r->has_lookup_hints())
      fmt::print(cx.out, ", lookup hints every {} records", r->lookup_hint_spacing());
    if (const auto signer = r->signer())
      fmt::print(cx.out, ", signed by key {}", dat::key_id_text(*signer));
    fmt::print(cx.out, "\n");
  }
  SizeTotals totals;
  // Every index record is read to sum logical and stored sizes, so one unreadable record fails
  // info even though earlier lines were printed.
  for (std::uint32_t i = 0; i < h.entry_count; ++i) {
    auto e = r->entry_at(i);
    if (!e) return fail(index_error(a.archive, std::move(e).error()));
    totals.add(e->size, e->comp_size);
  }
  fmt::print(cx.out, "payloads:      {}\n", totals_text(totals, a.bytes));
  fmt::print(cx.out, "namespaces:    {}\n", r->namespaces().size());
  // One line per namespace span: its label, the index position of its first record and how many
  // records follow.
  for (const auto& ns : r->namespaces()) {
    fmt::print(cx.out, "  {:<32} start {:>10}  entries {:>10}\n", ns.namespace_.as_str(),
               ns.start_index, ns.entry_count);
  }
  return 0;
}

// ---- ls ----

void print_ls_total(const LsArgs& args, const SizeTotals& totals, const Context& cx) {
  // JSON output stays one object per line and quiet mode drops summary lines, so the total is left
  // out in both.
  if (args.json || cx.quiet()) return;
  fmt::print(cx.out, "total: {}, {}\n", counted(totals.entries, "entry", "entries"),
             totals_text(totals, args.bytes));
}

Status run_ls(const LsArgs& a, const Context& cx) {
  // The label is checked before anything is opened, so a malformed one is a usage error even when
  // the archive does not exist.
  if (a.ns) {
    if (auto valid = namespace_arg(*a.ns); !valid) return fail(std::move(valid).error());
  }
  std::error_code ec;
  // A directory goes to the merged listing, the only place where --hidden has a meaning; an error
  // from is_directory lands in ec, and the path is then treated as one archive.
  if (fs::is_directory(dat::path_from_utf8(a.archive), ec)) return run_ls_merged(a, cx);
  if (a.hidden) {
    return usage_error(fmt::format(
        "--hidden lists what the layers of a directory hide, and {} is one archive", a.archive));
  }
  auto r = open_archive_arg(a.archive, cx.mount_options());
  if (!r) return fail(std::move(r).error());
  // Without --namespace the whole index is listed in order; with it, only the contiguous span the
  // namespace table gives: start 40 with 12 entries lists records 40 to 51.
  std::uint32_t first = 0, count = r->header().entry_count;
  if (a.ns) {
    auto it = std::ranges::find_if(r->namespaces(),
                                   [&](const auto& s) { return s.namespace_.as_str() == *a.ns; });
    if (it == r->namespaces().end()) return fail(no_namespace(a.archive, *a.ns));
    first = it->start_index;
    count = it->entry_count;
  }
  // Only the text form gets a column header.
  if (!a.json)
    fmt::print(cx.out, "{:<32} {:<10} {:>10} {:>10} {:>10} {}\n", "NAMESPACE", "FILE_ID", "TYPE",
               "SIZE", "STORED", "FLAGS");
  SizeTotals totals;
  // Totals are summed over exactly the records listed, so the closing total follows the namespace
  // filter.
  for (std::uint32_t i = first; i < first + count; ++i) {
    auto e = r->entry_at(i);
    if (!e) return fail(index_error(a.archive, std::move(e).error()));
    totals.add(e->size, e->comp_size);
    if (a.json) {
      fmt::print(cx.out, "{}\n", entry_json(*e).dump());
    } else {
      fmt::print(cx.out, "{:<32} 0x{:08X} 0x{:08X} {:>10} {:>10} {}\n", e->namespace_label(),
                 e->file_id, e->type_id, size_text(e->size, a.bytes),
                 size_text(e->comp_size, a.bytes), flags_text(e->flags));
    }
  }
  print_ls_total(a, totals, cx);
  return 0;
}

// ---- get ----

Error no_namespace(const std::string& archive, std::string_view ns) {
  return Error(fmt::format("archive {} has no namespace '{}'", shown_path(archive), ns));
}

// Keeps the library's error as the cause under a message naming the archive, so callers report
// index faults in one form.
Error index_error(const std::string& archive, dat::DatError e) {
  return Error::wrap(fmt::format("cannot read the index of {}", shown_path(archive)),
                     Error(std::move(e)));
}

namespace {

// The position of the first entry of `span` whose id is not below `id`; the
// index is sorted by id within a namespace.
Result<std::uint32_t> lower_bound(const dat::MvaReader& r, const std::string& archive,
                                  const dat::MvaNamespaceIndexEntry& span, std::uint32_t id) {
  // Half-open window over index positions. Example: span start 10, count 4, ids 2, 5, 9, 12,
  // looking for 6: mid 12 holds 9, so hi becomes 12; mid 11 holds 5, so lo becomes 12, the record
  // holding 9. An id above all gives start + count, one past the span.
  std::uint32_t lo = span.start_index, hi = span.start_index + span.entry_count;
  while (lo < hi) {
    // Half the gap added to lo, so no intermediate sum is formed from lo and hi together.
    const std::uint32_t mid = lo + (hi - lo) / 2;
    auto e = r.entry_at(mid);
    if (!e) return fail(index_error(archive, std::move(e).error()));
    if (e->file_id < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

Result<std::vector<dat::MvaEntry>> select_entries(const dat::MvaReader& r,
                                                  const std::string& archive, std::string_view ns,
                                                  std::span<const IdRange> ranges) {
  // The namespace's span bounds every range search below; an unknown label fails before any record
  // is read.
  const auto span = std::ranges::find_if(
      r.namespaces(), [&](const auto& s) { return s.namespace_.as_str() == ns; });
  if (span == r.namespaces().end()) return fail(no_namespace(archive, ns));
  // No ranges means every id; ranges then views `all`, which lives until the function returns.
  const std::vector<IdRange> all{{0, UINT32_MAX}};
  if (ranges.empty()) ranges = all;
  std::vector<dat::MvaEntry> out;
  // Ranges are taken in the order given, each appending its matches, so output follows argument
  // order and overlapping ranges add an entry again.
  for (const auto& range : ranges) {
    const std::size_t before = out.size();
    // NotFound from the keyed lookup is not an error at this point: it leaves out unchanged, and
    // the check after the branch decides.
    if (range.first == range.last) {
      // One key: the reader's lookup, which reads one window of a hinted index.
      auto e = r.find_entry_in_namespace(ns, range.first);
      if (e) {
        out.push_back(*e);
      } else if (e.error().kind() != dat::DatError::Kind::NotFound) {
        return fail(index_error(archive, std::move(e).error()));
      }
    } else {
      // Starts at the first record whose id is not below range.first and walks forward; ids are
      // sorted within the span, so the first id past range.last ends the walk. Range 5-9 over ids
      // 2, 5, 9, 12 collects 5 and 9 and stops at 12.
      auto i = lower_bound(r, archive, *span, range.first);
      if (!i) return fail(std::move(i).error());
      for (; *i < span->start_index + span->entry_count; ++*i) {
        auto e = r.entry_at(*i);
        if (!e) return fail(index_error(archive, std::move(e).error()));
        if (!range.contains(e->file_id)) break;
        out.push_back(*e);
      }
    }
    // A range that added something passes, and so does the implicit all-ids range, so an empty
    // namespace with no ids given selects nothing and succeeds; any explicit id or range that
    // matched nothing fails the whole selection.
    if (out.size() > before || &ranges.front() == &all.front()) continue;
    // Like tar naming a member it lacks: a selection that matches nothing is an error.
    if (range.first == range.last) {
      // A missing single id is reported as the library's NotFound under a message naming the key,
      // the same shape as a failed read in run_get.
      return fail(Error::wrap(
          fmt::format("cannot read {} from {}", key_text(ns, range.first), shown_path(archive)),
          Error(dat::DatError(dat::dat_error::NotFound{range.first}))));
    }
    return fail(fmt::format("archive {} has no entry of {} from 0x{:08X} to 0x{:08X}",
                            shown_path(archive), ns, range.first, range.last));
  }
  return out;
}

Status run_get(const GetArgs& a, const Context& cx) {
  // All arguments are checked before the archive is opened or the output touched: the namespace,
  // then each id or range in order, stopping at the first malformed one.
  if (auto valid = namespace_arg(a.ns); !valid) return fail(std::move(valid).error());
  std::vector<IdRange> ranges;
  for (const auto& text : a.ids) {
    auto range = id_range_arg(text);
    if (!range) return fail(std::move(range).error());
    ranges.push_back(*range);
  }
  // An empty output or the STDIO_NAME value means standard output; anything else is a file path.
  const bool to_stdout = a.output.empty() || a.output == STDIO_NAME;
  if (!to_stdout) {
    // An existing output is refused before the archive is opened, unless --force was given, so no
    // reading is wasted.
    if (auto r = refuse_existing(a.output, a.force); !r) return fail(std::move(r).error());
  }
  auto r = open_archive_arg(a.archive, cx.mount_options());
  // A failed open of a directory prints the open error plus a hint toward repo; any other path
  // just returns the error.
  if (!r) {
    std::error_code ec;
    if (!fs::is_directory(dat::path_from_utf8(a.archive), ec)) return fail(std::move(r).error());
    // get reads one archive; a folder is a stack, which repo reads.
    print_error(r.error().error, cx);
    // ranges is not empty here, since the ID argument is required on the command line; the hint
    // names the first id when it is a single id, else the placeholder ID.
    const auto& first = ranges.front();
    fmt::print(cx.err,
               "mva: hint: {} is a folder: mva repo {} --key {} {} reads a key from the stack of "
               "its archives\n",
               a.archive, a.archive, a.ns,
               first.first == first.last ? fmt::format("0x{:08X}", first.first) : "ID");
    // The status carried by the open error, so a directory argument exits as the failed open would
    // have.
    return r.error().status;
  }
  // Every entry is selected before any output exists, so an id that matches nothing leaves no
  // partial file behind.
  auto entries = select_entries(*r, a.archive, a.ns, ranges);
  if (!entries) return fail(std::move(entries).error());
  std::optional<dat::AtomicFile> file;
  if (!to_stdout) {
    // Like pack: a file already there is replaced whole or left as it was.
    prepare_to_write();
    // Created through the context's file operations, only after selection succeeded.
    auto created = dat::AtomicFile::create(dat::path_from_utf8(a.output), *cx.ops);
    if (!created) return fail(cannot_create(a.output, created.error()));
    file.emplace(std::move(*created));
  }
  // Several payloads are written one after the other, as tar -O does.
  std::uint64_t offset = 0;
  // Payloads are placed back to back: one of 100 bytes then one of 40 puts the second at offset
  // 100, for a file of 140 bytes.
  for (const auto& e : *entries) {
    auto data = r->read_entry_data(e);
    // A failed read names the key and archive and returns before commit.
    if (!data) {
      return fail(Error::wrap(
          fmt::format("cannot read {} from {}", key_text(a.ns, e.file_id), shown_path(a.archive)),
          Error(std::move(data).error())));
    }
    if (file) {
      if (auto w = file->write_at(*data, offset); !w)
        return fail(cannot_create(a.output, w.error()));
      offset += data->size();
    } else if (!data->empty() &&  // an empty payload has no buffer to hand to fwrite
               (std::fwrite(data->data(), 1, data->size(), cx.out) != data->size() ||
                std::fflush(cx.out) != 0)) {
      // Written through at once, so a failed write is reported with its reason.
      return fail(fmt::format("cannot write to standard output: {}", std::strerror(errno)));
    }
    // Keys go to standard error, so standard output carries only payload bytes.
    if (cx.verbose()) fmt::print(cx.err, "{}\n", key_text(a.ns, e.file_id));
  }
  if (file) {
    // Commit is given --force again; a failed commit is reported like a failed create of the
    // output.
    if (auto c = std::move(*file).commit(a.force); !c)
      return fail(cannot_create(a.output, c.error()));
  }
  return 0;
}

// ---- verify ----

namespace {

// What a verification checked, for its summary line: every check that ran.
std::string checks_made(const dat::VerifyTally& tally, std::uint32_t entries, bool signature) {
  // Structure and decompression are always named; the rest depend on what the tally counted.
  std::vector<std::string> made{"structure", "decompression"};
  // With 10 entries, 10 checksummed gives "checksums", 3 gives "checksums of 3 of 10 entries",
  // none gives no checksum item; an empty archive never gets the plain "checksums".
  if (tally.checksummed == entries && entries > 0) {
    made.emplace_back("checksums");
  } else if (tally.checksummed > 0) {
    made.push_back(fmt::format("checksums of {} of {} entries", tally.checksummed, entries));
  }
  if (tally.hashed > 0) made.emplace_back("entry hashes");
  if (signature) made.emplace_back("signature");
  return fmt::format("{}", fmt::join(made, ", "));
}

// Checks one archive, its lines on cx.out: whether every entry is sound. Each
// line of a bad entry starts with the archive's name, so the lines of several
// archives are told apart.
Result<bool> verify_archive(const std::string& path, const Context& cx) {
  // Whatever checksums are stored are always checked here.
  auto options = cx.mount_options();
  // Set regardless of --verify-checksums, so stored checksums always count toward the result.
  options.limits.verify_checksums = true;
  // Opened whatever its signature, so that verify can say what is wrong with it.
  const auto trust = options.limits.trust;
  // The trust settings are kept aside and cleared, so the open succeeds for an unsigned or
  // untrusted archive; the signature is judged below only when --trust was given.
  options.limits.trust = {};
  auto r = open_archive_arg(path, options);
  if (!r) return fail(std::move(r).error());
  // Stays true without --trust, so the result then rests only on bad entries.
  bool trusted = true;
  bool signature_checked = false;  // signed by a trusted key, so its signature was verified
  if (trust.require) {
    auto check = r->check_signature(trust.keys);
    if (!check) return fail(std::move(check).error());
    trusted = check->state == dat::SignatureCheck::State::trusted;
    // An invalid signature was still checked against a trusted key, so the summary names it; an
    // untrusted key gives nothing to check with.
    signature_checked = trusted || check->state == dat::SignatureCheck::State::invalid;
    // Only for a key outside the trust list; when secret_key_given returns a text, it replaces the
    // library's description of the check.
    const auto mistake = check->state == dat::SignatureCheck::State::untrusted
                             ? dat::secret_key_given(trust, check->key)
                             : std::nullopt;
    if (mistake) {
      fmt::print(cx.out, "{}: signed by key {}, but {}\n", path, dat::key_id_text(check->key),
                 *mistake);
    } else {
      fmt::print(cx.out, "{}: {}\n", path, check->describe());
    }
  }
  // Total is the file length and each entry advances it by its stored size.
  Progress progress(cx, "verify", r->file_len());
  // Each fault prints at once: an entry with a known id by its key, otherwise by its index record
  // position.
  const dat::VerifyTally tally = dat::verify_entries(
      *r,
      [&](const dat::EntryFault& f) {
        if (f.file_id) {
          fmt::print(cx.out, "{}: bad entry {}: {}\n", path, key_text(f.namespace_, *f.file_id),
                     f.what);
        } else {
          fmt::print(cx.out, "{}: bad index record {}: {}\n", path, f.index, f.what);
        }
      },
      [&](const dat::MvaEntry& e) { progress.advance(e.comp_size); });
  progress.finish();
  const std::uint32_t entries = r->header().entry_count;
  fmt::print(cx.out, "{}: {}, {} bad, {} payload bytes checked ({})\n", path,
             counted(entries, "entry", "entries"), tally.bad, tally.bytes,
             checks_made(tally, entries, signature_checked));
  // Sound only with no bad entry and, when --trust was given, a trusted signature.
  return tally.bad == 0 && trusted;
}

}  // namespace

Status run_verify(const VerifyArgs& a, const Context& cx) {
  // One archive: a failed open is the command's error and status; faults found make the exit
  // status 1.
  if (a.archives.size() == 1) {
    auto sound = verify_archive(a.archives.front(), cx);
    if (!sound) return fail(std::move(sound).error());
    return *sound ? 0 : 1;
  }
  // Several: an archive that cannot be opened is one more failure, and the rest are still checked.
  std::size_t failed = 0;
  // Several: a failed open is printed and counted, and the loop goes on. Three archives, one
  // unopenable and one with a bad entry, report 1 sound and 2 failed and exit 1.
  for (const auto& path : a.archives) {
    auto sound = verify_archive(path, cx);
    if (!sound) print_error(sound.error().error, cx);
    if (!sound || !*sound) ++failed;
  }
  fmt::print(cx.out, "{} checked: {} sound, {} failed\n",
             counted(a.archives.size(), "archive", "archives"), a.archives.size() - failed, failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace mva
