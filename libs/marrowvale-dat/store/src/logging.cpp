/*
 * Registers one spdlog logger per target name, sharing the given sinks and level. Dropping each
 * name first lets install() be repeated. After uninstall(), logger() returns null.
 */
#include "marrowvale/dat/logging.hpp"

#include <spdlog/spdlog.h>

#include <string>

namespace marrowvale::dat::logging {

namespace {
constexpr std::string_view kTargets[] = {ARCHIVE_TARGET, REPOSITORY_TARGET};
}

void install(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level) {
  for (auto target : kTargets) {
    spdlog::drop(std::string(target));
    auto log = std::make_shared<spdlog::logger>(std::string(target), sinks.begin(), sinks.end());
    log->set_level(level);
    spdlog::register_logger(log);
  }
}

void uninstall() {
  for (auto target : kTargets) spdlog::drop(std::string(target));
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  return spdlog::get(std::string(target));
}

}  // namespace marrowvale::dat::logging
