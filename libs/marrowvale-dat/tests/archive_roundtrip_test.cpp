/*
 * Builds a random model of namespaced entries and writes it twice: once through the in-memory
 * writer, and once through the streaming writer in shuffled order. Each file is then opened three
 * ways (by path, by memory map, and from an in-memory copy), and every reader is checked against
 * the model. The check covers entry count, each payload, pruned flag, type id and size, and
 * requires absent neighbouring ids to report NotFound.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "marrowvale/dat/archive_writer.hpp"
#include "marrowvale/forge/generate.hpp"
#include "test_support.hpp"

using namespace marrowvale::dat;
using namespace test_support;

namespace {

// What each key must read back as: its payload bytes, its pruned flag and its type id.
struct Expected {
  Bytes payload;
  bool pruned;
  std::uint32_t type_id;
};
using Model = std::map<std::pair<std::string, std::uint32_t>, Expected>;

Model random_entries(std::uint64_t seed, std::size_t count) {
  marrowvale::forge::Rng rng(seed);
  const std::string namespaces[] = {"eor/portal", "eor/cell", "marrowvale/core", "x",
                                    std::string(32, 'n')};
  Model model;
  // Loops until there are `count` distinct keys; a repeated (namespace, id) pair overwrites its
  // entry without growing the map.
  while (model.size() < count) {
    const std::string& ns = namespaces[rng.below(5)];
    // Either an id below 64, so ids of the same namespace often lie next to each other, or a full
    // 32-bit value.
    const std::uint32_t id =
        rng.chance(20) ? rng.below(64) : static_cast<std::uint32_t>(rng.next());
    Bytes payload;
    // Four payload shapes: empty, a short run of one byte, a long run of one of three letters, or
    // random bytes.
    switch (rng.below(4)) {
      case 0:
        break;  // empty
      case 1:
        payload.assign(rng.range(1, 8), static_cast<std::uint8_t>(rng.below(256)));
        break;
      case 2:
        payload.assign(rng.range(64, 9000), static_cast<std::uint8_t>('a' + rng.below(3)));
        break;
      default:
        payload.resize(rng.range(16, 3000));
        for (auto& b : payload) b = static_cast<std::uint8_t>(rng.next());
    }
    model[{ns, id}] = Expected{std::move(payload), rng.chance(30), rng.below(300)};
  }
  return model;
}

void check_reader(const MvaReader& r, const Model& model, const char* what) {
  ASSERT_EQ(r.header().entry_count, model.size()) << what;
  for (const auto& [key, want] : model) {
    auto got = r.get_file_in_namespace(key.first, key.second);
    ASSERT_TRUE(got) << what << " " << key.first << ":" << key.second << " "
                     << got.error().message();
    ASSERT_EQ(*got, want.payload) << what;
    auto e = r.find_entry_in_namespace(key.first, key.second);
    ASSERT_EQ(e->pruned(), want.pruned) << what;
    ASSERT_EQ(e->type_id, want.type_id) << what;
    ASSERT_EQ(e->size, want.payload.size()) << what;
  }
  // Ids next to stored ones are absent.
  for (const auto& [key, want] : model) {
    // Skips stored neighbours; at id 0xFFFFFFFF the `+ 1` wraps to 0, and the lookup uses that
    // same wrapped id.
    if (!model.contains({key.first, key.second + 1})) {
      EXPECT_EQ(r.find_entry_in_namespace(key.first, key.second + 1).error().kind(),
                DatError::Kind::NotFound);
    }
  }
}

}  // namespace

TEST(ArchiveRoundTrip, EveryWriterThroughEverySource) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    const Model model = random_entries(seed, 1500);
    TempDir dir;
    {
      MvaWriter w;
      for (const auto& [key, e] : model)
        ASSERT_TRUE(w.insert(key.first, key.second, e.type_id, e.payload, e.pruned));
      // `write` is called on an rvalue, so the writer is moved into it.
      ASSERT_TRUE(std::move(w).write(dir / "mem.mva"));
    }
    {
      // The streaming writer gets the entries in a shuffled order.
      std::vector<const Model::value_type*> order;
      for (const auto& kv : model) order.push_back(&kv);
      // Shuffled with the test's seed, so a failing order repeats on the next run.
      std::shuffle(order.begin(), order.end(), std::mt19937_64(seed));
      auto w = MvaStreamWriter::create(dir / "stream.mva");
      ASSERT_TRUE(w);
      for (const auto* kv : order) {
        const auto& [key, e] = *kv;
        auto r = e.pruned ? w->add_pruned(key.first, key.second, e.type_id, e.payload)
                          : w->add(key.first, key.second, e.type_id, e.payload);
        ASSERT_TRUE(r);
      }
      ASSERT_TRUE(std::move(*w).finish());
    }
    for (const char* file : {"mem.mva", "stream.mva"}) {
      auto by_file = MvaReader::open(dir / file);
      auto mapped = MvaReader::open_mapped(dir / file);
      auto memory = MvaReader::from_source(memory_source(read_file(dir / file)));
      ASSERT_TRUE(by_file && mapped && memory);
      check_reader(*by_file, model, "file");
      check_reader(*mapped, model, "mapped");
      check_reader(*memory, model, "memory");
    }
  }
}
