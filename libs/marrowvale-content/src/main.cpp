// The self-check runner: hands the registry of check cases to the harness.
// Each descriptor, with its location, comes from HARNESS_UNIT_CASE at the
// case's definition; selfcheck.registry_locations checks the listing.

#include <harness/case.hpp>

#include <array>

#include "marrowvale/version.hpp"

#include "cases.hpp"

namespace marrowvale::content {
namespace {

// In ascending order of name. The descriptors are constant-initialized, so
// copying them here never sees one unset.
const std::array<harness::CaseDescriptor, 7> kRegistry{{
    cases::from_mva_dir_discovers_namespaces_from_archive_contents_case,
    cases::read_asset_fails_when_spell_table_is_missing_case,
    cases::read_asset_loads_char_gen_from_repository_case,
    cases::read_asset_loads_motion_kinematics_from_repository_case,
    cases::read_soul_emote_catalog_loads_from_repository_case,
    cases::catalog_preserves_known_token_without_pose_text_case,
    cases::catalog_resolves_tokens_and_pose_text_case,
}};

void runner_main() {
  harness::run_static(kRegistry, MARROWVALE_VERSION);
}

}  // namespace
}  // namespace marrowvale::content

int main() {
  marrowvale::content::runner_main();
  return 0;
}
