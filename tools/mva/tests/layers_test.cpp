// The merged view, `mva merge` and `mva diff` against a brute-force reading
// of every key through the resolver, over random stacks of layers; and the
// command lines of `ls DIR`, merge and diff.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "layer_commands.hpp"
#include "marrowvale/content/repository.hpp"
#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "marrowvale/dat/signing.hpp"
#include "marrowvale/forge/generate.hpp"
#include "run_command.hpp"
#include "run_mva.hpp"

namespace fs = std::filesystem;
namespace dat = marrowvale::dat;
namespace content = marrowvale::content;
using namespace test_support;

namespace {

const std::vector<std::string> kNamespaces{"eor/cell", "eor/portal", "marrowvale/core"};
constexpr std::uint32_t kIds = 24;  // file ids 1..kIds: layers share many keys

// A payload drawn from a small pool, so layers often hold equal payloads
// under one key: repetitive (compressible) or noise, up to 3000 bytes.
dat::Bytes payload(std::uint32_t id, std::uint32_t variant) {
  // The seed depends only on the id and the variant, so a given (id, variant) pair yields the same
  // bytes in every layer, and equal payloads under one key are common across the stack.
  marrowvale::forge::Rng rng(id * 31 + variant);
  dat::Bytes b(rng.below(3000));
  // Variant 1 fills with random bytes; variants 0 and 2 fill with runs of 50 letters that cycle
  // through 'a', 'b' and 'c'. For variant 0, bytes 0..49 are 'a', 50..99 'b', 100..149 'c', then
  // 'a' again; variant 2 starts the cycle at 'c'.
  const bool noise = variant % 2 == 1;
  for (std::size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<std::uint8_t>(noise ? rng.next() : 'a' + (i / 50 + variant) % 3);
  return b;
}

// Writes a random stack of 1 to 8 layers into `dir`: each layer holds some
// namespaces, keys from a shared range, pruned and unpruned entries; some
// layers store every payload raw, so equal payloads differ in stored form.
void write_random_stack(const fs::path& dir, marrowvale::forge::Rng& rng) {
  fs::create_directories(dir);
  const std::uint32_t layers = rng.range(1, 8);
  for (std::uint32_t l = 0; l < layers; ++l) {
    dat::MvaWriter w;
    // About three layers in ten turn compression off, so one payload can sit raw in one layer and
    // compressed in another; the merged view and the diff must compare payloads, not stored bytes.
    w.set_compress(!rng.chance(30));
    // Zero entries is possible, which gives an empty layer that still has to mount.
    const std::uint32_t entries = rng.below(20);
    // A layer drawn as all-pruned marks every entry pruned, so pruned entries often compete with
    // unpruned ones under the same key.
    const bool all_pruned = rng.chance(20);
    for (std::uint32_t k = 0; k < entries; ++k) {
      const auto& ns = kNamespaces[rng.below(static_cast<std::uint32_t>(kNamespaces.size()))];
      // Ids are drawn from 1..kIds only, so every_key's extra id never exists in any layer.
      const std::uint32_t id = rng.range(1, kIds);
      // Repeated keys are refused; the first one stays.
      (void)w.insert(ns, id, rng.below(2), payload(id, rng.below(3)), all_pruned || rng.chance(25));
    }
    // Layer names are drawn at random, so the layers' order by name, and hence which layer wins a
    // tie, varies from seed to seed.
    ASSERT_TRUE(std::move(w).write(dir / fmt::format("l{}.mva", rng.below(100))));
  }
}

// Holds what the resolver gives for one key: the winner's metadata, the type id from that layer's
// own index entry, the payload bytes, and the winner's index among the resolver's sources.
struct Answer {
  dat::ResourceMetadata metadata;
  std::uint32_t type_id;
  dat::Bytes payload;
  std::size_t layer;
};

// What the resolver answers for one key, read the slow way.
std::optional<Answer> brute(const dat::LayeredResourceResolver& r, const dat::ResourceKey& key) {
  auto found = r.find(key);
  EXPECT_TRUE(found) << key.namespace_ << " " << key.file_id;
  // An error from find has already failed the test above; a found-but-empty answer means the key
  // is absent, and is returned as nullopt.
  if (!found || !*found) return std::nullopt;
  const auto& w = *found;
  auto bytes = r.get_file_by_key(key);
  EXPECT_TRUE(bytes) << key.namespace_ << " " << key.file_id;
  // The resolver's answer carries no type id, so the id is read back from the winning source's
  // index; every source in these tests is opened from an .mva file.
  const auto* reader = dynamic_cast<const dat::MvaReader*>(w->source.get());
  auto entry = reader->find_entry_in_namespace(key.namespace_, key.file_id);
  // If reading the bytes failed, the EXPECT above has already flagged it, and an empty payload is
  // returned so that the comparisons can continue.
  return Answer{w->metadata, entry->type_id, bytes.value_or(dat::Bytes{}), w->index};
}

// Lists every namespace with ids 1..kIds+1. The last id is never written, so every stack has keys
// that all layers lack, and the comparisons must agree on absence too.
std::vector<dat::ResourceKey> every_key() {
  std::vector<dat::ResourceKey> keys;
  for (const auto& ns : kNamespaces)
    for (std::uint32_t id = 1; id <= kIds + 1; ++id) keys.push_back({ns, id});
  return keys;
}

// Mounts a directory of archives as a repository; its resources() is the layered resolver the
// brute-force reads go through.
content::ContentRepository mount(const fs::path& dir) {
  auto repo = content::ContentRepository::from_mva_dir(dir);
  EXPECT_TRUE(repo);
  return std::move(*repo);
}

}  // namespace

TEST(LayersProperty, MergedViewMergeAndDiffAgreeWithTheResolver) {
  // Each seed draws OLD and then NEW from one generator, so the two stacks differ but can be
  // reproduced from the seed; SCOPED_TRACE names the seed in any failure.
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    TempDir tmp;
    marrowvale::forge::Rng rng(seed);
    write_random_stack(tmp / "old", rng);
    write_random_stack(tmp / "new", rng);
    const auto old_repo = mount(tmp / "old");
    const auto new_repo = mount(tmp / "new");
    const auto old_r = old_repo.resources();
    const auto new_r = new_repo.resources();

    // The merged view: every key held once, in key order, with the winner
    // and the layers it hides.
    auto view = old_repo.merged_view();
    ASSERT_TRUE(view);
    std::vector<dat::MergedEntry> listed;
    // next() yields an error, an empty optional at the end, or the next entry; an error fails the
    // test at once rather than being read as the end of the view.
    for (;;) {
      auto next = view->next();
      ASSERT_TRUE(next) << next.error().message();
      if (!*next) break;
      listed.push_back(std::move(**next));
    }
    std::size_t k = 0;
    auto sorted_keys = every_key();
    // The keys are sorted with NamespacedId built from each key, the same type the view orders by,
    // rather than by the namespace string, so this walk matches the view's order.
    std::ranges::sort(sorted_keys, {}, [](const dat::ResourceKey& key) {
      return dat::NamespacedId{*dat::ResourceNamespace::create(key.namespace_), key.file_id};
    });
    // Keys the resolver does not find are skipped, so the listed entries must pair one-to-one, in
    // order, with the keys that are found; k is the cursor into the listed entries.
    for (const auto& key : sorted_keys) {
      const auto want = brute(old_r, key);
      if (!want) continue;
      ASSERT_LT(k, listed.size());
      const auto& got = listed[k++];
      EXPECT_EQ(got.winner.entry.namespace_.as_str(), key.namespace_);
      EXPECT_EQ(got.winner.entry.metadata, want->metadata);
      EXPECT_EQ(got.winner.entry.type_id, want->type_id);
      EXPECT_EQ(got.winner.index, want->layer);
      std::vector<std::size_t> hidden, want_hidden;
      for (const auto& h : got.hidden) hidden.push_back(h.index);
      // The expected hidden layers are every other source that holds the key, in ascending index
      // order, whether or not its entry would have won.
      for (std::size_t i = 0; i < old_r.sources().size(); ++i) {
        if (i != want->layer && old_r.sources()[i]->exists_by_key(key)) want_hidden.push_back(i);
      }
      EXPECT_EQ(hidden, want_hidden) << key.namespace_ << " " << key.file_id;
    }
    // This catches entries in the view that the resolver would not answer.
    EXPECT_EQ(k, listed.size());

    // merge: one reader answers every key, and every namespace, as the stack does.
    const auto merged = tmp / "merged.mva";
    // The old directory is the only source of the merge, and run_in_process captures its status
    // and streams.
    auto out = run_in_process([&] {
      return run_command(mva::run_merge, {merged.string(), {(tmp / "old").string()}});
    });
    ASSERT_EQ(out.status, 0) << out.err;
    auto single = dat::MvaReader::open(merged);
    ASSERT_TRUE(single);
    // A one-layer resolver over the merged file lets brute read it exactly as it reads the stack.
    const dat::LayeredResourceResolver flat({std::make_shared<dat::MvaReader>(std::move(*single))});
    for (const auto& key : every_key()) {
      const auto want = brute(old_r, key);
      const auto got = brute(flat, key);
      // Presence must match as well as content, including for the id that no layer holds.
      ASSERT_EQ(got.has_value(), want.has_value()) << key.namespace_ << " " << key.file_id;
      if (!want) continue;
      EXPECT_EQ(got->metadata, want->metadata);
      EXPECT_EQ(got->type_id, want->type_id);
      EXPECT_EQ(got->payload, want->payload);
    }
    // Namespaces a layer declares without entries must survive the merge as declarations.
    for (const auto& ns : kNamespaces) EXPECT_EQ(flat.has_namespace(ns), old_r.has_namespace(ns));

    // diff: PATCH above OLD answers every expressible key of NEW as NEW does,
    // holds exactly what differs, and the rest is listed as inexpressible.
    const auto patch_path = tmp / "patch.mva";
    // OLD, NEW and the patch path are passed in that order; the output below is parsed as one JSON
    // object per line.
    out = run_in_process([&] {
      return run_command(mva::run_diff, {(tmp / "old").string(), (tmp / "new").string(),
                                         patch_path.string(), true, false});
    });
    ASSERT_EQ(out.status, 0) << out.err;
    std::set<std::pair<std::string, std::uint32_t>> reported;
    std::istringstream lines(out.out);
    // Only lines whose cannot_express field is a string describe a key. The file id arrives as a
    // hex string, and base 16 accepts the 0x prefix, so "0x00000004" parses to 4.
    for (std::string line; std::getline(lines, line);) {
      const auto j = nlohmann::json::parse(line);
      if (j.contains("cannot_express") && j["cannot_express"].is_string())
        reported.emplace(j["namespace"].get<std::string>(),
                         std::stoul(j["file_id"].get<std::string>(), nullptr, 16));
    }
    auto patch_reader = dat::MvaReader::open(patch_path);
    ASSERT_TRUE(patch_reader);
    auto patch = std::make_shared<dat::MvaReader>(std::move(*patch_reader));
    for (const auto& ns : kNamespaces) {
      // The patch declares every namespace that either side declares.
      EXPECT_EQ(patch->has_namespace(ns), old_r.has_namespace(ns) || new_r.has_namespace(ns)) << ns;
    }
    // The patch goes first in the source list, which puts it on top of all of OLD's layers.
    std::vector<std::shared_ptr<const dat::ResourceSource>> stacked{patch};
    for (const auto& s : old_r.sources()) stacked.push_back(s);
    const dat::LayeredResourceResolver above(std::move(stacked));
    std::set<std::pair<std::string, std::uint32_t>> inexpressible;
    for (const auto& key : every_key()) {
      SCOPED_TRACE(fmt::format("{}:{}", key.namespace_, key.file_id));
      const auto was = brute(old_r, key);
      const auto now = brute(new_r, key);
      // A key cannot be expressed when NEW drops it, or when NEW's winner is pruned while OLD's is
      // not, because the patch's pruned entry would lose to OLD's unpruned one.
      const bool cannot =
          (was && !now) || (was && now && now->metadata.pruned && !was->metadata.pruned);
      if (cannot) inexpressible.emplace(key.namespace_, key.file_id);
      // The patch must hold exactly the expressible keys whose payload, type or pruned flag
      // changes, or that are new. A key whose stored form changed but whose answer did not must be
      // left out.
      const bool differs = now && !cannot &&
                           (!was || was->payload != now->payload || was->type_id != now->type_id ||
                            was->metadata.pruned != now->metadata.pruned);
      EXPECT_EQ(patch->exists_by_key(key), differs);
      // Absent or inexpressible keys are not compared here: stacked above OLD they answer as OLD
      // does, and the reported set covers them below.
      if (!now || cannot) continue;
      const auto got = brute(above, key);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->metadata, now->metadata);
      EXPECT_EQ(got->type_id, now->type_id);
      EXPECT_EQ(got->payload, now->payload);
    }
    // Every key the tool reports as inexpressible must be one computed above, and every computed
    // one must be reported.
    EXPECT_EQ(reported, inexpressible);
  }
}

namespace {

// Every entry gets type 7 and shares the one pruned flag and namespace; the map keeps the ids
// ascending.
void write_archive(const fs::path& path, std::map<std::uint32_t, std::string> entries,
                   bool pruned = false, std::string ns = "eor/portal") {
  dat::MvaWriter w;
  for (const auto& [id, text] : entries)
    ASSERT_TRUE(w.insert(ns, id, 7, dat::Bytes(text.begin(), text.end()), pruned));
  ASSERT_TRUE(std::move(w).write(path));
}

}  // namespace

TEST(LayersCli, ListDirectoryWithLayersAndHidden) {
  TempDir tmp;
  fs::create_directories(tmp / "d");
  // Both archives declare only eor/portal and both hold key 2, so the tie on key 2 is broken by
  // file name.
  write_archive(tmp / "d/base.mva", {{1, "one"}, {2, "two"}, {3, "three"}});
  write_archive(tmp / "d/patch.mva", {{2, "TWO!"}, {9, "nine"}});
  const std::string d = (tmp / "d").string();
  // Equal namespace counts: base.mva sorts first, so it wins key 2.
  auto r = run_mva({"ls", d, "--hidden", "--bytes"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Columns are namespace, file id, type, size, stored size, flags and layer. A hidden entry
  // follows its winner, with "  hidden" in the namespace column.
  const std::string row = "{:<32} {:<10} {:>10} {:>10} {:>10} {:<17} {}\n";
  // The sizes are the payload lengths: "one" 3, "two" 3, "TWO!" 4, "three" 5, "nine" 4. The stored
  // size equals the size, so these payloads are stored raw.
  EXPECT_EQ(r.out, fmt::format(fmt::runtime(row), "NAMESPACE", "FILE_ID", "TYPE", "SIZE", "STORED",
                               "FLAGS", "LAYER") +
                       fmt::format(fmt::runtime(row), "eor/portal", "0x00000001", "0x00000007", 3,
                                   3, "-", d + "/base.mva") +
                       fmt::format(fmt::runtime(row), "eor/portal", "0x00000002", "0x00000007", 3,
                                   3, "-", d + "/base.mva") +
                       fmt::format(fmt::runtime(row), "  hidden", "0x00000002", "0x00000007", 4, 4,
                                   "-", d + "/patch.mva") +
                       fmt::format(fmt::runtime(row), "eor/portal", "0x00000003", "0x00000007", 5,
                                   5, "-", d + "/base.mva") +
                       fmt::format(fmt::runtime(row), "eor/portal", "0x00000009", "0x00000007", 4,
                                   4, "-", d + "/patch.mva") +
                       // The winners only: 3 + 3 + 5 + 4 bytes, stored raw.
                       "total: 4 entries, 15 bytes, stored 15 bytes (100.0%)\n");

  // Without --hidden the JSON form gives one object per winner and no "hidden" field.
  r = run_mva({"ls", d, "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::vector<nlohmann::json> objects;
  for (std::string line; std::getline(lines, line);) objects.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(objects.size(), 4u);
  EXPECT_EQ(objects[1]["file_id"], "0x00000002");
  EXPECT_EQ(objects[1]["type_id"], "0x00000007");
  EXPECT_EQ(objects[1]["layer"], d + "/base.mva");
  // Precedence counts from 1 for the highest-ranked layer; patch.mva, ranked below base.mva,
  // carries 2 in the hidden list below.
  EXPECT_EQ(objects[1]["precedence"], 1);
  EXPECT_FALSE(objects[1].contains("hidden"));
  EXPECT_EQ(objects[3]["layer"], d + "/patch.mva");
  // With --hidden, the entries a winner hides in the same form, each in its layer.
  r = run_mva({"ls", d, "--json", "--hidden"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream hidden_lines(r.out);
  std::string second_line;
  // Two reads leave the second line, which is key 2, the only key with a hidden entry.
  for (int i = 0; i < 2; ++i) std::getline(hidden_lines, second_line);
  const auto second = nlohmann::json::parse(second_line);
  EXPECT_EQ(second["hidden"], nlohmann::json::parse(R"([{"namespace": "eor/portal",
      "file_id": "0x00000002", "type_id": "0x00000007", "size": 4, "stored_size": 4,
      "compressed": false, "pruned": false, "checksummed": false, "layer": ")" +
                                                    d + R"(/patch.mva", "precedence": 2}])"));

  // --hidden on a single archive file is rejected with status 2, apart from the status 1 that
  // failed runs give elsewhere.
  r = run_mva({"ls", (tmp / "d/base.mva").string(), "--hidden"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("mva: error: --hidden")) << r.err;
}

TEST(LayersCli, MergeStacksSourcesFirstOnTopAndRefusesToOverwrite) {
  TempDir tmp;
  // Both of the top layer's entries are pruned. The top layer's key 2 meets an unpruned key 2
  // below, and its key 5 has no rival.
  write_archive(tmp / "top.mva", {{2, "new two"}, {5, "pruned five"}}, true);
  write_archive(tmp / "bottom.mva", {{2, "old two"}, {3, "three"}});
  const std::string out = (tmp / "out.mva").string();
  auto r = run_mva({"merge", out, (tmp / "top.mva").string(), (tmp / "bottom.mva").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto m = dat::MvaReader::open(out);
  ASSERT_TRUE(m);
  // The pruned key 2 of the top layer loses to the unpruned one below.
  EXPECT_EQ(m->get_file_in_namespace("eor/portal", 2),
            (dat::Bytes{'o', 'l', 'd', ' ', 't', 'w', 'o'}));
  // Key 5 exists only in the pruned layer, so it is kept and stays pruned; keys 2, 3 and 5 make
  // the count of 3.
  EXPECT_TRUE(m->find_entry_in_namespace("eor/portal", 5)->pruned());
  EXPECT_EQ(m->header().entry_count, 3u);

  // Without --force an existing output is refused, with status 1.
  r = run_mva({"merge", out, (tmp / "top.mva").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mva: error: " + out + " already exists (use --force to overwrite it)\n");
  // With --force, a source that cannot be opened still fails the run, and the earlier output is
  // left unchanged.
  r = run_mva({"merge", out, (tmp / "missing.mva").string(), "--force"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.find((tmp / "missing.mva").string()) != std::string::npos) << r.err;
  EXPECT_EQ(dat::MvaReader::open(out)->header().entry_count, 3u);  // left as it was
}

TEST(LayersCli, DiffDeclaresNamespacesListsDeletionsAndWarnsAboutTheName) {
  TempDir tmp;
  fs::create_directories(tmp / "old");
  // OLD holds eor/portal 1 and 2 plus eor/cell 4; NEW changes 2 and adds 3. Keys 1 and cell 4
  // vanish, so they are the two inexpressible keys, and the patch holds 3 (added) and 2 (changed).
  write_archive(tmp / "old/base.mva", {{1, "one"}, {2, "two"}});
  write_archive(tmp / "old/cells.mva", {{4, "cell"}}, false, "eor/cell");
  write_archive(tmp / "new.mva", {{2, "TWO"}, {3, "three"}});
  const std::string patch = (tmp / "zz-patch.mva").string();
  auto r = run_mva({"diff", (tmp / "old").string(), (tmp / "new.mva").string(), "-o", patch});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "cannot express eor/cell:0x00000004: in OLD, not in NEW\n"
      "cannot express eor/portal:0x00000001: in OLD, not in NEW\n"
      "wrote " +
          patch +
          ": 2 entries (1 added, 1 changed), 0 unchanged, 2 namespaces declared\n"
          "2 keys cannot be expressed: an MVA v2 patch cannot remove a key, nor make a pruned "
          "entry win over an unpruned one; stacked above OLD, PATCH answers them as OLD does\n");
  // Two namespaces, like no archive of OLD: it outranks them whatever its name.
  EXPECT_EQ(r.err, "");
  auto p = dat::MvaReader::open(patch);
  ASSERT_TRUE(p);
  // The namespaces come in sorted order. eor/cell has no entries in the patch, but is declared so
  // that it counts toward the patch's rank.
  ASSERT_EQ(p->namespaces().size(), 2u);
  EXPECT_EQ(p->namespaces()[0].namespace_.as_str(), "eor/cell");
  EXPECT_EQ(p->namespaces()[0].entry_count, 0u);

  // OLD's base already declares both namespaces: a patch named after it loses.
  fs::remove(tmp / "old/cells.mva");
  {
    // The base is rewritten to declare both namespaces, which ties it with the patch's two
    // declarations; base.mva then sorts before zz-patch.mva and would win every shared key.
    dat::MvaWriter w;
    ASSERT_TRUE(w.add("eor/portal", 1, 7, {'o'}));
    ASSERT_TRUE(w.add("eor/cell", 4, 7, {'c'}));
    ASSERT_TRUE(std::move(w).write(tmp / "old/base.mva"));
  }
  // --force is needed because the first run left the patch behind; the bad rank only warns, so the
  // status stays 0.
  r = run_mva({"diff", (tmp / "old").string(), (tmp / "new.mva").string(), "-o", patch, "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "mva: warning: in " + (tmp / "old").string() +
                       ", zz-patch.mva would rank below base.mva: both declare 2 namespaces and "
                       "base.mva sorts first by name, so it would win every key they share; give "
                       "the patch a name that sorts before it\n");
  // a-patch.mva sorts before base.mva, so no warning. OLD's keys are now portal 1 and cell 4, and
  // NEW's 2 and 3 are both new to it: 2 added, 0 changed, 2 inexpressible.
  r = run_mva({"diff", (tmp / "old").string(), (tmp / "new.mva").string(), "-o",
               (tmp / "a-patch.mva").string(), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.ends_with(
      "{\"patch\":\"" + (tmp / "a-patch.mva").string() +
      "\",\"entries\":2,\"added\":2,\"changed\":0,\"unchanged\":0,\"cannot_express\":2,"
      "\"namespaces\":[\"eor/cell\",\"eor/portal\"]}\n"))
      << r.out;
}

TEST(LayersCli, MergeRefusesADamagedWinnerAndWritesNothing) {
  TempDir tmp;
  write_archive(tmp / "a.mva", {{1, "one"}});
  auto bytes = read_file(tmp / "a.mva");
  // The 64-bit little-endian field at header offset 12 is where the index starts; 52 bytes into
  // the first record is the comp_size field.
  const auto index_offset = marrowvale::common::load_le<std::uint64_t>(bytes.data() + 12);
  put(bytes, static_cast<std::size_t>(index_offset) + 52, std::uint32_t{0xFFFFFFF0});  // comp_size
  write_file(tmp / "a.mva", bytes);
  const std::string out = (tmp / "out.mva").string();
  // The payload limit is raised so that the refusal in the message comes from the range check on
  // the entry.
  auto r = run_mva({"merge", out, (tmp / "a.mva").string(), "--max-payload", "8GiB"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("mva: error: cannot read eor/portal:0x00000001 from {}\n"
                               "  caused by: Corruption detected: Entry range out of bounds for "
                               "0x00000001: offset 24 + comp_size 4294967280 > file_len {}\n",
                               (tmp / "a.mva").string(), bytes.size()));
  EXPECT_FALSE(fs::exists(out));
  // The temporary directory holds only a.mva, so the failed merge leaves no partial or temporary
  // file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(LayersCli, MergeAndDiffWithAKeyRefuseASignedSourceChangedSinceItWasSigned) {
  // As an update signed again would: a payload changed after its publisher
  // signed the archive must not come out of a merge or a patch signed anew.
  TempDir tmp;
  const auto key = dat::SigningKey::generate();
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->save(tmp / "k", false));
  const std::string k = (tmp / "k").string(), a = (tmp / "a.mva").string();
  const std::string text = "a payload its publisher signed";
  write_archive(a, {{1, text}});
  ASSERT_EQ(run_mva({"sign", a, "--key", k}).status, 0);
  auto bytes = read_file(a);
  // The payload is found by its text in the signed file, and one case bit is flipped ('a' becomes
  // 'A'), so the signature no longer matches the content.
  const auto at = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
  ASSERT_NE(at, bytes.end());
  *at ^= 0x20;
  write_file(a, bytes);
  write_archive(tmp / "old.mva", {{2, "two"}});
  const std::string merged = (tmp / "merged.mva").string(), patch = (tmp / "patch.mva").string();
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {merged, {"merge", merged, a, "--sign", k}},
      {patch, {"diff", (tmp / "old.mva").string(), a, "-o", patch, "--sign", k}}};
  // Both commands sign their output with the same key. Each must exit with 1, name the changed
  // key, and write no output file.
  for (const auto& [out, args] : commands) {
    SCOPED_TRACE(args[0]);
    const auto r = run_mva(args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("eor/portal:0x00000001"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
  }
}

namespace {

// Where an archive's first index record begins.
std::size_t first_record(const dat::Bytes& archive) {
  // The little-endian field at header offset 12 gives the byte offset of the index.
  return static_cast<std::size_t>(marrowvale::common::load_le<std::uint64_t>(archive.data() + 12));
}

// Swaps the first two index records of an archive: its slice no longer ascends.
void unsort_index(const fs::path& path) {
  auto bytes = read_file(path);
  const auto at = static_cast<std::ptrdiff_t>(first_record(bytes));
  // Index records are 60 bytes each here, so this swaps records one and two: ids 1, 2, 3 become 2,
  // 1, 3.
  std::swap_ranges(bytes.begin() + at, bytes.begin() + at + 60, bytes.begin() + at + 60);
  write_file(path, bytes);
}

}  // namespace

TEST(LayersCli, DamagedLayersOfADirectoryAreNamed) {
  TempDir tmp;
  fs::create_directories(tmp / "d");
  write_archive(tmp / "d/base.mva", {{1, "one"}, {2, "two"}});
  // 40 bytes of 'x' lack the MVA magic, so the repository skips the file with a warning, and the
  // run still succeeds.
  write_file(tmp / "d/broken.mva", dat::Bytes(40, 'x'));
  const std::string d = (tmp / "d").string();
  const std::string skipped =
      "mva: warning: skipped " + d + "/broken.mva: Invalid magic for format: MVA\n";
  // A layer the repository passes over is told, whichever command mounts it.
  struct Case {
    std::vector<std::string> args;
    std::string out_file;
  };
  const std::vector<Case> cases{
      {{"ls", d}, ""},
      {{"merge", (tmp / "m.mva").string(), d}, (tmp / "m.mva").string()},
      {{"diff", d, d, "-o", (tmp / "a-p.mva").string()}, (tmp / "a-p.mva").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = run_mva(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    // diff mounts the directory twice, as OLD and as NEW.
    EXPECT_EQ(r.err, c.args[0] == "diff" ? skipped + skipped : skipped);
    if (!c.out_file.empty()) {
      EXPECT_TRUE(fs::exists(c.out_file));
    }
  }

  // An index out of order ends the view: the error names the archive.
  write_archive(tmp / "d/base.mva", {{1, "one"}, {2, "two"}, {3, "three"}});
  fs::remove(tmp / "d/broken.mva");
  unsort_index(tmp / "d/base.mva");
  const std::string unsorted = "mva: error: cannot list the entries of " + d +
                               "/base.mva\n"
                               "  caused by: Corruption detected: MVA index is not sorted: "
                               "namespace eor/portal lists 0x00000001 after 0x00000002\n";
  write_archive(tmp / "good.mva", {{1, "one"}});
  // The damaged directory appears as a merge source below a good archive, as NEW and as OLD of a
  // diff; every case must exit with 1 and write no output.
  const std::vector<Case> failing{
      {{"ls", d}, ""},
      {{"merge", (tmp / "m2.mva").string(), (tmp / "good.mva").string(), d},
       (tmp / "m2.mva").string()},
      {{"diff", (tmp / "good.mva").string(), d, "-o", (tmp / "p2.mva").string()},
       (tmp / "p2.mva").string()},
      {{"diff", d, (tmp / "good.mva").string(), "-o", (tmp / "p3.mva").string()},
       (tmp / "p3.mva").string()},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.args[0]);
    auto r = run_mva(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with(unsorted)) << r.err;
    if (!c.out_file.empty()) {
      EXPECT_FALSE(fs::exists(c.out_file));
    }
  }
}

TEST(LayersCli, DiffRefusesToReplaceALayerOfOld) {
  TempDir tmp;
  fs::create_directories(tmp / "old");
  write_archive(tmp / "old/base.mva", {{1, "one"}, {2, "two"}});
  write_archive(tmp / "new.mva", {{1, "ONE"}, {2, "two"}});
  const std::string patch = (tmp / "old/a-patch.mva").string();
  // The first patch is written into OLD's directory while the path is not yet a layer of OLD, so
  // it succeeds.
  auto r = run_mva({"diff", (tmp / "old").string(), (tmp / "new.mva").string(), "-o", patch});
  ASSERT_EQ(r.status, 0) << r.err;
  // NEW changes key 2 as well: a patch computed against OLD with the first
  // patch in it would hold key 2 only, and replacing the first patch would
  // then lose key 1.
  write_archive(tmp / "new.mva", {{1, "ONE"}, {2, "TWO"}});
  const auto before = read_file(patch);
  // Now the output path is one of OLD's layers; even with --force the run is refused and the file
  // keeps its bytes.
  r = run_mva({"diff", (tmp / "old").string(), (tmp / "new.mva").string(), "-o", patch, "--force"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mva: error: " + patch +
                       " is an archive of OLD: the patch must not replace a layer it is computed "
                       "against (move it out of OLD first, or write the patch elsewhere)\n");
  EXPECT_EQ(read_file(patch), before);
  // OLD given as the archive itself: the same refusal.
  r = run_mva({"diff", (tmp / "old/base.mva").string(), (tmp / "new.mva").string(), "-o",
               (tmp / "old/base.mva").string(), "--force"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.find("is an archive of OLD") != std::string::npos) << r.err;
}

TEST(LayersCli, DiffAnswersMetadataAndOddPaths) {
  TempDir tmp;
  // Equal stored bytes, but NEW's raw entry claims another size: its
  // metadata answer differs, so the patch must carry it.
  write_archive(tmp / "old.mva", {{1, "same"}});
  write_archive(tmp / "new.mva", {{1, "same"}});
  auto bytes = read_file(tmp / "new.mva");
  // 48 bytes into the first record is the size field; 9 replaces the true 4 of "same", so NEW's
  // metadata differs while the stored bytes stay equal.
  put(bytes, first_record(bytes) + 48, std::uint32_t{9});  // size
  write_file(tmp / "new.mva", bytes);
  // A patch name that is not UTF-8 still gives valid JSON.
  const std::string patch = (tmp / "p\xff.mva").string();
  auto r = run_mva(
      {"diff", (tmp / "old.mva").string(), (tmp / "new.mva").string(), "-o", patch, "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto summary = nlohmann::json::parse(r.out);
  EXPECT_EQ(summary["patch"], (tmp / "p\xef\xbf\xbd.mva").string());
  EXPECT_EQ(summary["changed"], 1);
  auto p = dat::MvaReader::open(patch);
  ASSERT_TRUE(p);
  auto n = dat::MvaReader::open(tmp / "new.mva");
  ASSERT_TRUE(n);
  // The patch sits above OLD and must give NEW's metadata, including the altered size.
  const dat::LayeredResourceResolver above(
      {std::make_shared<dat::MvaReader>(std::move(*p)),
       std::make_shared<dat::MvaReader>(std::move(*dat::MvaReader::open(tmp / "old.mva")))});
  EXPECT_EQ(above.get_metadata_by_key({"eor/portal", 1}),
            n->get_metadata_by_key({"eor/portal", 1}));

  // OLD's directory given with a trailing slash: the name warning still comes.
  fs::create_directories(tmp / "old");
  {
    dat::MvaWriter w;
    ASSERT_TRUE(w.add("eor/portal", 1, 7, {'o'}));
    ASSERT_TRUE(std::move(w).write(tmp / "old/base.mva"));
  }
  // The trailing slash must not keep the directory from being recognised as OLD's layers when
  // ranking the patch's name.
  r = run_mva({"diff", (tmp / "old").string() + "/", (tmp / "new.mva").string(), "-o",
               (tmp / "zz.mva").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.find("zz.mva would rank below base.mva") != std::string::npos) << r.err;
}

TEST(LayersCli, RefusesAnArchiveNoReaderWouldOpen) {
  TempDir tmp;
  fs::create_directories(tmp / "d");
  // Two archives of 40,000 empty namespaces each: together they declare more
  // than a reader accepts (65,536 by default).
  for (const char* prefix : {"a", "b"}) {
    auto w = dat::MvaCopyWriter::create_replacing(tmp / "d" / fmt::format("{}.mva", prefix));
    ASSERT_TRUE(w);
    for (int i = 0; i < 40'000; ++i)
      w->declare_namespace(*dat::ResourceNamespace::create(fmt::format("{}{:06}", prefix, i)));
    ASSERT_TRUE(std::move(*w).finish());
  }
  const std::string d = (tmp / "d").string();
  const std::string out = (tmp / "m.mva").string();
  // Merging the directory would declare all 80,000, so creation is refused before any file
  // appears.
  auto r = run_mva({"merge", out, d});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "mva: error: cannot create " + out +
                       ": it would declare 80000 namespaces, over the limit of 65536 that readers "
                       "accept\n");
  EXPECT_FALSE(fs::exists(out));
  // The diff's patch would declare the union of both sides' namespaces, which again is 80,000.
  r = run_mva({"diff", (tmp / "d/a.mva").string(), (tmp / "d/b.mva").string(), "-o", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.find("80000 namespaces") != std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(out));
  // Each archive alone is fine.
  r = run_mva({"merge", out, (tmp / "d/a.mva").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(dat::MvaReader::open(out));
}
