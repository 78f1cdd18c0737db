#pragma once
// Log targets of the libraries. Messages go to the spdlog logger named after
// their target and are dropped when no such logger is registered.

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include <memory>
#include <string_view>
#include <vector>

namespace marrowvale::dat::logging {

inline constexpr std::string_view ARCHIVE_TARGET = "marrowvale_dat::archive";
inline constexpr std::string_view REPOSITORY_TARGET = "marrowvale_content::repository";

/// Registers a logger for every target of the libraries on `sinks`.
void install(std::vector<spdlog::sink_ptr> sinks,
             spdlog::level::level_enum level = spdlog::level::info);
/// Drops the loggers that install() registered.
void uninstall();
/// The logger of `target`, or null when none is registered.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace marrowvale::dat::logging
