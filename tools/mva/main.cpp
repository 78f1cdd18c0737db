// mva: pack, inspect, verify and decode MVA archives.

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>

#include "commands.hpp"

int main(int argc, char** argv) {
  CLI::App app{"mva: pack, inspect, verify and decode MVA archives"};
  app.require_subcommand(1);
  mva::register_commands(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  return mva::last_status();
}
