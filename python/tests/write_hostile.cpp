// Writes the forge's hostile archives into a folder, each extended with zeros
// to its stated length as a sparse file, for the Python package's tests.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "marrowvale/forge/hostile.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_hostile DIR\n");
    return 2;
  }
  for (const auto& a : marrowvale::forge::hostile_archives()) {
    const std::string path = std::string(argv[1]) + "/" + a.name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool ok =
        fd >= 0 &&
        ::write(fd, a.bytes.data(), a.bytes.size()) == static_cast<ssize_t>(a.bytes.size()) &&
        ::ftruncate(fd, static_cast<off_t>(a.length)) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
