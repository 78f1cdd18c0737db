#include "marrowvale/content/logging.hpp"

#include <spdlog/spdlog.h>

#include <string>

#include "marrowvale/dat/logging.hpp"

namespace marrowvale::content::logging {

// Installs dat logging first, then registers the repository target on the same sinks and level;
// uninstall drops both.
void install(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level) {
  dat::logging::install(sinks, level);
  dat::logging::install_target(REPOSITORY_TARGET, std::move(sinks), level);
}

void uninstall() {
  dat::logging::uninstall();
  spdlog::drop(std::string(REPOSITORY_TARGET));
}

}  // namespace marrowvale::content::logging
