// Check cases of the content repository: each writes small archives into a
// fresh temporary directory and reads them back through the repository.

#include <fmt/format.h>
#include <stdlib.h>
#include <harness/case.hpp>
#include <harness/check.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <utility>
#include <vector>

#include "cases.hpp"
#include "marrowvale/content/repository.hpp"
#include "marrowvale/dat/archive_writer.hpp"
#include "marrowvale/dat/file_type.hpp"
#include "temp_dir.hpp"

namespace marrowvale::content::cases {

namespace fs = std::filesystem;

namespace {

using ::test_support::TempDir;

// Formats the temp-dir failure text like an OS error's debug form for the failure message.
struct TempDirError {
  std::string text;
  std::string debug() const { return fmt::format("Os {{ message: \"{}\" }}", text); }
};

// Calls harness::fail when the directory cannot be created.
TempDir make_tempdir() {
  auto dir = TempDir::create();
  if (!dir)
    harness::fail(fmt::format("tempdir should be created: {}", TempDirError{dir.error()}.debug()));
  return std::move(*dir);
}

// The fixture archive: MARROWVALE_SELFCHECK_FIXTURE when set, else the
// content package's directory at build time joined with
// "../../dats/assets.mva", left unnormalised so that the notice shows where
// the path came from. Anchored at the sources, the runner finds it from any
// working directory.
fs::path fixture_path() {
  // An empty variable counts as unset, so the default path is used.
  const char* given = std::getenv("MARROWVALE_SELFCHECK_FIXTURE");
  if (given != nullptr && *given != '\0') return fs::path(given);
  return fs::path(MARROWVALE_CONTENT_PACKAGE_DIR) / "../../dats/assets.mva";
}

// Copies portal records out of the repo-local fixture into a new archive at
// `path`, with a kinematics record and optionally a cell entry. False when
// the fixture is absent.
bool write_mva(const fs::path& path, const std::vector<std::uint32_t>& portal_ids,
               bool include_cell) {
  const fs::path fixture = fixture_path();
  std::error_code ec;
  // A missing fixture is not a failure: a notice goes to stderr and callers return without
  // checking anything.
  if (!fs::is_regular_file(fixture, ec)) {
    std::cerr << fmt::format("skipping content repository fixture test; missing repo-local {}\n",
                             dat::display_path(fixture));
    return false;
  }
  // A fixture that exists but won't open as an archive is a real failure.
  auto reader = dat::MvaReader::open(fixture);
  if (!reader) {
    harness::fail(fmt::format(
        "content repository fixture test requires repo-local {} to be a valid MVA v2 fixture: {}",
        dat::display_path(fixture), reader.error().message()));
  }
  dat::MvaWriter writer;
  for (std::uint32_t id : portal_ids) {
    // Each portal payload is copied as read, typed by DatFileType::from_id of its id; an id absent
    // from the fixture fails the case.
    auto payload = reader->get_file_in_namespace("eor/portal", id);
    if (!payload)
      harness::fail(fmt::format("repo assets.mva should contain eor/portal:0x{:08X}", id));
    harness::expect(
        writer.add("eor/portal", id, dat::DatFileType::from_id(id), std::move(*payload)),
        "test MVA entry should be added");
  }
  dat::OutputBuffer kinematics;
  harness::expect(dat::MotionKinematics::create().write(kinematics),
                  "test motion kinematics asset should write");
  // 0x4D4F544B is the id the kinematics case later checks.
  harness::expect(writer.add("marrowvale/core", 0x4D4F544B, dat::MotionKinematics::TYPE_ID,
                             std::move(kinematics).take()),
                  "motion kinematics test MVA entry should be added");
  if (include_cell) {
    // The one-byte cell entry exists only so the archive exposes the eor/cell namespace.
    harness::expect(writer.add("eor/cell", 1, 0xFE, dat::Bytes{0xCC}),
                    "test cell namespace entry should be added");
  }
  harness::expect(std::move(writer).write(path), "test MVA should be written");
  return true;
}

ContentRepository load(const fs::path& dir) {
  // Fails the case through harness::expect when the directory doesn't mount.
  return harness::expect(ContentRepository::from_mva_dir(dir), "content repository should load");
}

// Appends a text as a u16 byte count and its bytes, then zeros to a multiple of four.
void put_text(dat::OutputBuffer& out, std::string_view text) {
  // Padding follows the buffer's absolute position: with 8 bytes already written, "*wave*" reaches
  // 16 with no padding, and then "Wave" reaches 22 and gets 2 zeros to reach 24.
  out.write_u16(static_cast<std::uint16_t>(text.size()));
  out.write_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  while (out.position() % 4 != 0) out.write_u8(0);
}

}  // namespace

// Copies four portal records from the fixture, then requires the char gen table to decode with
// non-empty starter areas and heritage groups.
HARNESS_UNIT_CASE(repository, read_asset_loads_char_gen_from_repository) {
  const TempDir dir = make_tempdir();
  if (!write_mva(dir.path() / "bundle.mva", {0x0E000002, 0x0E000004, 0x0E00000E, 0x0E000018},
                 false))
    return;
  const auto repo = load(dir.path());
  const auto char_gen = harness::expect(repo.read_asset<dat::CharGen>("character generator table"),
                                        "char gen should resolve from content repository");
  harness::check(!char_gen.starter_areas.empty(), "!char_gen.starter_areas.is_empty()");
  harness::check(!char_gen.heritage_groups.empty(), "!char_gen.heritage_groups.is_empty()");
}

HARNESS_UNIT_CASE(repository, read_asset_loads_motion_kinematics_from_repository) {
  const TempDir dir = make_tempdir();
  // These ids include no char gen record; the kinematics record comes from write_mva itself.
  if (!write_mva(dir.path() / "bundle.mva", {0x0E000004, 0x0E00000E, 0x0E000018}, false)) return;
  const auto repo = load(dir.path());
  const auto kinematics =
      harness::expect(repo.read_asset<dat::MotionKinematics>("motion kinematics table"),
                      "motion kinematics should resolve from content repository");
  harness::check_eq(kinematics.id, std::uint32_t{0x4D4F544B});
}

HARNESS_UNIT_CASE(repository, read_soul_emote_catalog_loads_from_repository) {
  const TempDir dir = make_tempdir();
  dat::MvaWriter writer;
  // Writes the table by hand so that token "*wave*" maps to pose "Wave", and that pose carries
  // "You wave." and "waves."; no fixture is needed, so this case never skips.
  const std::uint32_t type_id = dat::DatFileType::from_id(0x0E000007);
  dat::OutputBuffer payload;
  payload.write_u32(0x0E000007);
  payload.write_u16(1);
  payload.write_u16(1);
  put_text(payload, "*wave*");
  put_text(payload, "Wave");
  payload.write_u16(1);
  payload.write_u16(1);
  put_text(payload, "Wave");
  put_text(payload, "You wave.");
  put_text(payload, "waves.");
  harness::expect(writer.add("eor/portal", 0x0E000007, type_id, std::move(payload).take()),
                  "chat pose table test MVA entry should be added");
  harness::expect(std::move(writer).write(dir.path() / "soul-emotes.mva"),
                  "test MVA should be written");
  // The archive holds only eor/portal, which is enough for it to mount.
  const auto repo = load(dir.path());
  const auto catalog = harness::expect(repo.read_soul_emote_catalog(),
                                       "soul emote catalog should resolve from content repository");
  const auto resolved = harness::expect(catalog.resolve("*wave*"), "token should resolve");
  harness::check_eq(resolved.pose, std::string_view("Wave"));
  harness::check_eq(resolved.other_emote, std::optional<std::string_view>("waves."));
}

HARNESS_UNIT_CASE(repository, from_mva_dir_discovers_namespaces_from_archive_contents) {
  const TempDir dir = make_tempdir();
  if (!write_mva(dir.path() / "anything.mva", {0x0E000004, 0x0E00000E, 0x0E000018}, true)) return;
  const auto repo = load(dir.path());
  // The cell entry gives the one archive a second namespace; both must be seen through its single
  // source.
  const auto resources = repo.resources();
  harness::check_eq(resources.sources().size(), std::size_t{1});
  harness::check(resources.has_namespace(EOR_PORTAL_NAMESPACE),
                 "resources.has_namespace(EOR_PORTAL_NAMESPACE)");
  harness::check(resources.has_namespace(EOR_CELL_NAMESPACE),
                 "resources.has_namespace(EOR_CELL_NAMESPACE)");
}

HARNESS_UNIT_CASE(repository, read_asset_fails_when_spell_table_is_missing) {
  const TempDir dir = make_tempdir();
  if (!write_mva(dir.path() / "bundle.mva", {0x0E000004, 0x0E000018}, false)) return;
  const auto repo = load(dir.path());
  // The archive holds only two copied portal records and the kinematics record; the failed read's
  // message must carry the caller's label "spell table".
  auto result = repo.read_asset<dat::SpellTable>("spell table");
  if (result) {
    harness::fail(
        fmt::format("spell table load should fail when the asset is missing: {}", result->debug()));
  }
  const auto& error = result.error();
  harness::check(error.message().find("spell table") != std::string::npos,
                 "error.to_string().contains(\"spell table\")");
}

}  // namespace marrowvale::content::cases
