#pragma once
// The runner's check cases, compiled into marrowvale-selfcheck only.

namespace marrowvale::content::cases {

void from_mva_dir_discovers_namespaces_from_archive_contents();
void read_asset_fails_when_spell_table_is_missing();
void read_asset_loads_char_gen_from_repository();
void read_asset_loads_motion_kinematics_from_repository();
void read_soul_emote_catalog_loads_from_repository();
void catalog_preserves_known_token_without_pose_text();
void catalog_resolves_tokens_and_pose_text();

}  // namespace marrowvale::content::cases
