#pragma once
// The runner's check cases, compiled into marrowvale-selfcheck only. Each
// descriptor is defined, with its location, by HARNESS_UNIT_CASE where its
// case is defined.

#include <harness/case.hpp>

namespace marrowvale::content::cases {

extern const harness::CaseDescriptor from_mva_dir_discovers_namespaces_from_archive_contents_case;
extern const harness::CaseDescriptor read_asset_fails_when_spell_table_is_missing_case;
extern const harness::CaseDescriptor read_asset_loads_char_gen_from_repository_case;
extern const harness::CaseDescriptor read_asset_loads_motion_kinematics_from_repository_case;
extern const harness::CaseDescriptor read_soul_emote_catalog_loads_from_repository_case;
extern const harness::CaseDescriptor catalog_preserves_known_token_without_pose_text_case;
extern const harness::CaseDescriptor catalog_resolves_tokens_and_pose_text_case;

}  // namespace marrowvale::content::cases
