// Uses the installed library: writes an archive, mounts it, reads a record,
// and checks that the installed headers state the version it was given.
#include <marrowvale/content/repository.hpp>
#include <marrowvale/dat/archive_writer.hpp>
#include <marrowvale/version.hpp>

#include <cstdio>
#include <filesystem>
#include <string_view>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path dir = argv[1];
  if (std::string_view(MARROWVALE_VERSION) != argv[2]) {
    std::fprintf(stderr, "consumer: headers say version %s, expected %s\n", MARROWVALE_VERSION,
                 argv[2]);
    return 1;
  }
  marrowvale::dat::MvaWriter writer;
  marrowvale::dat::OutputBuffer out;
  if (!marrowvale::dat::MotionKinematics::create().write(out)) return 1;
  if (!writer.add("marrowvale/core", 0x4D4F544B, 0, std::move(out).take())) return 1;
  if (!std::move(writer).write(dir / "k.mva")) return 1;
  auto repo = marrowvale::content::ContentRepository::from_mva_dir(dir);
  if (!repo) return 1;
  auto k = repo->read_asset<marrowvale::dat::MotionKinematics>("motion kinematics table");
  if (!k) {
    std::fprintf(stderr, "%s\n", k.error().long_form().c_str());
    return 1;
  }
  std::printf("consumer read kinematics version %u\n", k->version);
  return 0;
}
