#pragma once
// Seeded, deterministic builders of realistic records and sample archives for
// fixtures, tests, benchmarks and fuzz seeds. Names are invented here.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "marrowvale/dat/error.hpp"
#include "marrowvale/dat/file_type/char_gen.hpp"
#include "marrowvale/dat/file_type/chat_pose_table.hpp"
#include "marrowvale/dat/file_type/motion_kinematics.hpp"
#include "marrowvale/dat/file_type/spell_table.hpp"

namespace marrowvale::forge {

/// A small, fast, seedable generator (splitmix64); the same seed gives the same stream.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  /// Uniform in [0, n); 0 when n is 0.
  std::uint32_t below(std::uint32_t n);
  /// Uniform in [lo, hi].
  std::uint32_t range(std::uint32_t lo, std::uint32_t hi) { return lo + below(hi - lo + 1); }
  float unit();
  bool chance(unsigned percent) { return below(100) < percent; }
  /// A pronounceable invented word.
  std::string word(std::uint32_t min_syllables = 1, std::uint32_t max_syllables = 3);

 private:
  std::uint64_t state_;
};

dat::CharGen generate_char_gen(Rng& rng, std::uint32_t scale = 1);
dat::SpellTable generate_spell_table(Rng& rng, std::uint32_t spells, std::uint32_t sets);
dat::ChatPoseTable generate_chat_pose_table(Rng& rng, std::uint32_t poses);
/// Up to `tables` tables of a few cycles each, some vectors absent.
dat::MotionKinematics generate_motion_kinematics(Rng& rng, std::uint32_t tables);

/// What write_sample_archive wrote.
struct SampleSummary {
  std::size_t entries = 0;
  std::uint64_t payload_bytes = 0;
};

/// Writes the sample archive: namespace "eor/portal" with a character
/// generator table, a spell table, a chat pose table and records 0x0E000004
/// and 0x0E000018, and namespace "marrowvale/core" with a motion kinematics
/// record. `scale` multiplies the record sizes; ids in `omit` are left out.
/// Replaces `path` only once the archive is complete (MvaWriter::write_replacing).
[[nodiscard]] dat::DatResult<SampleSummary> write_sample_archive(
    const std::filesystem::path& path, std::uint64_t seed = 1, std::uint32_t scale = 1,
    std::span<const std::uint32_t> omit = {});

}  // namespace marrowvale::forge
