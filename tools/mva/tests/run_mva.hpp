#pragma once
// Runs the mva tool as a child process, or one subcommand in this process,
// and captures standard output, standard error and the exit status.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace test_support {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  std::string out, err;
  int status;  ///< the exit status, or 128 + the signal that ended the process
};

/// Replaces the file `p` with `content`.
inline void put(const std::filesystem::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

/// Bytes that zstd cannot shrink, so sizes on disk follow sizes in.
inline std::string noise(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

/// Runs the program `bin` with `args`; `in_child` runs in the child just before exec.
inline Outcome run_program(const char* bin, std::vector<std::string> args,
                           const std::function<void()>& in_child = {}) {
  TempDir io;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::open((io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666), 1);
    ::dup2(::open((io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666), 2);
    if (in_child) in_child();
    std::vector<char*> argv{const_cast<char*>(bin)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin, argv.data());
    std::_Exit(127);
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  return {slurp(io / "out"), slurp(io / "err"),
          WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws)};
}

/// Runs mva with `args`; `in_child` runs in the child just before exec.
inline Outcome run_mva(std::vector<std::string> args, const std::function<void()>& in_child = {}) {
  return run_program(MVA_BIN, std::move(args), in_child);
}

/// Runs `command` in this process with its standard output and error captured.
inline Outcome run_in_process(const std::function<int()>& command) {
  TempDir io;
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = ::dup(1), saved_err = ::dup(2);
  const int out = ::open((io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = ::open((io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::close(out);
  ::close(err);
  const int status = command();
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  return {slurp(io / "out"), slurp(io / "err"), status};
}

}  // namespace test_support
