// Uses the installed HTTP layer: mounts a URL through the opener it supplies.
// Nothing listens on the port, so the mount must fail, naming the URL.
#include <marrowvale/content/repository.hpp>
#include <marrowvale/http/http_source.hpp>

#include <cstdio>
#include <string>
#include <vector>

int main() {
  const std::vector<std::string> sources{"http://127.0.0.1:1/absent.mva"};
  const marrowvale::content::MountOptions options{.open_url = marrowvale::http::url_opener()};
  auto repo = marrowvale::content::ContentRepository::from_sources(sources, options);
  if (repo) return 1;
  const std::string text = repo.error().long_form();
  if (text.find(sources[0]) == std::string::npos || text.find("no URL opener") != std::string::npos) {
    std::fprintf(stderr, "consumer_http: %s\n", text.c_str());
    return 1;
  }
  std::printf("consumer_http reached the HTTP layer\n");
  return 0;
}
