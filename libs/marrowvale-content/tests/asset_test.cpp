// Typed reads from any resource source: the same records and the same
// messages as the repository's own reads.

#include "marrowvale/content/asset.hpp"

#include <gtest/gtest.h>

#include <map>

#include "marrowvale/content/repository.hpp"
#include "marrowvale/forge/generate.hpp"
#include "test_support.hpp"

using namespace marrowvale;
using content::AssetReadOptions;

namespace {

// Serves fixed payloads, or one fixed failure for every key.
class MapSource final : public dat::ResourceSource {
 public:
  std::map<std::pair<std::string, std::uint32_t>, dat::Bytes> payloads;
  std::optional<dat::DatError> failure;

  dat::DatResult<dat::Bytes> get_file_by_key(const dat::ResourceKey& key) const override {
    if (failure) return std::unexpected(*failure);
    auto it = payloads.find({key.namespace_, key.file_id});
    if (it == payloads.end()) return std::unexpected(dat::DatError::not_found(key.file_id));
    return it->second;
  }
  std::optional<dat::ResourceMetadata> get_metadata_by_key(
      const dat::ResourceKey& key) const override {
    auto it = payloads.find({key.namespace_, key.file_id});
    if (it == payloads.end()) return std::nullopt;
    return dat::ResourceMetadata{key.file_id, static_cast<std::uint32_t>(it->second.size()), false};
  }
  bool has_namespace(std::string_view label) const override {
    for (const auto& [key, bytes] : payloads)
      if (key.first == label) return true;
    return false;
  }
};

constexpr std::uint32_t kChatPose = dat::ChatPoseTable::FILE_ID;

}  // namespace

TEST(ReadAsset, DecodesFromAnySource) {
  MapSource source;
  dat::OutputBuffer out;
  ASSERT_TRUE(dat::MotionKinematics::create().write(out));
  source.payloads[{"marrowvale/core", dat::MotionKinematics::FILE_ID}] = std::move(out).take();
  auto kinematics = content::read_asset<dat::MotionKinematics>(source, "motion kinematics table");
  ASSERT_TRUE(kinematics) << kinematics.error().long_form();
  EXPECT_EQ(kinematics->id, dat::MotionKinematics::FILE_ID);
}

TEST(ReadAsset, FailuresNameTheRecordAndWhereItWasLookedFor) {
  MapSource empty;
  MapSource broken;
  broken.failure = dat::DatError::corruption("MVA index out of order");
  MapSource truncated;
  truncated.payloads[{"eor/portal", kChatPose}] = dat::Bytes{0x07, 0x00, 0x00};

  const AssetReadOptions in_archive{.where = "in archive a.mva", .limits = {}};
  struct Row {
    const char* what;
    content::Result<dat::SpellTable> result;
    std::vector<std::string> chain;
  };
  const Row rows[] = {
      {"absent, default wording",
       content::read_asset<dat::SpellTable>(empty, "spell table"),
       {"Missing asset eor/portal:0x0E00000E (spell table) in the mounted resource namespaces."}},
      {"absent, one archive",
       content::read_asset<dat::SpellTable>(empty, "spell table", in_archive),
       {"Missing asset eor/portal:0x0E00000E (spell table) in archive a.mva."}},
      {"source failure passed on",
       content::read_asset<dat::SpellTable>(broken, "spell table"),
       {"Corruption detected: MVA index out of order"}},
  };
  for (const auto& row : rows) {
    ASSERT_FALSE(row.result) << row.what;
    EXPECT_EQ(row.result.error().chain(), row.chain) << row.what;
  }

  auto catalog = content::read_soul_emote_catalog(truncated, in_archive);
  ASSERT_FALSE(catalog);
  const auto chain = catalog.error().chain();
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], "failed to load chat pose table for soul emote catalog");
  EXPECT_EQ(chain[1], "failed to parse chat pose table");
  EXPECT_TRUE(chain[2].starts_with("failed to fill whole buffer")) << chain[2];
  ASSERT_NE(catalog.error().read_error(), nullptr);
  EXPECT_TRUE(catalog.error().read_error()->is_end_of_data());

  auto missing = content::read_soul_emote_catalog(empty, in_archive);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(),
            (std::vector<std::string>{
                "failed to load chat pose table for soul emote catalog",
                "Missing asset eor/portal:0x0E000007 (chat pose table) in archive a.mva."}));
}

TEST(ReadAsset, OneArchiveReadsWhatTheRepositoryReads) {
  test_support::TempDir dir;
  ASSERT_TRUE(forge::write_sample_archive(dir / "assets.mva", 3, 1));
  auto repo = content::ContentRepository::from_mva_dir(dir.path());
  ASSERT_TRUE(repo);
  auto reader = dat::MvaReader::open(dir / "assets.mva");
  ASSERT_TRUE(reader);
  const auto options = AssetReadOptions::for_archive(*reader, "assets.mva");
  auto from_repo = repo->read_asset<dat::CharGen>("character generator table");
  auto from_archive =
      content::read_asset<dat::CharGen>(*reader, "character generator table", options);
  ASSERT_TRUE(from_repo && from_archive);
  EXPECT_EQ(from_archive->debug(), from_repo->debug());
  auto catalog = content::read_soul_emote_catalog(*reader, options);
  ASSERT_TRUE(catalog) << catalog.error().long_form();
  EXPECT_EQ(catalog->tokens().size(), repo->read_soul_emote_catalog()->tokens().size());
}

// Each kind is found by its name, its file id and its number alone, and decodes
// what read_asset decodes under the same label.
TEST(RecordKinds, EachIsFoundByNameFileIdAndNumber) {
  const auto kinds = content::record_kinds();
  ASSERT_FALSE(kinds.empty());
  for (const auto& kind : kinds) {
    EXPECT_EQ(content::record_kind_named(kind.name), &kind) << kind.name;
    EXPECT_EQ(content::record_kind_for(kind.file_id), &kind) << kind.name;
    EXPECT_EQ(content::record_kind_numbered(kind.number), &kind) << kind.name;
    EXPECT_GT(kind.number, 0) << kind.name;
  }
  EXPECT_EQ(content::record_kind_named("Spells"), nullptr);
  EXPECT_EQ(content::record_kind_for(0x0E000004), nullptr);
  EXPECT_EQ(content::record_kind_numbered(0), nullptr);

  const auto* spells = content::record_kind_named("spells");
  ASSERT_NE(spells, nullptr);
  EXPECT_EQ(spells->key().namespace_, "eor/portal");
  EXPECT_EQ(spells->key().file_id, 0x0E00000Eu);
  const auto failed = spells->decode(dat::Bytes{0x0E}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain().front(), "failed to parse spell table");
}
