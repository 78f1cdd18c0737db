#pragma once
// The progress bar of long commands.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "context.hpp"

namespace mva {

/// A progress bar with rate and ETA on `err`, shown only when it is a terminal.
class Progress {
 public:
  Progress(const Context& cx, std::string_view what, std::uint64_t total_bytes);
  void advance(std::uint64_t bytes);
  void finish();

 private:
  void draw(bool final);
  std::FILE* err_;
  std::string what_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  bool enabled_;
  double start_;
  double last_draw_ = 0;
};

}  // namespace mva
