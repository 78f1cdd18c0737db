// Two layers signed by one key, the top one damaged: under a required
// signature no path ever serves the lower layer's bytes for a key the top
// layer holds. Each damaged byte fails the read, naming the top layer.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "marrowvale/content/repository.hpp"
#include "marrowvale/dat/archive.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "marrowvale/dat/signing.hpp"
#include "run_mva.hpp"
#include "serve/explorer.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
namespace dat = marrowvale::dat;
namespace content = marrowvale::content;
using nlohmann::json;
using test_support::run_mva;
using test_support::TempDir;

namespace {

constexpr std::uint32_t kKeys = 70;  // two signed windows: 64 records and 6
constexpr std::uint32_t kShared = 1;  // in both layers; the top one wins it

std::string payload(char layer, std::uint32_t id) {
  return fmt::format("layer {} holds {} {}", layer, id, std::string(40, layer));
}

dat::Bytes bytes_of(const std::string& s) {
  return dat::Bytes(s.begin(), s.end());
}

struct Stack {
  TempDir dir;
  fs::path a = dir / "a.mva";  // on top: same namespaces, first by path
  fs::path b = dir / "b.mva";
  fs::path key = dir / "k";
  dat::Bytes a_bytes;
  dat::PublicKey pub{};

  Stack() {
    auto k = dat::SigningKey::generate();
    EXPECT_TRUE(k.has_value());
    EXPECT_TRUE(k->save(key, false).has_value());
    pub = k->public_key();
    for (const char layer : {'a', 'b'}) {
      dat::MvaWriter w;
      w.set_signing_key(&*k);
      for (std::uint32_t id = 1; id <= kKeys; ++id)
        EXPECT_TRUE(w.add("eor/portal", id, 0x0E, bytes_of(payload(layer, id))).has_value());
      EXPECT_TRUE(std::move(w).write(layer == 'a' ? a : b).has_value());
    }
    a_bytes = test_support::read_file(a);
  }

  content::MountOptions trusting() const {
    content::MountOptions o;
    o.limits.trust.keys = {pub};
    o.limits.trust.require = true;
    return o;
  }
};

}  // namespace

// Every byte of the top layer from its index on (the index, its windows'
// records, the entry hashes and the rest of the signature sections) flipped
// in turn: the shared key reads as the top layer's bytes or fails; a flip in
// the records of its window always fails, naming a.mva.
TEST(TrustedLayers, ADamagedTopLayerNeverHandsItsKeysToTheLayerBelow) {
  Stack s;
  auto reader = dat::MvaReader::open(s.a);
  ASSERT_TRUE(reader.has_value());
  const std::uint64_t index = reader->header().index_offset;
  const std::uint64_t window_end = index + 64 * dat::MVA_ENTRY_SIZE;
  const dat::ResourceKey key{"eor/portal", kShared};
  const std::string top = payload('a', kShared), below = payload('b', kShared);
  int failed = 0;
  for (std::uint64_t at = index; at < s.a_bytes.size(); ++at) {
    dat::Bytes bad = s.a_bytes;
    bad[at] = static_cast<std::uint8_t>(bad[at] ^ 0x01);
    test_support::write_file(s.a, bad);
    auto repo = content::ContentRepository::from_mva_dir(s.dir.path(), s.trusting());
    if (!repo) {
      ++failed;  // the signature itself no longer verifies: nothing mounts
      continue;
    }
    auto read = repo->read(key);
    if (read) {
      EXPECT_EQ(std::string(read->begin(), read->end()), top) << "byte " << at;
      EXPECT_FALSE(at < window_end) << "byte " << at << " of the key's window went unnoticed";
    } else {
      ++failed;
      EXPECT_NE(read.error().long_form().find(s.a.string()), std::string::npos)
          << read.error().long_form();
    }
    // The resolver alone, which no repository wraps: an error, never b.mva.
    auto direct = repo->resources().get_file_by_key(key);
    if (direct) {
      EXPECT_NE(std::string(direct->begin(), direct->end()), below) << "byte " << at;
    }
  }
  EXPECT_GE(failed, static_cast<int>(64 * dat::MVA_ENTRY_SIZE));
  test_support::write_file(s.a, s.a_bytes);
}

// The same damage through mva, the explorer and a repository of one layer.
TEST(TrustedLayers, EveryPathReportsTheDamagedLayer) {
  Stack s;
  auto reader = dat::MvaReader::open(s.a);
  ASSERT_TRUE(reader.has_value());
  dat::Bytes bad = s.a_bytes;
  // The file id of the window's third record.
  bad[reader->header().index_offset + 2 * dat::MVA_ENTRY_SIZE + 32] ^= 0x40;
  test_support::write_file(s.a, bad);
  const std::string pub = s.key.string() + ".pub";

  const auto repo = run_mva({"repo", s.dir.path().string(), "--key", "eor/portal", "1",
                             "--trust", pub});
  EXPECT_EQ(repo.status, 1) << repo.out;
  EXPECT_NE(repo.err.find("a.mva"), std::string::npos) << repo.err;
  EXPECT_NE(repo.err.find("index window 0 of namespace eor/portal"), std::string::npos)
      << repo.err;
  const auto get = run_mva({"get", s.dir.path().string(), "eor/portal", "1", "--trust", pub});
  EXPECT_EQ(get.status, 1) << get.out;
  EXPECT_EQ(get.out.find("layer b"), std::string::npos) << get.out;

  auto mounted = content::ContentRepository::from_mva_dir(s.dir.path(), s.trusting());
  ASSERT_TRUE(mounted.has_value());
  // The merged view walks the damaged window too.
  auto view = mounted->merged_view();
  ASSERT_TRUE(view.has_value());
  bool walk_failed = false;
  for (int i = 0; i < 200 && !walk_failed; ++i) {
    auto next = view->next();
    if (!next) {
      walk_failed = true;
    } else if (!*next) {
      break;
    }
  }
  EXPECT_TRUE(walk_failed);

  mva::serve::ExplorerSources sources;
  sources.names = {s.dir.path().string()};
  sources.stack = std::move(*mounted);
  const mva::serve::Explorer explorer(std::move(sources));
  const mva::serve::Query key{{"namespace", "eor/portal"}, {"id", "1"}};
  for (const auto& reply : {explorer.entry(key), explorer.payload(key)}) {
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_NE(json::parse(reply.body).value("error", "").find("a.mva"), std::string::npos)
        << reply.body;
  }

  // One layer: each key of the damaged window is an error, not a miss; the
  // keys of the other window still read.
  fs::remove(s.b);
  auto alone = content::ContentRepository::from_mva_dir(s.dir.path(), s.trusting());
  ASSERT_TRUE(alone.has_value());
  for (std::uint32_t id = 1; id <= kKeys; ++id) {
    auto read = alone->read({"eor/portal", id});
    if (id <= 64) {
      ASSERT_FALSE(read.has_value()) << id;
      ASSERT_NE(read.error().dat_error(), nullptr);
      EXPECT_EQ(read.error().dat_error()->kind(), dat::DatError::Kind::Corruption) << id;
    } else {
      ASSERT_TRUE(read.has_value()) << id;
      EXPECT_EQ(std::string(read->begin(), read->end()), payload('a', id));
    }
  }
}
