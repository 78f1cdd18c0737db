#pragma once
// A fresh, uniquely named directory under the system temporary directory,
// removed with its contents when released: the one scratch folder of the
// tests and of the self-check runner's cases.

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace test_support {

class TempDir {
 public:
  /// Creates the directory, or says why it could not.
  static std::expected<TempDir, std::string> create() {
    std::error_code ec;
#ifdef _WIN32
    // No mkdtemp: a random name, created only if it is new.
    const auto base = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(ec.message());
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
      auto path = base / ("marrowvale-" + std::to_string(random()));
      if (std::filesystem::create_directory(path, ec)) return TempDir(std::move(path));
      if (ec) return std::unexpected(ec.message());
    }
    return std::unexpected(std::string("no free name for a temporary folder"));
#else
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "marrowvale-XXXXXX").string();
    if (ec) return std::unexpected(ec.message());
    if (::mkdtemp(pattern.data()) == nullptr)
      return std::unexpected(std::string(std::strerror(errno)));
    return TempDir(std::move(pattern));
#endif
  }
  /// For tests, where a machine without a temporary directory ends the run.
  TempDir() : TempDir(created()) {}
  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const {
    return path_;
  }
  std::filesystem::path operator/(std::string_view name) const {
    return path_ / name;
  }

 private:
  explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
  static TempDir created() {
    auto dir = create();
    if (!dir) std::abort();
    return std::move(*dir);
  }
  std::filesystem::path path_;
};

}  // namespace test_support
