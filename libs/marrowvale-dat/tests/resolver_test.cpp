/*
 * Tests LayeredResourceResolver by stacking FakeSource layers that count the calls made to them,
 * so each test can check both the answer and which layers were asked. Across the cases, the
 * earliest unpruned layer holding a key wins. If every layer that holds the key is pruned, the
 * earliest one wins. An error from the winning layer is returned as it is, without falling back to
 * a later layer. A namespace counts as present if any layer has it.
 */
#include <gtest/gtest.h>

#include <map>

#include "marrowvale/dat/resource.hpp"

using namespace marrowvale::dat;

namespace {

// A scripted source that records what it was asked.
class FakeSource final : public ResourceSource {
 public:
  // `pruned` is reported only through metadata, `payload` is what a file fetch returns, and
  // `corrupt` makes the fetch fail while the metadata still reports the entry.
  struct Entry {
    bool pruned;
    Bytes payload;
    bool corrupt = false;
  };
  FakeSource(std::string ns, std::map<std::uint32_t, Entry> entries)
      : ns_(std::move(ns)), entries_(std::move(entries)) {}

  // A key in another namespace is treated like a missing id, so only keys under `ns_` ever reach
  // `entries_`.
  DatResult<Bytes> get_file_by_key(const ResourceKey& key) const override {
    ++file_calls;
    auto it = key.namespace_ == ns_ ? entries_.find(key.file_id) : entries_.end();
    if (it == entries_.end()) return std::unexpected(DatError::not_found(key.file_id));
    if (it->second.corrupt) return std::unexpected(DatError::corruption("bad payload"));
    return it->second.payload;
  }
  std::optional<ResourceMetadata> get_metadata_by_key(const ResourceKey& key) const override {
    ++metadata_calls;
    auto it = key.namespace_ == ns_ ? entries_.find(key.file_id) : entries_.end();
    if (it == entries_.end()) return std::nullopt;
    // The reported size is the payload length. A corrupt entry still gets metadata here.
    return ResourceMetadata{key.file_id, static_cast<std::uint32_t>(it->second.payload.size()),
                            it->second.pruned};
  }
  bool has_namespace(std::string_view label) const override { return label == ns_; }

  // These counters are mutable so the const overrides can bump them; the tests read them to see
  // which layers the resolver consulted.
  mutable int file_calls = 0;
  mutable int metadata_calls = 0;

 private:
  std::string ns_;
  std::map<std::uint32_t, Entry> entries_;
};

// Builds a one-entry layer under id 7 whose payload is the single byte `tag`, so the first byte of
// a fetched file shows which layer answered.
std::shared_ptr<FakeSource> source(bool pruned, std::uint8_t tag, bool corrupt = false) {
  return std::make_shared<FakeSource>(
      "eor/portal", std::map<std::uint32_t, FakeSource::Entry>{{7, {pruned, Bytes{tag}, corrupt}}});
}

const ResourceKey kKey{"eor/portal", 7};

}  // namespace

TEST(LayeredResourceResolver, EmptyResolverHoldsNothing) {
  LayeredResourceResolver r({});
  EXPECT_FALSE(r.has_namespace("eor/portal"));
  EXPECT_FALSE(r.get_metadata_by_key(kKey));
  // With no layers, every key, even one with an empty namespace, is reported not found, with the
  // id as eight hex digits.
  EXPECT_EQ(r.get_file_by_key(kKey).error().message(), "File ID 00000007 not found in provider");
  EXPECT_EQ(r.get_file_by_key(ResourceKey{"", 5}).error().message(),
            "File ID 00000005 not found in provider");
}

TEST(LayeredResourceResolver, PrecedenceRule) {
  struct Row {
    const char* what;
    bool a_pruned, b_pruned;
    std::uint8_t winner;
    int b_metadata_calls;
  };
  // `b_metadata_calls` is counted after the fetch alone. It is 0 when `a` is unpruned, because `b`
  // is never asked, and 1 when `a` is pruned, because `b` must be checked for an unpruned copy.
  const Row rows[] = {
      {"earliest unpruned wins and later sources are not asked", false, false, 'A', 0},
      {"unpruned beats an earlier pruned entry", true, false, 'B', 1},
      {"among pruned entries the earliest wins", true, true, 'A', 1},
      {"unpruned first, pruned later", false, true, 'A', 0},
  };
  for (const auto& row : rows) {
    auto a = source(row.a_pruned, 'A');
    auto b = source(row.b_pruned, 'B');
    LayeredResourceResolver r({a, b});
    auto bytes = r.get_file_by_key(kKey);
    ASSERT_TRUE(bytes) << row.what;
    EXPECT_EQ(bytes->at(0), row.winner) << row.what;
    EXPECT_EQ(b->metadata_calls, row.b_metadata_calls) << row.what;
    // The resolver's metadata carries the pruned flag of the layer that won.
    EXPECT_EQ(r.get_metadata_by_key(kKey)->pruned, row.winner == 'A' ? row.a_pruned : row.b_pruned)
        << row.what;
    if (row.winner == 'A') {
      EXPECT_EQ(b->file_calls, 0) << row.what;
    }
  }
}

TEST(LayeredResourceResolver, ErrorsOfTheWinnerPassThrough) {
  // `a` is unpruned, so it wins, and its corruption error must come back rather than `b`'s good
  // payload.
  auto a = source(false, 'A', /*corrupt=*/true);
  auto b = source(false, 'B');
  LayeredResourceResolver r({a, b});
  EXPECT_EQ(r.get_file_by_key(kKey).error().message(), "Corruption detected: bad payload");
  EXPECT_EQ(b->file_calls, 0);
}

TEST(LayeredResourceResolver, NamespaceFromAnySource) {
  auto a = std::make_shared<FakeSource>("eor/portal", std::map<std::uint32_t, FakeSource::Entry>{});
  auto b = std::make_shared<FakeSource>("eor/cell", std::map<std::uint32_t, FakeSource::Entry>{});
  LayeredResourceResolver r({a, b});
  EXPECT_TRUE(r.has_namespace("eor/cell"));
  EXPECT_FALSE(r.has_namespace("marrowvale/core"));
  // `a` has the namespace but no entry for id 7, so the key does not exist in it.
  EXPECT_FALSE(a->exists_by_key(kKey));
}
