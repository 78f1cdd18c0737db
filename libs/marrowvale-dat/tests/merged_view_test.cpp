// Listing what archives hold: the index walk, payload streams, the copy
// writer, the merged view's refusals, and the view from a key. The view's
// agreement with the resolver over random stacks is checked by the mva layer
// tests.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>

#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/archive_lookup.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "test_support.hpp"

using namespace marrowvale::dat;
using namespace test_support;

namespace {

// Builds an archive in a fresh temporary directory through the stream writer and returns the
// finished file's bytes. A failed create or finish is recorded as a test failure, not a crash.
Bytes write_archive(const std::function<void(MvaStreamWriter&)>& fill) {
  TempDir dir;
  auto w = MvaStreamWriter::create(dir / "a.mva");
  EXPECT_TRUE(w);
  fill(*w);
  EXPECT_TRUE(std::move(*w).finish());
  return read_file(dir / "a.mva");
}

// Drains an enumerator until it yields an empty optional or an error. Entries before an error are
// kept, and the error message, if one is wanted, goes to *error.
std::vector<ResourceEntry> walk_all(const ResourceSource& s, std::string* error = nullptr) {
  std::vector<ResourceEntry> out;
  auto walk = s.enumerate();
  for (;;) {
    auto next = walk->next();
    if (!next) {
      if (error) *error = next.error().message();
      break;
    }
    if (!*next) break;
    out.push_back(**next);
  }
  return out;
}

// Bytes zstd can shrink only in part: the compressed form spans several reads.
Bytes mixed(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A linear congruential step. The top eight bits of the new state give each noisy byte.
    seed = seed * 1103515245u + 12345u;
    // The bytes alternate in 64-byte blocks. Even blocks (i 0..63, 128..191, ...) repeat 'a'
    // through 'g', and odd blocks are pseudo-random, so only half the data compresses well.
    b[i] = (i / 64) % 2 ? static_cast<std::uint8_t>(seed >> 24)
                        : static_cast<std::uint8_t>('a' + i % 7);
  }
  return b;
}

// Reads by position only, never by a direct view, noting the index position
// of every index record a read covers.
class IndexReadLog final : public FileExtPolyfill {
 public:
  // Takes the index offset from the little-endian u64 at byte 12 and the entry count from the u32
  // at byte 8. Each index record is 60 bytes, so with 3 entries at offset 1000 the index ends at
  // 1180. The bytes must hold at least that header.
  IndexReadLog(Bytes bytes, std::vector<std::uint32_t>& log)
      : bytes_(std::move(bytes)),
        index_offset_(marrowvale::common::load_le<std::uint64_t>(bytes_.data() + 12)),
        index_end_(index_offset_ + 60 * std::uint64_t{marrowvale::common::load_le<std::uint32_t>(
                                            bytes_.data() + 8)}),
        log_(log) {}
  std::expected<std::uint64_t, IoError> len_compat() const override { return bytes_.size(); }
  std::expected<void, IoError> read_exact_at_compat(std::span<std::uint8_t> buf,
                                                    std::uint64_t off) const override {
    // Testing off against the size first keeps size - off from wrapping, so a read past the end
    // fails as unexpected EOF.
    if (off > bytes_.size() || buf.size() > bytes_.size() - off)
      return std::unexpected(IoError::unexpected_eof());
    const std::uint64_t end = std::min(off + buf.size(), index_end_);
    // Logs the record that holds the read's first index byte, then one more every 60 bytes up to
    // the index end. A record-aligned read of 120 bytes at the index start logs records 0 and 1.
    for (std::uint64_t at = std::max(off, index_offset_); at < end; at += 60) {
      log_.push_back(static_cast<std::uint32_t>((at - index_offset_) / 60));
    }
    std::memcpy(buf.data(), bytes_.data() + off, buf.size());
    return {};
  }

 private:
  Bytes bytes_;
  std::uint64_t index_offset_, index_end_;
  std::vector<std::uint32_t>& log_;
};

// An archive's entries with nothing but enumerate(): a source that can list
// what it holds but not find its place in the list.
class ListingOnly final : public ResourceSource {
 public:
  explicit ListingOnly(std::shared_ptr<const ResourceSource> inner) : inner_(std::move(inner)) {}
  DatResult<Bytes> get_file_by_key(const ResourceKey& key) const override {
    return inner_->get_file_by_key(key);
  }
  std::optional<ResourceMetadata> get_metadata_by_key(const ResourceKey& key) const override {
    return inner_->get_metadata_by_key(key);
  }
  bool has_namespace(std::string_view label) const override { return inner_->has_namespace(label); }
  // Only enumerate() is passed through for listing. A resolver holding this source has to walk it
  // from the beginning and skip keys before a start key.
  std::unique_ptr<ResourceEnumerator> enumerate() const override { return inner_->enumerate(); }

 private:
  std::shared_ptr<const ResourceSource> inner_;
};

NamespacedId key_of(const ResourceEntry& e) {
  return {e.namespace_, e.metadata.file_id};
}

// One merged key as a line: the key, the winner, and what it hides.
std::string describe(const MergedEntry& m) {
  // Prints a layer's stack index, followed by " pruned" if its entry is pruned, e.g. "1 pruned".
  const auto layer = [](const MergedEntry::Layer& l) {
    return fmt::format("{}{}", l.index, l.entry.metadata.pruned ? " pruned" : "");
  };
  std::string line = fmt::format("{}:{:08X} from {}", m.winner.entry.namespace_.as_str(),
                                 m.winner.entry.metadata.file_id, layer(m.winner));
  for (const auto& h : m.hidden) line += ", hides " + layer(h);
  return line;
}

// The view's keys in order, at most `limit` of them; an error ends the list as a line.
std::vector<std::string> listed(DatResult<MergedView> view,
                                std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  // A view that could not be made becomes one "error: ..." line, and so does a failed step. A
  // comparison against an expected list then shows the message rather than a silent truncation.
  if (!view) return {"error: " + view.error().message()};
  std::vector<std::string> out;
  // The limit stops after that many keys, so a caller can read one page without draining the view.
  while (out.size() < limit) {
    auto next = view->next();
    if (!next) {
      out.push_back("error: " + next.error().message());
      break;
    }
    if (!*next) break;
    out.push_back(describe(**next));
  }
  return out;
}

}  // namespace

TEST(ArchiveWalk, ListsEveryEntryAcrossChunksInKeyOrder) {
  // 2,600 entries: the walk reads them in several chunks, across namespaces.
  const std::vector<std::string> labels{"eor/portal", "eor", "marrowvale/core"};
  const Bytes bytes = write_archive([&](MvaStreamWriter& w) {
    for (std::uint32_t i = 0; i < 2600; ++i) {
      // 7919 shares no factor with 2600 (2^3·5^2·13), so i·7919 mod 2600 visits each id from 0 to
      // 2599 exactly once, in scrambled order.
      const std::uint32_t id = (i * 7919u) % 2600u;  // added out of order
      const auto& ns = labels[id % 3];
      // Every fifth addition is pruned, and each payload is id % 13 bytes long. This lets the
      // checks below recompute size and pruned state from the id alone.
      ASSERT_TRUE(i % 5 == 0 ? w.add_pruned(ns, id, id + 1, Bytes(id % 13, 'x'))
                             : w.add(ns, id, id + 1, Bytes(id % 13, 'x')));
    }
  });
  auto r = MvaReader::from_source(memory_source(bytes));
  ASSERT_TRUE(r);
  std::string error;
  const auto listed = walk_all(*r, &error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(listed.size(), 2600u);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto& e = listed[i];
    // Consecutive entries must be strictly increasing by (namespace, id), which also rules out
    // duplicates.
    if (i > 0) {
      EXPECT_LT((NamespacedId{listed[i - 1].namespace_, listed[i - 1].metadata.file_id}),
                (NamespacedId{e.namespace_, e.metadata.file_id}));
    }
    // An entry's locator is its position in the index. Reading the raw record there must agree
    // with every field the walk reported.
    const auto record = r->entry_at(static_cast<std::uint32_t>(e.locator));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->file_id, e.metadata.file_id);
    EXPECT_EQ(record->namespace_, e.namespace_.bytes());
    EXPECT_EQ(e.namespace_.as_str(), labels[e.metadata.file_id % 3]);
    EXPECT_EQ(e.type_id, e.metadata.file_id + 1);
    EXPECT_EQ(e.metadata.size, e.metadata.file_id % 13);
    EXPECT_EQ(e.metadata.pruned, record->pruned());
    EXPECT_EQ(e.flags, record->flags);
    EXPECT_EQ(e.stored_size, record->comp_size);
  }
}

TEST(ArchiveWalk, RefusesASliceOutOfOrder) {
  Bytes b = write_archive([](MvaStreamWriter& w) {
    for (std::uint32_t id : {1u, 2u, 3u}) ASSERT_TRUE(w.add("eor/portal", id, 0, Bytes{1}));
  });
  // The header's u64 at byte 12 gives the index offset. Swapping the first two 60-byte records
  // leaves ids 2, 1, 3 in the index.
  const auto index_offset = marrowvale::common::load_le<std::uint64_t>(b.data() + 12);
  // Swap the first two index records: lookups may now miss id 1.
  std::swap_ranges(b.begin() + static_cast<std::ptrdiff_t>(index_offset),
                   b.begin() + static_cast<std::ptrdiff_t>(index_offset + 60),
                   b.begin() + static_cast<std::ptrdiff_t>(index_offset + 60));
  auto r = MvaReader::from_source(memory_source(b));
  ASSERT_TRUE(r);
  std::string error;
  const auto listed = walk_all(*r, &error);
  // The walk lists id 2, then refuses when it meets 1 after it, so exactly one entry comes back
  // along with the corruption message.
  EXPECT_EQ(listed.size(), 1u);
  EXPECT_EQ(error,
            "Corruption detected: MVA index is not sorted: namespace eor/portal lists 0x00000001 "
            "after 0x00000002");

  // The merged view passes the refusal on.
  LayeredResourceResolver stack({std::make_shared<MvaReader>(std::move(*r))});
  auto view = stack.merged_view();
  ASSERT_TRUE(view);
  auto first = view->next();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), error);
  // failed_source counts layers from 0, so the only layer is 0.
  EXPECT_EQ(view->failed_source(), 0u);
}

TEST(MergedView, TellsWhichSourceFailed) {
  const Bytes good = write_archive([](MvaStreamWriter& w) {
    for (std::uint32_t id : {1u, 4u}) ASSERT_TRUE(w.add("eor/portal", id, 0, Bytes{1}));
  });
  Bytes bad = write_archive([](MvaStreamWriter& w) {
    for (std::uint32_t id : {1u, 2u, 3u}) ASSERT_TRUE(w.add("eor/portal", id, 0, Bytes{1}));
  });
  const auto index_offset = marrowvale::common::load_le<std::uint64_t>(bad.data() + 12);
  const auto at = static_cast<std::ptrdiff_t>(index_offset);
  // Records 2 and 3 swapped: the walk fails on the second key, not the first.
  std::swap_ranges(bad.begin() + at + 60, bad.begin() + at + 120, bad.begin() + at + 120);
  auto a = MvaReader::from_source(memory_source(good));
  auto b = MvaReader::from_source(memory_source(bad));
  ASSERT_TRUE(a && b);
  LayeredResourceResolver stack(
      {std::make_shared<MvaReader>(std::move(*a)), std::make_shared<MvaReader>(std::move(*b))});
  auto view = stack.merged_view();
  ASSERT_TRUE(view);
  // Before any step, and after a step that succeeds, no source is blamed.
  EXPECT_EQ(view->failed_source(), std::nullopt);
  auto first = view->next();  // key 1, from both
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(view->failed_source(), std::nullopt);
  auto second = view->next();
  ASSERT_FALSE(second);
  // The second layer, index 1, is blamed once its walk fails.
  EXPECT_EQ(view->failed_source(), 1u);
  // The error ends the walk: asking again lists nothing more (not key 2,
  // which the damaged layer holds after the 3 it listed).
  for (int again = 0; again < 2; ++again) {
    auto later = view->next();
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(), second.error().message());
  }
}

TEST(MergedView, NeedsEverySourceToList) {
  // Opaque overrides neither enumerate() nor any listing method, so a stack containing it cannot
  // build a merged view.
  class Opaque final : public ResourceSource {
   public:
    DatResult<Bytes> get_file_by_key(const ResourceKey& key) const override {
      return std::unexpected(DatError::not_found(key.file_id));
    }
    std::optional<ResourceMetadata> get_metadata_by_key(const ResourceKey&) const override {
      return std::nullopt;
    }
    bool has_namespace(std::string_view) const override { return false; }
  };
  auto archive = MvaReader::from_source(memory_source(write_archive([](MvaStreamWriter&) {})));
  ASSERT_TRUE(archive);
  LayeredResourceResolver stack(
      {std::make_shared<MvaReader>(std::move(*archive)), std::make_shared<Opaque>()});
  // The message counts layers from 1 ("layer 2"), whereas failed_source counts from 0.
  EXPECT_EQ(stack.merged_view().error().message(),
            "Other error: layer 2 of the stack cannot list its entries");
  // A stack with no layers still gives a view, and its first step succeeds with no entry.
  auto empty = LayeredResourceResolver({}).merged_view();
  ASSERT_TRUE(empty);
  auto first = empty->next();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has_value());
}

TEST(MergedView, FromAKeyListsTheRestOfTheWholeView) {
  // Three layers: keys in one layer or several, pruned entries that hide and
  // that are hidden, namespaces some layers lack, and the largest file id.
  const std::vector<Bytes> layers{
      write_archive([](MvaStreamWriter& w) {
        for (std::uint32_t id : {2u, 6u, 8u}) ASSERT_TRUE(w.add("eor/portal", id, 0, Bytes{1}));
        ASSERT_TRUE(w.add_pruned("eor/portal", 4, 0, Bytes{1}));
        ASSERT_TRUE(w.add("marrowvale/core", 1, 0, Bytes{1}));
      }),
      write_archive([](MvaStreamWriter& w) {
        for (std::uint32_t id : {1u, 2u}) ASSERT_TRUE(w.add("eor", id, 0, Bytes{1}));
        ASSERT_TRUE(w.add_pruned("eor", 7, 0, Bytes{1}));
        for (std::uint32_t id : {4u, 5u}) ASSERT_TRUE(w.add("eor/portal", id, 0, Bytes{1}));
        ASSERT_TRUE(w.add_pruned("eor/portal", 8, 0, Bytes{1}));
      }),
      write_archive([](MvaStreamWriter& w) {
        for (std::uint32_t id : {1u, 4u, 9u}) ASSERT_TRUE(w.add("eor/portal", id, 0, Bytes{1}));
        for (std::uint32_t id = 100; id < 400; id += 3)
          ASSERT_TRUE(w.add("eor/portal", id, 0, Bytes{1}));
        ASSERT_TRUE(w.add_pruned("marrowvale/core", 1, 0, Bytes{1}));
        ASSERT_TRUE(w.add("marrowvale/core", 0xFFFFFFFF, 0, Bytes{1}));
        ASSERT_TRUE(w.add("zz", 3, 0, Bytes{1}));
      }),
  };
  std::vector<std::shared_ptr<const ResourceSource>> readers;
  for (const auto& bytes : layers) {
    auto r = MvaReader::from_source(memory_source(bytes));
    ASSERT_TRUE(r);
    readers.push_back(std::make_shared<MvaReader>(std::move(*r)));
  }
  const LayeredResourceResolver stack(readers);
  auto whole_view = stack.merged_view();
  ASSERT_TRUE(whole_view);
  std::vector<std::pair<NamespacedId, std::string>> whole;
  while (auto next = whole_view->next()) {
    if (!*next) break;
    whole.emplace_back(key_of((*next)->winner.entry), describe(**next));
  }
  // The 113 unique keys are 3 in "eor", 7 plus the 100 ids from 100 to 397 in "eor/portal", 2 in
  // "marrowvale/core", and 1 in "zz". Namespaces sort before ids, so index 2 is eor:7 and 110 is
  // marrowvale/core:1.
  ASSERT_EQ(whole.size(), 113u);
  ASSERT_EQ(whole[2].second, "eor:00000007 from 1 pruned");
  // In these rows an unpruned entry wins over pruned ones in any layer, and otherwise the lowest
  // layer index wins. Here layer 0's pruned copy loses to layer 1. Hidden layers are listed in
  // layer order.
  ASSERT_EQ(whole[5].second, "eor/portal:00000004 from 1, hides 0 pruned, hides 2");
  ASSERT_EQ(whole[8].second, "eor/portal:00000008 from 0, hides 1 pruned");
  ASSERT_EQ(whole[110].second, "marrowvale/core:00000001 from 0, hides 2 pruned");

  std::vector<ResourceKey> starts{
      {"a", 0},                         // before everything
      {"eor", 0},                       // the first namespace, before its first id
      {"eor/m", 5},                     // between namespaces, a label no layer has
      {"eor/portal", 0xFFFFFFFF},       // past the last id of a namespace
      {"marrowvale/core", 0xFFFFFFFF},  // the largest id, held
      {"zz", 4},                        // past everything
      {"zzz", 0},                       // a label after every other
  };
  for (const auto& [key, line] : whole) {
    starts.push_back({std::string(key.ns.as_str()), key.file_id});
    // Each held key and the key just after it become start points. The successor is skipped at
    // 0xFFFFFFFF, where adding one would wrap to 0.
    if (key.file_id != 0xFFFFFFFF)
      starts.push_back({std::string(key.ns.as_str()), key.file_id + 1});
  }
  // Sources that find their place, and one that passes over what is before it.
  const std::vector<std::pair<const char*, LayeredResourceResolver>> stacks{
      {"archives", stack},
      {"one listing only",
       LayeredResourceResolver(
           {readers[0], std::make_shared<ListingOnly>(readers[1]), readers[2]})},
  };
  for (const auto& [what, resolver] : stacks) {
    for (const auto& from : starts) {
      SCOPED_TRACE(fmt::format("{}, from {}:{:08X}", what, from.namespace_, from.file_id));
      const NamespacedId start{*ResourceNamespace::create(from.namespace_), from.file_id};
      std::vector<std::string> rest;
      for (const auto& [key, line] : whole) {
        // The expected rest is every key of the whole view that is not less than the start, in the
        // same order and with the same winners.
        if (!(key < start)) rest.push_back(line);
      }
      // Both stacks, including the one whose middle layer can only be walked from its beginning,
      // must list the same rest from each start.
      EXPECT_EQ(listed(resolver.merged_view(from)), rest);
    }
  }
}

TEST(MergedView, FromAKeyReadsNothingBeforeItButItsSearch) {
  // Two layers of a few thousand entries in several namespaces.
  std::vector<Bytes> layers;
  for (std::uint32_t layer = 0; layer < 2; ++layer) {
    layers.push_back(write_archive([&](MvaStreamWriter& w) {
      // Layer 0 holds the even ids below 3000 and layer 1 the odd ones. Multiples of 3 go to
      // "eor/portal" and the rest to "eor/cell". For layer 0 that puts 1000 ids in "eor/cell" and
      // 500 in "eor/portal".
      for (std::uint32_t id = layer; id < 3000; id += 2) {
        ASSERT_TRUE(w.add(id % 3 ? "eor/cell" : "eor/portal", id, 0, Bytes{}));
      }
      ASSERT_TRUE(w.add("marrowvale/core", 10 + layer, 0, Bytes{}));
    }));
  }
  const std::vector<ResourceKey> starts{
      {"eor/cell", 0},    {"eor/cell", 1501},      {"eor/cell", 2998},
      {"eor/cell", 5000}, {"eor/portal", 3},       {"eor/portal", 2999},
      {"eor/d", 0},       {"marrowvale/core", 11}, {"marrowvale/x", 0}};
  constexpr std::size_t kPage = 100;
  for (const auto& from : starts) {
    SCOPED_TRACE(fmt::format("from {}:{:08X}", from.namespace_, from.file_id));
    const NamespacedId start{*ResourceNamespace::create(from.namespace_), from.file_id};
    // Fresh logs and readers for each start, so a log holds only the reads this one view made.
    std::vector<std::vector<std::uint32_t>> logs(layers.size());
    std::vector<std::shared_ptr<const ResourceSource>> readers;
    for (std::size_t i = 0; i < layers.size(); ++i) {
      auto r = MvaReader::from_source(std::make_unique<IndexReadLog>(layers[i], logs[i]));
      ASSERT_TRUE(r);
      readers.push_back(std::make_shared<MvaReader>(std::move(*r)));
    }
    const auto page = listed(LayeredResourceResolver(readers).merged_view(from), kPage);
    for (const auto& line : page) ASSERT_FALSE(line.starts_with("error")) << line;

    for (std::size_t i = 0; i < layers.size(); ++i) {
      SCOPED_TRACE(fmt::format("layer {}", i));
      // Where the layer's walk starts, and the slice its search probes.
      auto plain = MvaReader::from_source(memory_source(layers[i]));
      ASSERT_TRUE(plain);
      const auto entries = walk_all(*plain);
      // The first of the layer's entries at or after the start, found from a full walk of an
      // unlogged reader. Its locator is where a walk from the start should begin. If there is
      // none, the position is past the last record.
      const auto first =
          std::ranges::find_if(entries, [&](const auto& e) { return !(key_of(e) < start); });
      const auto position = first == entries.end() ? plain->header().entry_count
                                                   : static_cast<std::uint32_t>(first->locator);
      // The namespace slice for the start's label, the only stretch of records a search for the
      // start may touch.
      const auto slice =
          std::ranges::find(plain->namespaces(), start.ns, &MvaNamespaceIndexEntry::namespace_);
      std::size_t before = 0, after = 0;
      for (const std::uint32_t at : logs[i]) {
        if (at >= position) {
          ++after;
          continue;
        }
        ++before;
        // Every read before the start position must fall inside that namespace's slice, i.e. come
        // from locating the start, not from walking over earlier keys.
        ASSERT_NE(slice, plain->namespaces().end()) << "read record " << at;
        EXPECT_GE(at, slice->start_index);
        EXPECT_LT(at, slice->start_index + slice->entry_count);
      }
      // Before the start, a binary search's probes of one record each; in
      // all, those and the page with each walk's next key, read at most
      // twice over, plus a window.
      const std::size_t probes = slice == plain->namespaces().end()
                                     ? 0
                                     : static_cast<std::size_t>(std::bit_width(slice->entry_count));
      EXPECT_LE(before, probes);
      // The total adds the page of 100 keys plus each walk's next key, each read at most twice,
      // and one lookup window.
      EXPECT_LE(before + after, probes + 2 * (kPage + 1) + MVA_LOOKUP_WINDOW);
    }
  }
}

TEST(MergedView, FromAKeyOfAnInvalidLabelIsTheNamespaceError) {
  auto archive = MvaReader::from_source(memory_source(
      write_archive([](MvaStreamWriter& w) { ASSERT_TRUE(w.add("eor/portal", 1, 0, Bytes{1})); })));
  ASSERT_TRUE(archive);
  const LayeredResourceResolver stack({std::make_shared<MvaReader>(std::move(*archive))});
  // Empty, too long, a NUL inside, not UTF-8.
  const std::vector<std::string> labels{"", std::string(33, 'a'), std::string("eor\0x", 5), "\xFF"};
  for (const auto& label : labels) {
    const auto view = stack.merged_view({label, 0});
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().kind(), DatError::Kind::InvalidNamespace);
    // The view must fail with the same error that building the namespace from that label gives.
    EXPECT_EQ(view.error().message(), ResourceNamespace::create(label).error().message());
  }
}

TEST(PayloadStream, AgreesWithWholeReads) {
  // The payloads are empty, one byte, a long run that compresses well, and two mixed ones. The
  // 300,000-byte mixed payload compresses to more than one 64 KiB read, as the checks after the
  // loop confirm.
  const std::vector<Bytes> payloads{Bytes{}, Bytes{7}, Bytes(200'000, 'r'), mixed(300'000, 1),
                                    mixed(5'000, 2)};
  const Bytes bytes = write_archive([&](MvaStreamWriter& w) {
    for (std::uint32_t i = 0; i < payloads.size(); ++i)
      ASSERT_TRUE(w.add("eor/portal", i, 0, payloads[i]));
  });
  auto r = MvaReader::from_source(memory_source(bytes));
  ASSERT_TRUE(r);
  for (std::uint32_t i = 0; i < payloads.size(); ++i) {
    const auto e = *r->find_entry_in_namespace("eor/portal", i);
    for (const bool stored : {false, true}) {
      SCOPED_TRACE(fmt::format("payload {} stored {}", i, stored));
      auto s = r->open_payload(e, stored);
      ASSERT_TRUE(s);
      // Reads in 1000-byte pieces until a read returns 0. Every payload, and every stored form,
      // then spans many reads.
      Bytes got, piece(1000);
      for (;;) {
        auto n = s->read(piece);
        ASSERT_TRUE(n) << n.error().message();
        if (*n == 0) break;
        got.insert(got.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      const auto at = bytes.begin() + static_cast<std::ptrdiff_t>(e.offset);
      // Unless the stored form is asked for, the stream gives the decoded payload. With it, the
      // stream gives the raw comp_size bytes found at the entry's offset in the file.
      EXPECT_EQ(got, stored ? Bytes(at, at + e.comp_size) : payloads[i]);
    }
  }
  EXPECT_TRUE(r->find_entry_in_namespace("eor/portal", 3)->compressed());
  EXPECT_GT(r->find_entry_in_namespace("eor/portal", 3)->comp_size, 64u * 1024);
}

TEST(PayloadStream, DamageGivesTheErrorsOfWholeReads) {
  const Bytes payload = mixed(150'000, 3);
  const Bytes bytes =
      write_archive([&](MvaStreamWriter& w) { ASSERT_TRUE(w.add("eor/portal", 1, 0, payload)); });
  // A 1 MiB payload limit lets the "over the limit" edit, which claims a 2 MiB size, be refused.
  auto r = MvaReader::from_source(memory_source(bytes), ReadOptions{.max_payload_size = 1 << 20});
  ASSERT_TRUE(r);
  const auto e = *r->find_entry_in_namespace("eor/portal", 1);
  ASSERT_TRUE(e.compressed());
  const std::vector<std::pair<const char*, std::function<void(MvaEntry&)>>> damage{
      {"size one short", [](MvaEntry& x) { x.size -= 1; }},
      {"size one over", [](MvaEntry& x) { x.size += 1; }},
      {"frame cut short", [](MvaEntry& x) { x.comp_size -= 1; }},
      {"frame starts late", [](MvaEntry& x) { x.offset += 1; }},
      {"past the end", [&](MvaEntry& x) { x.offset = bytes.size() - 10; }},
      {"over the limit", [](MvaEntry& x) { x.size = 2 << 20; }},
  };
  for (const auto& [what, edit] : damage) {
    SCOPED_TRACE(what);
    MvaEntry bad = e;
    edit(bad);
    const auto whole = r->read_entry_data(bad);
    ASSERT_FALSE(whole);
    // "no error" stands in when the stream reads to its end without failing, so that case shows up
    // as a mismatch against the whole read's message.
    std::string streamed = "no error";
    // A damaged entry may fail when the stream is opened or only on a later read. Either message
    // must equal the one read_entry_data gives.
    if (auto s = r->open_payload(bad); !s) {
      streamed = s.error().message();
    } else {
      Bytes piece(4096);
      for (;;) {
        auto n = s->read(piece);
        if (!n) {
          streamed = n.error().message();
          break;
        }
        if (*n == 0) break;
      }
    }
    EXPECT_EQ(streamed, whole.error().message());
  }
}

TEST(MvaCopyWriter, DeclaredNamespacesOrderAndDuplicates) {
  TempDir dir;
  const auto ns = [](std::string_view label) { return *ResourceNamespace::create(label); };
  {
    auto w = MvaCopyWriter::create_replacing(dir / "a.mva");
    ASSERT_TRUE(w);
    // Namespaces declared in the order z, a, m still come out in label order, with empty ones
    // kept.
    for (const auto* label : {"z", "a", "m"}) w->declare_namespace(ns(label));
    MvaEntry e;
    e.file_id = 1;
    e.type_id = 9;
    e.size = 3;
    e.flags = 0x04 | 0x02;  // flags bits the copy does not understand stay as they are
    e.storage_id = 5;
    ASSERT_TRUE(w->add_stored(ns("m"), e, Bytes{'a', 'b', 'c'}));
    e.file_id = 2;
    ASSERT_TRUE(w->add_stored(ns("m"), e, Bytes{'d'}));
    // Adding m:2 a second time is refused as a duplicate.
    EXPECT_EQ(w->add_stored(ns("m"), e, Bytes{'e'}).error().message(),
              "Duplicate namespaced file m:00000002 detected");
    e.file_id = 1;
    // Going back to m:1 after m:2 is refused, because entries must arrive in index order.
    EXPECT_EQ(w->add_stored(ns("m"), e, Bytes{'e'}).error().message(),
              "Other error: entries must be copied in index order: m:0x00000001 came after "
              "m:0x00000002");
    ASSERT_TRUE(std::move(*w).finish());
  }
  auto r = MvaReader::open(dir / "a.mva");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->namespaces().size(), 3u);
  const std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> want{
      {"a", 0, 0}, {"m", 0, 2}, {"z", 2, 0}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& s = r->namespaces()[i];
    EXPECT_EQ(std::tuple(std::string(s.namespace_.as_str()), s.start_index, s.entry_count),
              want[i]);
  }
  const auto e = *r->find_entry_in_namespace("m", 1);
  // The stored flags 0x04|0x02, storage id and type id come back as they were written.
  EXPECT_EQ(e.flags, 0x06);
  EXPECT_EQ(e.storage_id, 5);
  EXPECT_EQ(e.type_id, 9u);
  EXPECT_EQ(r->read_entry_data(e), (Bytes{'a', 'b', 'c'}));

  // A writer dropped before finish leaves nothing behind.
  {
    auto w = MvaCopyWriter::create_replacing(dir / "b.mva");
    ASSERT_TRUE(w);
  }
  // Only a.mva is left in the directory: the writer for b.mva, dropped without finish, left no
  // file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}
