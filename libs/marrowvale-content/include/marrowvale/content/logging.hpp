#pragma once
// Log target of the content repository, beside the data library's targets.

#include <spdlog/common.h>

#include <string_view>
#include <vector>

namespace marrowvale::content::logging {

inline constexpr std::string_view REPOSITORY_TARGET = "marrowvale_content::repository";

/// Registers a logger for every target of the data and content libraries on
/// `sinks`.
void install(std::vector<spdlog::sink_ptr> sinks,
             spdlog::level::level_enum level = spdlog::level::info);
/// Drops the loggers that install() registered.
void uninstall();

}  // namespace marrowvale::content::logging
