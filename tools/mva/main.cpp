// mva: pack, inspect, verify and decode MVA archives.

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <new>

#include "commands.hpp"

int main(int argc, char** argv) {
  CLI::App app{"mva: pack, inspect, verify and decode MVA archives"};
  app.require_subcommand(1);
  // Global options may follow the subcommand's name.
  app.fallthrough();
  app.add_option("--max-payload", mva::read_limits().max_payload_size,
                 "Refuse payloads larger than SIZE bytes (suffixes KiB, MiB, GiB; default 64MiB)")
      ->transform(CLI::AsSizeValue(false))
      ->option_text("SIZE");
  mva::register_commands(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fputs("mva: error: out of memory\n", stderr);
    return 1;
  }
  return mva::last_status();
}
