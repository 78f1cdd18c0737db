#pragma once
// The explorer's page: HTML, CSS and JavaScript modules built into the
// program (cmake/embed_files.cmake), so it serves no file from disk.

#include <span>
#include <string_view>

namespace mva::serve {

struct Asset {
  std::string_view path;  ///< the URL path, "/index.html"
  std::string_view content_type;
  std::span<const unsigned char> bytes;
};

/// Every file of the page.
std::span<const Asset> assets();

/// The file served at URL path `path` ("/" is "/index.html"), or null.
inline const Asset* find_asset(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const auto& a : assets())
    if (a.path == path) return &a;
  return nullptr;
}

}  // namespace mva::serve
