// The self-check runner: hands the registry of check cases to the harness.
// Each entry's location is where the case's function name stands in its
// source file; selfcheck.registry_locations verifies them.

#include <harness/case.hpp>

#include <array>

#include "cases.hpp"

namespace marrowvale::content {
namespace {

// clang-format off
constexpr std::array<harness::CaseDescriptor, 7> kRegistry{{
    {
        .name = "repository::tests::from_mva_dir_discovers_namespaces_from_archive_contents",
        .ignore = false,
        .ignore_message = std::nullopt,
        .source_file = "libs/marrowvale-content/src/repository_cases.cpp",
        .start_line = 169,
        .start_col = 6,
        .end_line = 169,
        .end_col = 61,
        .should_fail = harness::ExpectedFailure::No,
        .expected_message = {},
        .compile_fail = false,
        .no_run = false,
        .kind = harness::CaseKind::UnitTest,
        .run = cases::from_mva_dir_discovers_namespaces_from_archive_contents,
    },
    {
        .name = "repository::tests::read_asset_fails_when_spell_table_is_missing",
        .ignore = false,
        .ignore_message = std::nullopt,
        .source_file = "libs/marrowvale-content/src/repository_cases.cpp",
        .start_line = 181,
        .start_col = 6,
        .end_line = 181,
        .end_col = 50,
        .should_fail = harness::ExpectedFailure::No,
        .expected_message = {},
        .compile_fail = false,
        .no_run = false,
        .kind = harness::CaseKind::UnitTest,
        .run = cases::read_asset_fails_when_spell_table_is_missing,
    },
    {
        .name = "repository::tests::read_asset_loads_char_gen_from_repository",
        .ignore = false,
        .ignore_message = std::nullopt,
        .source_file = "libs/marrowvale-content/src/repository_cases.cpp",
        .start_line = 120,
        .start_col = 6,
        .end_line = 120,
        .end_col = 47,
        .should_fail = harness::ExpectedFailure::No,
        .expected_message = {},
        .compile_fail = false,
        .no_run = false,
        .kind = harness::CaseKind::UnitTest,
        .run = cases::read_asset_loads_char_gen_from_repository,
    },
    {
        .name = "repository::tests::read_asset_loads_motion_kinematics_from_repository",
        .ignore = false,
        .ignore_message = std::nullopt,
        .source_file = "libs/marrowvale-content/src/repository_cases.cpp",
        .start_line = 132,
        .start_col = 6,
        .end_line = 132,
        .end_col = 56,
        .should_fail = harness::ExpectedFailure::No,
        .expected_message = {},
        .compile_fail = false,
        .no_run = false,
        .kind = harness::CaseKind::UnitTest,
        .run = cases::read_asset_loads_motion_kinematics_from_repository,
    },
    {
        .name = "repository::tests::read_soul_emote_catalog_loads_from_repository",
        .ignore = false,
        .ignore_message = std::nullopt,
        .source_file = "libs/marrowvale-content/src/repository_cases.cpp",
        .start_line = 142,
        .start_col = 6,
        .end_line = 142,
        .end_col = 51,
        .should_fail = harness::ExpectedFailure::No,
        .expected_message = {},
        .compile_fail = false,
        .no_run = false,
        .kind = harness::CaseKind::UnitTest,
        .run = cases::read_soul_emote_catalog_loads_from_repository,
    },
    {
        .name = "soul_emote::tests::catalog_preserves_known_token_without_pose_text",
        .ignore = false,
        .ignore_message = std::nullopt,
        .source_file = "libs/marrowvale-content/src/soul_emote_cases.cpp",
        .start_line = 28,
        .start_col = 6,
        .end_line = 28,
        .end_col = 53,
        .should_fail = harness::ExpectedFailure::No,
        .expected_message = {},
        .compile_fail = false,
        .no_run = false,
        .kind = harness::CaseKind::UnitTest,
        .run = cases::catalog_preserves_known_token_without_pose_text,
    },
    {
        .name = "soul_emote::tests::catalog_resolves_tokens_and_pose_text",
        .ignore = false,
        .ignore_message = std::nullopt,
        .source_file = "libs/marrowvale-content/src/soul_emote_cases.cpp",
        .start_line = 16,
        .start_col = 6,
        .end_line = 16,
        .end_col = 43,
        .should_fail = harness::ExpectedFailure::No,
        .expected_message = {},
        .compile_fail = false,
        .no_run = false,
        .kind = harness::CaseKind::UnitTest,
        .run = cases::catalog_resolves_tokens_and_pose_text,
    },
}};
// clang-format on

void runner_main() {
  harness::run_static(kRegistry);
}

}  // namespace
}  // namespace marrowvale::content

int main() {
  marrowvale::content::runner_main();
  return 0;
}
