// Writes the seed corpora of the fuzz targets: archives and records from the
// library's writers and the forge, and hand-picked edge inputs.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "fuzz_support.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "marrowvale/dat/file_type/motion_kinematics.hpp"
#include "marrowvale/dat/utils.hpp"
#include "marrowvale/forge/generate.hpp"
#include "marrowvale/forge/hostile.hpp"

namespace fs = std::filesystem;
using marrowvale::dat::Bytes;

namespace {

// The output root from the single argument; each seed goes into a subfolder named after its
// target.
fs::path g_root;
// Counts the seeds written; it also names the unpack_path seeds, so each of those gets the next
// running number.
int g_count = 0;

// Creates the target folder as needed and writes the bytes under the name, replacing any file of
// that name.
void seed(const std::string& target, const std::string& name, const Bytes& bytes) {
  fs::create_directories(g_root / target);
  std::ofstream(g_root / target / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  ++g_count;
}
// The same, for text given as characters, which are copied byte by byte.
void seed(const std::string& target, const std::string& name, std::string_view text) {
  seed(target, name, Bytes(text.begin(), text.end()));
}

// The whole file as bytes, used to pick up what a writer left in the scratch file.
Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

// The prefix byte chooses which decoder the decode_records target runs, e.g. selector 3 followed
// by the encoded kinematics record.
Bytes with_selector(std::uint8_t selector, const Bytes& record) {
  Bytes out{selector};
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong argument count prints usage and exits with 2; a writer failure later exits with 1.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  fs::create_directories(g_root);
  // One scratch path is reused for each writer's output and removed once the archive seeds are
  // taken.
  const fs::path scratch = g_root / "scratch.mva";
  namespace forge = marrowvale::forge;

  // Archives signed by the key the signed targets trust: some ids of the
  // layer below, some of its own, with and without hints, stored as they are
  // and compressed.
  for (const std::uint32_t variant : {0u, 1u, 2u, 3u}) {
    std::map<std::uint32_t, Bytes> entries;
    // Variant 0 gives ids 0..79 (80 entries), 1 the odd ids 1..79 (40), 2 ids 2..79 (78), 3 the
    // odd ids 3..79 (39); id's payload has 40+id bytes filled with variant*16+id cut to a byte.
    for (std::uint32_t id = variant; id < 80; id += 1 + variant % 2)
      entries[id] = Bytes(40 + id, static_cast<std::uint8_t>(variant * 16 + id));
    entries[1000 + variant] = Bytes(300, 'z');
    // Variant 0 is stored without hints, 1 compressed without hints, 2 stored with hints and 3
    // compressed with hints.
    seed("signed_mount", "signed-" + std::to_string(variant) + ".mva",
         fuzz_support::signed_archive(entries, variant >= 2, variant % 2 == 1));
  }

  // Archives.
  if (!forge::write_sample_archive(scratch, 1, 1)) return 1;
  seed("archive_open", "sample.mva", read_file(scratch));
  {
    marrowvale::dat::MvaWriter empty;
    if (!std::move(empty).write(scratch)) return 1;
    seed("archive_open", "empty.mva", read_file(scratch));
    // With lookup hints too: 200 entries, so that eor/portal has several;
    // and with hints and a signature, so that its sections are parsed.
    const auto key = marrowvale::dat::SigningKey::generate();
    // A fresh key on every run, unlike fixed_key(); it signs only mixed-signed.mva.
    if (!key) return 1;
    for (const int variant : {0, 1, 2}) {
      const bool hints = variant > 0;
      marrowvale::dat::MvaWriter w;
      w.set_lookup_hints(hints);
      if (variant == 2) w.set_signing_key(&*key);
      // The same seed for each variant, so the payload lengths of the first 40 entries match
      // across the three archives.
      forge::Rng rng(3);
      for (std::uint32_t i = 0; i < (hints ? 200u : 40u); ++i) {
        Bytes payload(rng.range(0, 200), static_cast<std::uint8_t>(i));
        // When i is divisible by 3 the entry goes to eor/cell, otherwise to eor/portal, with id
        // i*3 and type id i, and every fifth pruned: i=0 gives eor/cell id 0 pruned, i=1 gives
        // eor/portal id 3.
        if (!w.insert(i % 3 ? "eor/portal" : "eor/cell", i * 3, i, payload, i % 5 == 0)) return 1;
      }
      if (!std::move(w).write(scratch)) return 1;
      const char* const names[] = {"mixed.mva", "mixed-hinted.mva", "mixed-signed.mva"};
      seed("archive_open", names[variant], read_file(scratch));
    }
  }
  fs::remove(scratch);

  // Archives that lie about sizes; the sparse one without its zeros.
  for (const auto& a : forge::hostile_archives()) {
    // Hostile archives over 256 KiB are left out of both corpora.
    if (a.bytes.size() > 256 * 1024) continue;
    seed("archive_open", a.name, a.bytes);
    seed("read_asset", a.name, a.bytes);
  }
  if (!forge::write_sample_archive(scratch, 1, 1)) return 1;
  seed("read_asset", "sample.mva", read_file(scratch));
  fs::remove(scratch);

  // Inputs that the archive builders parse into entries.
  forge::Rng rng(9);
  // Eight random inputs of 8 to 400 bytes, the same bytes seeded to all three targets; the
  // generator carries on into the record seeds below, so their content depends on these draws.
  for (int i = 0; i < 8; ++i) {
    Bytes b(static_cast<std::size_t>(rng.range(8, 400)));
    for (auto& x : b) x = static_cast<std::uint8_t>(rng.next());
    for (const char* target : {"lookup_agreement", "writer_roundtrip", "layered_mount"}) {
      seed(target, "random-" + std::to_string(i), b);
    }
  }

  // Records, one decoder per selector byte.
  seed("decode_records", "chargen",
       with_selector(0, marrowvale::dat::encode(forge::generate_char_gen(rng, 1)).value()));
  // Each record is encoded by the library and put behind the selector of its decoder.
  seed("decode_records", "spells",
       with_selector(1, marrowvale::dat::encode(forge::generate_spell_table(rng, 12, 2)).value()));
  seed("decode_records", "chatpose",
       with_selector(2, marrowvale::dat::encode(forge::generate_chat_pose_table(rng, 6)).value()));
  {
    auto mk = marrowvale::dat::MotionKinematics::create();
    mk.setup_defaults = {{1, 2}, {3, 4}};
    // Cycles 1 and 2 each set only one of their two optional vectors, so the record holds both a
    // present and an absent value of each.
    marrowvale::dat::MotionKinematicsTable t{7, 8, {}};
    t.cycles[1] = {marrowvale::common::Vector3{1, 2, 3}, std::nullopt};
    t.cycles[2] = {std::nullopt, marrowvale::common::Vector3{4, 5, 6}};
    mk.tables[7] = t;
    marrowvale::dat::OutputBuffer out;
    // Exits with 1 if the kinematics record cannot be written.
    if (!mk.write(out)) return 1;
    seed("decode_records", "kinematics", with_selector(3, out.bytes()));
  }

  {
    // Empty face strips: cheap on disk, dear in memory.
    marrowvale::dat::CharGen strips;
    marrowvale::dat::CharacterGenGender gender;
    // Four thousand default-constructed strips in one list.
    gender.face_strip_lists[0].resize(4000);
    marrowvale::dat::HeritageGroup group;
    group.genders.emplace(1, std::move(gender));
    strips.heritage_groups.emplace(1, std::move(group));
    seed("decode_records", "face-strips",
         with_selector(0, marrowvale::dat::encode(strips).value()));
    // A smart count of 2^30 starter areas over a few bytes.
    seed("decode_records", "inflated-count",
         with_selector(0, Bytes{2, 0, 0, 14, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 1, 1, 1}));
  }
  seed("namespace_bytes", "portal", "eor/portal");
  // A namespace of 32 characters.
  seed("namespace_bytes", "full", std::string(32, 'n'));
  seed("namespace_bytes", "invalid", Bytes{0xE2, 0x82, 0x00});
  seed("text_decode", "cp1252", Bytes{'a', 0x80, 0x9F, 0xE9});
  seed("text_decode", "utf8", Bytes{0xEF, 0xBB, 0xBF, 0xC3, 0xA9, 0xE2, 0x82});
  seed("text_decode", "utf16le", Bytes{0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE, 'A'});
  seed("text_decode", "utf16be", Bytes{0xFE, 0xFF, 0xD8, 0x3D, 'x'});
  // The arguments are NUL-separated; giving the length keeps the embedded NULs in the view, e.g.
  // "--list", NUL, "--exact", NUL, "name" is 6+1+7+1+4 = 19 bytes.
  seed("harness_cli", "list", std::string_view("--list\0--exact\0name", 19));
  seed("harness_cli", "gated",
       std::string_view("-Z\0unstable-options\0--format\0json\0--shuffle-seed\09", 48));
  seed("harness_cli", "threads", std::string_view("--test-threads=4\0--skip\0x\0--skip=y", 34));
  for (const char* label :
       {"eor/portal", "../x", "a/../../x", "/abs", "..\\x", ".", "a//b", "a/b/c"}) {
    // Each label becomes a seed named by the running count.
    seed("unpack_path", std::to_string(g_count), label);
  }
  // Reports how many seeds were written and where.
  std::printf("wrote %d seeds under %s\n", g_count, g_root.c_str());
  return 0;
}
