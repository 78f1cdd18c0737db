#pragma once
// The explorer's JSON API over a mounted stack of archives: what each
// endpoint answers, apart from HTTP. Requests name namespaces and file ids,
// never a file; nothing is written. Safe for concurrent requests.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context.hpp"
#include "marrowvale/content/repository.hpp"

namespace mva::serve {

/// A request's query parameters, by name.
using Query = std::map<std::string, std::string, std::less<>>;

/// What an endpoint answers.
struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::string filename;  ///< a download's file name, or empty
  bool ranged = false;   ///< whether a Range header selects a part of `body`
};

/// An error as the API sends it: {"error": message, "causes": [...]}.
Reply error_reply(int status, const Error& error);

/// What the explorer shows: a stack of layers and, for the diff view, two
/// more stacks to compare.
struct ExplorerSources {
  std::vector<std::string> names;  ///< the sources as given, first on top
  marrowvale::content::ContentRepository stack;
  /// What a decoder may build, as the stack was mounted with.
  marrowvale::dat::ReadOptions limits;
  struct Diff {
    std::string old_name, new_name;
    marrowvale::content::ContentRepository old_stack, new_stack;
  };
  std::optional<Diff> diff;
};

class Explorer {
 public:
  /// Pages stop early, with their cursor, when `page_budget` has passed
  /// before they are full (a filter that few entries match).
  explicit Explorer(ExplorerSources sources,
                    std::chrono::milliseconds page_budget = std::chrono::milliseconds(50));
  ~Explorer();
  Explorer(Explorer&&) noexcept;
  Explorer& operator=(Explorer&&) noexcept;

  /// The reply of API path `path` ("/api/entries"), or nothing when no
  /// endpoint has that path.
  std::optional<Reply> answer(std::string_view path, const Query& query) const;

  /// GET /api/layers: the stack in precedence order, each layer's namespaces
  /// with entry counts and sizes, the skipped archives with their reasons.
  Reply layers() const;
  /// GET /api/entries: a page of the merged view from a cursor, filtered.
  Reply entries(const Query& query) const;
  /// GET /api/entry: one key, its winner and the entries it hides.
  Reply entry(const Query& query) const;
  /// GET /api/payload: the winner's decompressed bytes.
  Reply payload(const Query& query) const;
  /// GET /api/decode: a record by name, or any entry that has a decoder.
  Reply decode(const Query& query) const;
  /// GET /api/diff: a page of the keys that OLD and NEW answer differently.
  Reply diff(const Query& query) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mva::serve
