// merge, diff and `ls DIR`: a stack of archives seen as one, through the
// merged view (every key once, with the layer that wins it).

#include "layer_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <set>

#include "commands.hpp"
#include "entries.hpp"
#include "marrowvale/content/repository.hpp"
#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/archive_update.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "progress.hpp"
#include "sources.hpp"
#include "write_commands.hpp"

namespace mva {

namespace fs = std::filesystem;
namespace dat = marrowvale::dat;
namespace content = marrowvale::content;
using marrowvale::common::IoError;

namespace {

constexpr std::size_t kCompareChunk = 64 * 1024;

struct Layer {
  fs::path path;
  std::shared_ptr<const dat::MvaReader> reader;
  /// What the layer signed, when a copy from it is signed anew.
  std::shared_ptr<const dat::SignedIndex> signed_index;
};

// Archives and directories stacked in the order given, first on top; a
// directory contributes its archives in the repository's precedence order.
struct Stack {
  std::vector<Layer> layers;
  std::vector<content::ContentRepository> repos;  // keeps the directories' mounts

  dat::LayeredResourceResolver resolver() const {
    std::vector<std::shared_ptr<const dat::ResourceSource>> sources;
    for (const auto& l : layers) sources.push_back(l.reader);
    return dat::LayeredResourceResolver(std::move(sources));
  }
  std::set<dat::ResourceNamespace> namespaces() const {
    std::set<dat::ResourceNamespace> all;
    for (const auto& l : layers)
      for (const auto& span : l.reader->namespaces()) all.insert(span.namespace_);
    return all;
  }
  std::uint64_t bytes() const {
    std::uint64_t total = 0;
    for (const auto& l : layers) total += l.reader->file_len();
    return total;
  }
};

Result<void> add_source(Stack& stack, const std::string& source, const Context& cx) {
  auto opened = open_source(source, cx);
  if (!opened) return fail(std::move(opened).error());
  if (auto& repo = opened->repo) {
    // A skipped archive is a layer the stack goes without: say so, or a
    // merge or a patch would quietly lose everything it held.
    for (const auto& s : repo->skipped()) {
      std::fflush(cx.out);
      std::fprintf(cx.err, "mva: warning: skipped %s: %s\n", dat::display_path(s.path).c_str(),
                   s.reason.c_str());
    }
    for (const auto& m : repo->mounts()) stack.layers.push_back({m.path, m.reader, nullptr});
    stack.repos.push_back(std::move(*repo));
    return {};
  }
  stack.layers.push_back({dat::path_from_utf8(source), std::move(opened->reader), nullptr});
  return {};
}

Result<Stack> open_stack(const std::vector<std::string>& sources, const Context& cx) {
  Stack stack;
  for (const auto& s : sources) {
    if (auto r = add_source(stack, s, cx); !r) return fail(std::move(r).error());
  }
  return stack;
}

// A copy signed anew with `key` carries from a signed layer only what it
// signed: the layer's signature must verify under the key or a trusted one,
// and each record and stored bytes copied must match their signed hashes.
// Otherwise a payload changed on the way would come out signed.
Result<void> keep_what_layers_signed(Stack& stack, const dat::SigningKey& key, const Context& cx) {
  for (auto& layer : stack.layers) {
    if (!layer.reader->is_signed()) continue;
    auto index = [&]() -> dat::DatResult<dat::SignedIndex> {
      MV_TRY_VOID(dat::check_signing_again(*layer.reader, key, cx.limits.trust.keys));
      return dat::load_signed_index(*layer.reader);
    }();
    if (!index) {
      return fail(Error::wrap("cannot sign anew what " + dat::display_path(layer.path) + " holds",
                              Error(std::move(index).error())));
    }
    layer.signed_index = std::make_shared<const dat::SignedIndex>(std::move(*index));
  }
  return {};
}

// A failure while reading one entry of one layer, naming both.
std::unexpected<Failure> entry_error(const dat::ResourceEntry& e, const Layer& layer,
                                     dat::DatError err) {
  return fail(
      Error::wrap(fmt::format("cannot read {} from {}", key_text(e), dat::display_path(layer.path)),
                  Error(std::move(err))));
}

// The index record behind a listed entry, and its stored bytes, after
// checking that they decode to the payload's size: a merge or a patch never
// carries a payload its source could not serve.
struct Copied {
  dat::MvaEntry entry;
  dat::Bytes stored;
};

dat::DatResult<Copied> read_stored(const Layer& layer, const dat::ResourceEntry& listed) {
  MV_TRY(const auto entry, layer.reader->entry_at(static_cast<std::uint32_t>(listed.locator)));
  // Opening checks the stored range against the file and the limits before
  // anything is allocated for it.
  MV_TRY(auto raw, layer.reader->open_payload(entry, true));
  Copied out{entry, dat::Bytes(entry.comp_size)};
  for (std::size_t at = 0; at < out.stored.size();) {
    MV_TRY(const std::size_t n, raw.read(std::span(out.stored).subspan(at)));
    if (n == 0) return std::unexpected(dat::DatError(IoError::unexpected_eof()));
    at += n;
  }
  if (const auto& signed_index = layer.signed_index) {
    const auto at = static_cast<std::size_t>(listed.locator);
    if (at >= signed_index->records.size() || !(signed_index->records[at] == entry) ||
        dat::sha256(out.stored) != signed_index->hashes[at]) {
      return std::unexpected(dat::DatError::corruption(
          fmt::format("payload {} does not match its signed hash", key_text(listed))));
    }
  }
  if (entry.compressed()) {
    MV_TRY(auto decoded, layer.reader->open_payload(entry));
    dat::Bytes sink(kCompareChunk);
    for (;;) {
      MV_TRY(const std::size_t n, decoded.read(sink));
      if (n == 0) break;
    }
  }
  return out;
}

// Reads exactly out.size() bytes unless the stream ends first; the count read.
dat::DatResult<std::size_t> fill(dat::MvaPayloadStream& s, std::span<std::uint8_t> out) {
  std::size_t at = 0;
  while (at < out.size()) {
    MV_TRY(const std::size_t n, s.read(out.subspan(at)));
    if (n == 0) break;
    at += n;
  }
  return at;
}

// Whether two streams yield the same bytes, a chunk at a time.
dat::DatResult<bool> same_stream(dat::MvaPayloadStream a, dat::MvaPayloadStream b) {
  dat::Bytes x(kCompareChunk), y(kCompareChunk);
  for (;;) {
    MV_TRY(const std::size_t n, fill(a, x));
    MV_TRY(const std::size_t m, fill(b, y));
    if (n != m || !std::equal(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n), y.begin()))
      return false;
    if (n == 0) return true;
  }
}

std::uint64_t payload_length(const dat::MvaEntry& e) {
  return e.compressed() ? e.size : e.comp_size;  // a raw entry is its stored bytes
}

// An archive declaring more namespaces than a reader accepts could be
// written but never opened again: refuse it before writing.
Result<int> refuse_too_many_namespaces(const std::string& output, std::size_t count,
                                       const Context& cx) {
  const std::uint32_t limit = cx.limits.max_namespaces;
  if (count <= limit) return 0;
  return fail(
      fmt::format("cannot create {}: it would declare {} namespaces, over the limit of {} that "
                  "readers accept",
                  output, count, limit));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Payloads are compared streaming, stored bytes first, decoded only when the
// stored forms differ.
dat::DatResult<bool> entries_differ(const dat::MvaReader& old_reader,
                                    const dat::ResourceEntry& old_listed,
                                    const dat::MvaReader& new_reader,
                                    const dat::ResourceEntry& new_listed) {
  if (old_listed.type_id != new_listed.type_id || old_listed.metadata != new_listed.metadata)
    return true;
  MV_TRY(const auto a, old_reader.entry_at(static_cast<std::uint32_t>(old_listed.locator)));
  MV_TRY(const auto b, new_reader.entry_at(static_cast<std::uint32_t>(new_listed.locator)));
  if (payload_length(a) != payload_length(b)) return true;
  const bool same_form = a.compressed() == b.compressed() && a.comp_size == b.comp_size;
  if (same_form) {
    MV_TRY(auto sa, old_reader.open_payload(a, true));
    MV_TRY(auto sb, new_reader.open_payload(b, true));
    MV_TRY(const bool same, same_stream(std::move(sa), std::move(sb)));
    if (same) return false;
    if (!a.compressed()) return true;
  }
  MV_TRY(auto da, old_reader.open_payload(a));
  MV_TRY(auto db, new_reader.open_payload(b));
  MV_TRY(const bool same, same_stream(std::move(da), std::move(db)));
  return !same;
}

Status run_ls_merged(const LsArgs& a, const Context& cx) {
  const std::string_view ns = a.ns ? std::string_view(*a.ns) : std::string_view();
  const bool json = a.json, hidden = a.hidden;
  auto stack = open_stack({a.archive}, cx);
  if (!stack) return fail(std::move(stack).error());
  // As for one archive: an empty listing would read as a namespace without entries.
  if (!ns.empty() &&
      std::ranges::none_of(stack->namespaces(), [&](const auto& n) { return n.as_str() == ns; })) {
    return fail(Error(fmt::format("no archive in {} has namespace '{}'", a.archive, ns)));
  }
  auto view = stack->resolver().merged_view();
  if (!view) return fail(std::move(view).error());
  constexpr auto kRow = "{:<32} {:<10} {:>10} {:>10} {:>10} {:<17} {}\n";
  if (!json)
    fmt::print(cx.out, kRow, "NAMESPACE", "FILE_ID", "TYPE", "SIZE", "STORED", "FLAGS", "LAYER");
  SizeTotals totals;  // of the winners: what the directory answers
  for (;;) {
    auto next = view->next();
    if (!next) return fail(view_error(stack->layers, *view, std::move(next).error()));
    if (!*next) break;
    const auto& m = **next;
    const auto& w = m.winner.entry;
    if (!ns.empty() && w.namespace_.as_str() != ns) continue;
    totals.add(w.metadata.size, m.winner.entry.stored_size);
    if (json) {
      fmt::print(cx.out, "{}\n", merged_json(m, stack->layers, hidden).dump());
      continue;
    }
    auto row = [&](std::string_view label, const dat::MergedEntry::Layer& l) {
      fmt::print(cx.out, kRow, label, id_text(l.entry.metadata.file_id), id_text(l.entry.type_id),
                 size_text(l.entry.metadata.size, a.bytes), size_text(l.entry.stored_size, a.bytes),
                 flags_text(l.entry.flags), dat::display_path(stack->layers[l.index].path));
    };
    row(w.namespace_.as_str(), m.winner);
    if (hidden) {
      for (const auto& h : m.hidden) row("  hidden", h);
    }
  }
  print_ls_total(a, totals, cx);
  return 0;
}

Status run_merge(const MergeArgs& a, const Context& cx) {
  prepare_to_write();
  if (auto r = refuse_existing(a.output, a.force); !r) return fail(std::move(r).error());
  const auto start = std::chrono::steady_clock::now();
  auto stack = open_stack(a.sources, cx);
  if (!stack) return fail(std::move(stack).error());
  auto view = stack->resolver().merged_view();
  if (!view) return fail(std::move(view).error());
  // Every namespace of the stack, even one without entries, so that the
  // result answers has_namespace as the stack does.
  const auto namespaces = stack->namespaces();
  if (auto r = refuse_too_many_namespaces(a.output, namespaces.size(), cx); !r) return r;
  auto key = signing_key_arg(a.write.sign);
  if (!key) return std::unexpected(std::move(key).error());
  if (*key) {
    if (auto r = keep_what_layers_signed(*stack, **key, cx); !r) return fail(std::move(r).error());
  }
  auto writer = dat::MvaCopyWriter::create_replacing(
      dat::path_from_utf8(a.output), write_options(a.write, *key), {.overwrite = a.force});
  if (!writer) return fail(cannot_create(a.output, writer.error()));
  for (const auto& ns : namespaces) writer->declare_namespace(ns);
  Progress progress(cx, "merge", stack->bytes());
  std::size_t hidden = 0;
  for (;;) {
    auto next = view->next();
    if (!next) return fail(view_error(stack->layers, *view, std::move(next).error()));
    if (!*next) break;
    const auto& m = **next;
    const Layer& layer = stack->layers[m.winner.index];
    auto copied = read_stored(layer, m.winner.entry);
    if (!copied) return entry_error(m.winner.entry, layer, std::move(copied).error());
    if (auto r = writer->add_stored(m.winner.entry.namespace_, copied->entry, copied->stored); !r)
      return fail(cannot_create(a.output, r.error()));
    hidden += m.hidden.size();
    progress.advance(m.winner.entry.stored_size);
    for (const auto& h : m.hidden) progress.advance(h.entry.stored_size);
  }
  const std::size_t entries = writer->entry_count();
  const std::uint64_t stored = writer->position();
  if (auto r = std::move(*writer).finish(); !r) return fail(cannot_create(a.output, r.error()));
  progress.finish();
  if (cx.quiet()) return 0;
  fmt::print(cx.out, "merged {} into {}: {} ({} left out), {} bytes stored, {:.2f}s\n",
             counted(stack->layers.size(), "layer", "layers"), a.output,
             counted(entries, "entry", "entries"),
             counted(hidden, "hidden entry", "hidden entries"), stored - dat::MVA_HEADER_SIZE,
             seconds_since(start));
  return 0;
}

namespace {

// Warns when PATCH, put into OLD's directory, would still rank below one of
// OLD's archives: the repository orders archives with as many namespaces by
// path, so a name that sorts later loses every key they share.
void warn_about_rank(const DiffArgs& a, const Stack& old_stack, std::size_t patch_namespaces,
                     const Context& cx) {
  std::error_code ec;
  const fs::path old_source = dat::path_from_utf8(a.old_source);
  const fs::path dir = fs::is_directory(old_source, ec) ? old_source : old_source.parent_path();
  const fs::path placed = dir / dat::path_from_utf8(a.patch).filename();
  for (const auto& l : old_stack.layers) {
    if (l.path.parent_path() != placed.parent_path()) continue;
    if (l.path.filename() == placed.filename()) continue;  // the patch replaces it
    if (l.reader->namespaces().size() == patch_namespaces && l.path < placed) {
      std::fflush(cx.out);
      std::fprintf(cx.err,
                   "mva: warning: in %s, %s would rank below %s: both declare %s and "
                   "%s sorts first by name, so it would win every key they share; give the patch "
                   "a name that sorts before it\n",
                   dir.empty() ? "." : dat::display_path(dir).c_str(),
                   dat::display_path(placed.filename()).c_str(),
                   dat::display_path(l.path.filename()).c_str(),
                   counted(patch_namespaces, "namespace", "namespaces").c_str(),
                   dat::display_path(l.path.filename()).c_str());
      return;
    }
  }
}

// One run of diff: OLD's and NEW's merged views walked side by side in key
// order, the entries PATCH needs copied into its writer.
class Diff {
 public:
  Diff(const DiffArgs& a, const Context& cx, Stack old_stack, Stack new_stack,
       dat::MvaCopyWriter writer)
      : a_(a),
        cx_(cx),
        old_(std::move(old_stack)),
        new_(std::move(new_stack)),
        writer_(std::move(writer)),
        progress_(cx, "diff", old_.bytes() + new_.bytes()) {}

  // Walks both views to their ends.
  Result<void> walk(dat::MergedView& old_view, dat::MergedView& new_view) {
    auto old_next = old_view.next();
    auto new_next = new_view.next();
    for (;;) {
      if (!old_next) return fail(view_error(old_.layers, old_view, std::move(old_next).error()));
      if (!new_next) return fail(view_error(new_.layers, new_view, std::move(new_next).error()));
      const auto& o = *old_next;
      const auto& n = *new_next;
      if (!o && !n) return {};
      if (o && (!n || key(*o) < key(*n))) {
        cannot_express(o->winner.entry, "in OLD, not in NEW");
        progress_.advance(o->winner.entry.stored_size);
        old_next = old_view.next();
        continue;
      }
      if (!o || key(*n) < key(*o)) {
        if (auto r = copy(*n); !r) return r;
        ++added_;
        progress_.advance(n->winner.entry.stored_size);
        new_next = new_view.next();
        continue;
      }
      if (auto r = compare(o->winner, *n); !r) return r;
      progress_.advance(o->winner.entry.stored_size + n->winner.entry.stored_size);
      old_next = old_view.next();
      new_next = new_view.next();
    }
  }

  // Finishes PATCH and prints the summary.
  Status finish(std::size_t namespaces) {
    const std::size_t entries = writer_.entry_count();
    if (auto r = std::move(writer_).finish(); !r) return fail(cannot_create(a_.patch, r.error()));
    progress_.finish();
    warn_about_rank(a_, old_, namespaces, cx_);
    print_summary(entries, declared_labels());
    return 0;
  }

 private:
  static dat::NamespacedId key(const dat::MergedEntry& m) {
    return dat::NamespacedId{m.winner.entry.namespace_, m.winner.entry.metadata.file_id};
  }

  std::vector<std::string> declared_labels() const {
    auto namespaces = old_.namespaces();
    namespaces.merge(new_.namespaces());
    std::vector<std::string> labels;
    for (const auto& ns : namespaces) labels.emplace_back(ns.as_str());
    return labels;
  }

  void cannot_express(const dat::ResourceEntry& e, std::string_view reason) {
    ++inexpressible_;
    if (a_.json) {
      Json line = key_json(e.namespace_.as_str(), e.metadata.file_id);
      line["cannot_express"] = reason;
      fmt::print(cx_.out, "{}\n", line.dump());
    } else {
      fmt::print(cx_.out, "cannot express {}: {}\n", key_text(e), reason);
    }
  }

  Result<void> copy(const dat::MergedEntry& m) {
    const Layer& layer = new_.layers[m.winner.index];
    auto copied = read_stored(layer, m.winner.entry);
    if (!copied) return entry_error(m.winner.entry, layer, std::move(copied).error());
    if (auto r = writer_.add_stored(m.winner.entry.namespace_, copied->entry, copied->stored); !r)
      return fail(cannot_create(a_.patch, r.error()));
    return {};
  }

  // One key in both: copied when NEW's winner answers otherwise than OLD's.
  Result<void> compare(const dat::MergedEntry::Layer& ow, const dat::MergedEntry& n) {
    const auto& nw = n.winner;
    if (nw.entry.metadata.pruned && !ow.entry.metadata.pruned) {
      // Above OLD's unpruned entry a pruned one is passed over.
      cannot_express(nw.entry, "pruned in NEW, unpruned in OLD");
      return {};
    }
    auto d = entries_differ(*old_.layers[ow.index].reader, ow.entry, *new_.layers[nw.index].reader,
                            nw.entry);
    if (!d) {
      return fail(Error::wrap(fmt::format("cannot compare {} of {} and {}", key_text(nw.entry),
                                          dat::display_path(old_.layers[ow.index].path),
                                          dat::display_path(new_.layers[nw.index].path)),
                              Error(std::move(d).error())));
    }
    if (!*d) {
      ++unchanged_;
      return {};
    }
    if (auto r = copy(n); !r) return r;
    ++changed_;
    return {};
  }

  void print_summary(std::size_t entries, const std::vector<std::string>& labels) {
    if (a_.json) {
      fmt::print(cx_.out, "{}\n",
                 Json{{"patch", dat::display_path(a_.patch)},
                      {"entries", entries},
                      {"added", added_},
                      {"changed", changed_},
                      {"unchanged", unchanged_},
                      {"cannot_express", inexpressible_},
                      {"namespaces", labels}}
                     .dump());
      return;
    }
    if (!cx_.quiet()) {
      fmt::print(cx_.out, "wrote {}: {} ({} added, {} changed), {} unchanged, {} declared\n",
                 a_.patch, counted(entries, "entry", "entries"), added_, changed_, unchanged_,
                 counted(labels.size(), "namespace", "namespaces"));
    }
    if (inexpressible_ > 0) {
      fmt::print(cx_.out,
                 "{} keys cannot be expressed: an MVA v2 patch cannot remove a key, nor make a "
                 "pruned entry win over an unpruned one; stacked above OLD, PATCH answers them as "
                 "OLD does\n",
                 inexpressible_);
    }
  }

  const DiffArgs& a_;
  const Context& cx_;
  Stack old_, new_;
  dat::MvaCopyWriter writer_;
  Progress progress_;
  std::size_t added_ = 0, changed_ = 0, unchanged_ = 0, inexpressible_ = 0;
};

}  // namespace

Status run_diff(const DiffArgs& a, const Context& cx) {
  prepare_to_write();
  if (auto r = refuse_existing(a.patch, a.force); !r) return fail(std::move(r).error());
  auto old_stack = open_stack({a.old_source}, cx);
  if (!old_stack) return fail(std::move(old_stack).error());
  // PATCH written over one of OLD's archives would take away a layer the
  // patch is computed against, and the keys that layer changed would fall
  // back to what lies below it.
  for (const auto& l : old_stack->layers) {
    std::error_code ec;
    if (fs::equivalent(dat::path_from_utf8(a.patch), l.path, ec)) {
      return fail(fmt::format(
          "{} is an archive of OLD: the patch must not replace a layer it is computed against "
          "(move it out of OLD first, or write the patch elsewhere)",
          a.patch));
    }
  }
  auto new_stack = open_stack({a.new_source}, cx);
  if (!new_stack) return fail(std::move(new_stack).error());
  auto old_view = old_stack->resolver().merged_view();
  if (!old_view) return fail(std::move(old_view).error());
  auto new_view = new_stack->resolver().merged_view();
  if (!new_view) return fail(std::move(new_view).error());
  // Declaring every namespace of both keeps PATCH from ranking below an
  // archive of OLD for having fewer namespaces.
  auto namespaces = old_stack->namespaces();
  namespaces.merge(new_stack->namespaces());
  if (auto r = refuse_too_many_namespaces(a.patch, namespaces.size(), cx); !r) return r;
  auto key = signing_key_arg(a.write.sign);
  if (!key) return std::unexpected(std::move(key).error());
  if (*key) {
    if (auto r = keep_what_layers_signed(*new_stack, **key, cx); !r)
      return fail(std::move(r).error());
  }
  auto writer = dat::MvaCopyWriter::create_replacing(
      dat::path_from_utf8(a.patch), write_options(a.write, *key), {.overwrite = a.force});
  if (!writer) return fail(cannot_create(a.patch, writer.error()));
  for (const auto& ns : namespaces) writer->declare_namespace(ns);
  Diff diff(a, cx, std::move(*old_stack), std::move(*new_stack), std::move(*writer));
  if (auto r = diff.walk(*old_view, *new_view); !r) return fail(std::move(r).error());
  return diff.finish(namespaces.size());
}

}  // namespace mva
