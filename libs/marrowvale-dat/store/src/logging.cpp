#include "marrowvale/dat/logging.hpp"

#include <spdlog/spdlog.h>

#include <string>

namespace marrowvale::dat::logging {

void install_target(std::string_view target, std::vector<spdlog::sink_ptr> sinks,
                    spdlog::level::level_enum level) {
  spdlog::drop(std::string(target));
  auto log = std::make_shared<spdlog::logger>(std::string(target), sinks.begin(), sinks.end());
  log->set_level(level);
  spdlog::register_logger(log);
}

void install(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level) {
  install_target(ARCHIVE_TARGET, std::move(sinks), level);
}

void uninstall() {
  spdlog::drop(std::string(ARCHIVE_TARGET));
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  return spdlog::get(std::string(target));
}

}  // namespace marrowvale::dat::logging
