// mva: pack, inspect, verify and decode MVA archives.

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <new>
#include <system_error>

#include "commands.hpp"

int main(int argc, char** argv) {
  CLI::App app{"mva: pack, inspect, verify and decode MVA archives"};
  app.require_subcommand(1);
  // Global options may follow the subcommand's name.
  app.fallthrough();
  app.add_option("--max-payload",
                 "Refuse payloads larger than SIZE bytes (suffixes KiB, MiB, GiB; default 64MiB)")
      ->check(CLI::Validator(
          [](const std::string& text) {
            return mva::parse_size(text) ? std::string() : "not a size: '" + text + "'";
          },
          "SIZE"))
      ->each([](const std::string& text) {
        mva::read_limits().max_payload_size = mva::parse_size(text).value_or(0);
      });
  app.add_flag_callback(
      "--verify-checksums", [] { mva::read_limits().verify_checksums = true; },
      "Check the stored checksum of every payload read");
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
  } catch (const std::system_error& e) {
    // fmt reports a failed write to standard output this way.
    return mva::report_chain({fmt::format("cannot write to standard output: {}", e.what())});
  }
  // Output lost to a full disk or a closed pipe is a failure, not a success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    return mva::report_chain({"cannot write to standard output"});
  }
  return mva::last_status();
}
