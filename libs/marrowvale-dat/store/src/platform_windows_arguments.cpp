// The command line on Windows, in a file of its own: only programs that ask
// for it link shell32, the library's DLL does not.

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <string>
#include <vector>

#include "marrowvale/dat/platform.hpp"

namespace marrowvale::dat::platform {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  // The narrow argv is in the ANSI code page, which cannot spell every name: the
  // command line is taken again as the system keeps it, in UTF-16.
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  if (wide == nullptr || count != argc) {
    if (wide != nullptr) ::LocalFree(wide);
    out.assign(argv, argv + argc);
    return out;
  }
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(utf8_of(std::filesystem::path(wide[i])));
  ::LocalFree(wide);
  return out;
}

}  // namespace marrowvale::dat::platform
